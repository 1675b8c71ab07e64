// What differs between the OpenSSL series the programs are built with, in
// one place: 1.1.1 (sigverify and eckeygen may be built with it) reads a key
// on the SM2 curve as an EC key, checks it as SM2 only once aliased, and
// takes the identifier on a key context handed over before the init; from
// 3.0 on (certcheck always) the key is an SM2 key, and the identifier a
// parameter of the key context the init made.
#pragma once

#include <cstdio>
#include <cstring>

#include "owned.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
#include <openssl/core_names.h>
#include <openssl/params.h>
#endif

namespace sm2tools {

// Whether a build without an identifier checks an SM2 signature at all, with
// the library's default identifier: from 3.0 on; 1.1.1 checks its EC key as ECDSA.
constexpr bool kChecksSm2WithoutId = OPENSSL_VERSION_NUMBER >= 0x30000000L;

// Whether the library's own certificate check (X509_verify, as openssl
// verify makes it) refuses the empty SM2 identifier: from 4.0 on, where it
// sets the identifier with EVP_PKEY_CTX_set1_id, which refuses the empty one.
constexpr bool kCertificateCheckRefusesEmptyId = OPENSSL_VERSION_NUMBER >= 0x40000000L;

// From the key's own type on 3.x; on 1.1.1 from its curve, aliased or not.
inline bool isSm2Key(EVP_PKEY* key)
{
#if OPENSSL_VERSION_NUMBER < 0x30000000L
    if (EVP_PKEY_id(key) == EVP_PKEY_SM2) {
        return true;  // aliased already
    }
    const EC_KEY* ec = EVP_PKEY_id(key) == EVP_PKEY_EC ? EVP_PKEY_get0_EC_KEY(key) : NULL;
    return ec != NULL && EC_GROUP_get_curve_name(EC_KEY_get0_group(ec)) == NID_sm2;
#else
    // From the name of the key's own type first: the name lookup of
    // EVP_PKEY_is_a answers "no" when one of its allocations fails, which would
    // leave the identifier out and check with the library's default instead.
    const char* type = EVP_PKEY_get0_type_name(key);
    return (type != NULL && strcmp(type, "SM2") == 0) || EVP_PKEY_is_a(key, "SM2");
#endif
}

inline bool isEcKey(EVP_PKEY* key)
{
#if OPENSSL_VERSION_NUMBER < 0x30000000L
    return EVP_PKEY_base_id(key) == EVP_PKEY_EC;
#else
    return EVP_PKEY_is_a(key, "EC");
#endif
}

inline int keyBits(EVP_PKEY* key)
{
#if OPENSSL_VERSION_NUMBER < 0x30000000L
    return EVP_PKEY_bits(key);
#else
    return EVP_PKEY_get_bits(key);
#endif
}

// Makes 1.1.1 check a key on the SM2 curve as SM2; nothing to do from 3.0 on.
inline void checkAsSm2(EVP_PKEY* key)
{
#if OPENSSL_VERSION_NUMBER < 0x30000000L
    EVP_PKEY_set_alias_type(key, EVP_PKEY_SM2);
#else
    (void)key;
#endif
}

// The identifier on the verification of an SM2 key, by the series' route:
// before the init on 1.1.1 (a key context handed over, which *sm2Ctx owns
// and its owner releases after the digest context), after it from 3.0 on, as
// a parameter: from 4.0 on EVP_PKEY_CTX_set1_id refuses the empty
// identifier, which this way is taken on every 3.x and 4.x series. Other
// keys are left alone; false when the library refuses the identifier or
// fails to take it.
inline bool setSm2IdBeforeInit(EVP_MD_CTX* mdctx, EVP_PKEY* key, const char* id, size_t idLen, OwnedPkeyCtx* sm2Ctx)
{
#if OPENSSL_VERSION_NUMBER < 0x30000000L
    if (mdctx == NULL || !isSm2Key(key)) {
        return true;
    }
    if (EVP_PKEY_set_alias_type(key, EVP_PKEY_SM2) != 1) {
        return false;
    }
    sm2Ctx->reset(EVP_PKEY_CTX_new(key, NULL));
    if (*sm2Ctx == nullptr || EVP_PKEY_CTX_set1_id(sm2Ctx->get(), id, idLen) <= 0) {
        return false;
    }
    EVP_MD_CTX_set_pkey_ctx(mdctx, sm2Ctx->get());
#else
    (void)mdctx;
    (void)key;
    (void)id;
    (void)idLen;
    (void)sm2Ctx;
#endif
    return true;
}

inline bool setSm2IdAfterInit(EVP_PKEY_CTX* pctx, EVP_PKEY* key, const char* id, size_t idLen)
{
#if OPENSSL_VERSION_NUMBER < 0x30000000L
    (void)pctx;
    (void)key;
    (void)id;
    (void)idLen;
    return true;
#else
    if (!isSm2Key(key)) {
        return true;
    }
    OSSL_PARAM params[2];
    params[0] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_DIST_ID, const_cast<char*>(id), idLen);
    params[1] = OSSL_PARAM_construct_end();
    return EVP_PKEY_CTX_set_params(pctx, params) > 0;
#endif
}

// A digest context set up to verify with SM3 and the identifier (a null id:
// none set, the library's default), or a null ctx. On 1.1.1 by the
// identifier build's route: the identifier on a key context handed over
// before the init, which handedOver owns; declared first, it is released
// after the digest context.
struct VerifyContext {
    OwnedPkeyCtx handedOver;
    OwnedMdCtx ctx;
};

inline VerifyContext verifyContext(EVP_PKEY* key, const char* id)
{
    VerifyContext v;
    v.ctx.reset(EVP_MD_CTX_new());
    bool ok = v.ctx != nullptr;
#if OPENSSL_VERSION_NUMBER < 0x30000000L
    if (ok) {
        v.handedOver.reset(EVP_PKEY_CTX_new(key, NULL));
    }
    ok = ok && v.handedOver != nullptr && EVP_PKEY_CTX_set1_id(v.handedOver.get(), id, strlen(id)) > 0;
    if (ok) {
        EVP_MD_CTX_set_pkey_ctx(v.ctx.get(), v.handedOver.get());
        ok = EVP_DigestVerifyInit(v.ctx.get(), NULL, EVP_sm3(), NULL, key) > 0;
    }
#else
    EVP_PKEY_CTX* pctx = NULL;
    ok = ok && EVP_DigestVerifyInit(v.ctx.get(), &pctx, EVP_sm3(), NULL, key) > 0;
    if (ok && id != NULL) {
        OSSL_PARAM params[2];
        params[0] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_DIST_ID, const_cast<char*>(id), strlen(id));
        params[1] = OSSL_PARAM_construct_end();
        ok = EVP_PKEY_CTX_set_params(pctx, params) > 0;
    }
#endif
    if (!ok) {
        v.ctx.reset();
    }
    return v;
}

// The key's type as a hint names it: "EC prime256v1", "RSA 2048", "ED25519".
inline void printKeyType(EVP_PKEY* key)
{
#if OPENSSL_VERSION_NUMBER < 0x30000000L
    int type = EVP_PKEY_base_id(key);
    const char* name = type == EVP_PKEY_RSA ? "RSA" : type == EVP_PKEY_EC ? "EC" : OBJ_nid2sn(type);
    if (type == EVP_PKEY_EC) {
        const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(key);
        int curve = ec != NULL ? EC_GROUP_get_curve_name(EC_KEY_get0_group(ec)) : NID_undef;
        if (curve != NID_undef) {
            fprintf(stderr, "EC %s", OBJ_nid2sn(curve));
        } else {
            fputs("EC with explicit curve parameters", stderr);
        }
    } else if (type == EVP_PKEY_RSA || type == EVP_PKEY_RSA_PSS || type == EVP_PKEY_DSA) {
        fprintf(stderr, "%s %d", name, EVP_PKEY_bits(key));
    } else {
        fputs(name != NULL ? name : "of an unknown type", stderr);
    }
#else
    const char* name = EVP_PKEY_get0_type_name(key);
    if (EVP_PKEY_is_a(key, "EC")) {
        char group[80];
        size_t len = 0;
        if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) == 1) {
            // The object table's short name, whatever name the key's provider gives.
            int nid = OBJ_txt2nid(group);
            fprintf(stderr, "EC %s", nid != NID_undef ? OBJ_nid2sn(nid) : group);
        } else {
            fputs("EC with explicit curve parameters", stderr);
        }
    } else if (EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_is_a(key, "RSA-PSS") || EVP_PKEY_is_a(key, "DSA")) {
        fprintf(stderr, "%s %d", name, EVP_PKEY_get_bits(key));
    } else {
        fputs(name != NULL ? name : "of an unknown type", stderr);
    }
#endif
}

// Whether an error reason is one of the library's common ones (an
// allocation, an internal error, a failure passed up from one of its parts).
inline bool isCommonReason(int reason)
{
#ifdef ERR_RFLAG_COMMON
    return (reason & ERR_RFLAG_COMMON) != 0;
#else
    // Before ERR_RFLAG_COMMON (1.1.1 and early 3.x), the reasons below 100
    // are the common ones.
    return reason < 100;
#endif
}

}  // namespace sm2tools
