#include "fixtures.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#if OPENSSL_VERSION_MAJOR >= 3
#include <openssl/core_names.h>
#include <openssl/params.h>
#endif

#include <gtest/gtest.h>

namespace fixtures {

// Measured on each series (3.2 on a build from source: no Debian release
// ships it). A series between or after these takes the last row whose first
// version it has reached for what a user sees (which step turns a key down,
// what verifies, the default identifier), but is not measured: the library's
// internals are then asked of the library itself.
const Series kSeries[] = {
    // name    from         SM2 key read as   SM3+EC SM3+RSA default identifier  failed malloc queued
    {"1.1.1", 0x10101000L, EVP_PKEY_EC, false, false, nullptr, false, true},
#if OPENSSL_VERSION_MAJOR >= 3
    {"3.0", 0x30000000L, EVP_PKEY_KEYMGMT, true, false, "", false, true},
    {"3.2", 0x30200000L, EVP_PKEY_KEYMGMT, true, false, "", true, true},
    {"3.5", 0x30500000L, EVP_PKEY_KEYMGMT, true, true, "", true, true},
    {"3.6", 0x30600000L, EVP_PKEY_KEYMGMT, true, true, "", true, true},
    {"4.0", 0x40000000L, EVP_PKEY_KEYMGMT, true, true, "1234567812345678", true, true},
#endif
};

namespace {

// Whether the version is of the series that starts at from: the same
// major.minor from 3.0 on, the same major.minor.fix before.
bool ofSeries(unsigned long version, unsigned long from)
{
    unsigned long mask = from < 0x30000000UL ? 0xFFFFF000UL : 0xFFF00000UL;
    return (version & mask) == from;
}

}  // namespace

const Series& librarySeries()
{
    static const Series row = [] {
        const Series* nearest = &kSeries[0];
        for (const Series& s : kSeries) {
            if (OpenSSL_version_num() >= s.from) {
                nearest = &s;
            }
        }
        Series r = *nearest;
        r.measured = ofSeries(OpenSSL_version_num(), r.from);
        if (!r.measured) {
            r.allocationFailureQueued = !failedAllocationErrors().empty();
        }
        return r;
    }();
    return row;
}

bool failedAllocationMayHang()
{
    return librarySeries().allocationFailureQueued;
}

// Where the library itself crashes after a failed allocation, by series.
// The sweeps allow a crash at these sites only; the probe's sweeps
// (tests/gtest/crash_sites_test.cpp) must crash at each one on the point release
// it was measured on, and nowhere that is not listed. Where no row of a
// series is below, its sweeps were measured with no crash inside the
// library, or not measured: the comments say which.
const SeriesCrashSite kSeriesCrashSites[] = {
    // 3.0: on 3.0.19 (Debian 12) none, in the programs' sweeps as in the
    // probe's. On 3.0.22 (Debian 12's security update) one run of certcheck's
    // and of sigverify's sweeps, and of the probe's, crashes in BN_CTX_end on
    // the clean-up path of the first update's SM2 Z digest after a failed
    // allocation: 3.0.22's ossl_sm2_compute_z_digest pairs a BN_CTX_start
    // with that BN_CTX_end, 3.0.19's calls neither (their libcrypto.a
    // objects show it), most likely from the SM2 clean-ups of
    // openssl/openssl#31069 (BN_CTX_end before BN_CTX_free in sm2_sign.c,
    // asked for in openssl/openssl#30979, which reports no crash).
    // openssl/openssl#25994 mended a BN_CTX_end reached without its
    // BN_CTX_start after a failed allocation in sm2_sig_verify, not in the Z
    // digest; no report of this crash found. The shared library exports no
    // symbol for ossl_sm2_compute_z_digest: there the caller is "an
    // unexported function" (at 0x2a96af in 3.0.22), as an address is one
    // build's.
    // Not measured on Debian 11 with that libcrypto.a (bullseye-local3, whose
    // sweeps are off but with every variant), where an earlier run saw
    // BN_CTX_end and CRYPTO_THREAD_write_lock, their callers not recorded.
    {"3.0", "certificate", "BN_CTX_end", "ossl_sm2_compute_z_digest", 0x30000160L},
    {"3.0", "verify", "BN_CTX_end", "an unexported function", 0x30000160L},
    // 3.5: on 3.5.9 (Debian 13, with every variant of the matrix) one run of
    // each program's sweeps, and of each of the probe's, ends in the library's
    // own assertion after a failed allocation: "threads_pthread.c:319:
    // OpenSSL internal error: assertion failed: data != NULL", OPENSSL_die
    // called from the read side of its RCU lock, ossl_rcu_read_lock (the RCU
    // lock of openssl/openssl#22729; no report of the assertion found). The
    // shared library exports no symbol for it: there the caller is "an
    // unexported function" (at 0x28a85e in 3.5.9).
    {"3.5", "certificate", "OPENSSL_die", "ossl_rcu_read_lock", 0x30500090L},
    {"3.5", "verify", "OPENSSL_die", "an unexported function", 0x30500090L},
    {"3.5", "keygen", "OPENSSL_die", "an unexported function", 0x30500090L},
    // 4.0: on 4.0.3 (Debian experimental) none, in the programs' sweeps as in
    // the probe's.
    // 1.1.1, 3.2 and 3.6: not measured (the sweeps run on the host and on
    // experimental only): a sweep there fails at any crash inside the
    // library, naming the site.
};
std::vector<SeriesCrashSite> seriesCrashSiteRows()
{
    std::vector<SeriesCrashSite> rows;
    for (const SeriesCrashSite& s : kSeriesCrashSites) {
        if (std::strcmp(s.series, librarySeries().name) == 0) {
            rows.push_back(s);
        }
    }
    return rows;
}

bool shownOnThisRelease(const SeriesCrashSite& site)
{
    return OpenSSL_version_num() == site.shownOn;
}

std::vector<harness::LibraryCrashSite> seriesCrashSites()
{
    std::vector<harness::LibraryCrashSite> sites;
    for (const SeriesCrashSite& s : seriesCrashSiteRows()) {
        sites.push_back({s.function, s.caller});
    }
    return sites;
}

harness::LibraryFaults libraryFaults()
{
    harness::LibraryFaults faults;
    faults.hangs = failedAllocationMayHang();
    faults.crashSites = seriesCrashSites();
    return faults;
}

std::string seriesReport()
{
    const Series& s = librarySeries();
    std::string report =
        std::string("series: ") + OpenSSL_version(OPENSSL_VERSION) + ": expectations of the " + s.name + " row";
    if (s.measured) {
        return report + ", measured on this series";
    }
    return report + ", not measured on this series: what a user sees as " + s.name +
           "; whether a failed allocation queues an error asked of the library (" +
           (s.allocationFailureQueued ? "yes" : "no") + ")";
}

bool expectedToVerify(const char* signedWith, const char* checkedWith)
{
    const char* checked = checkedWith != nullptr ? checkedWith : librarySeries().defaultSm2Id;
    return checked != nullptr && std::strcmp(signedWith, checked) == 0;
}

namespace {

std::string bioText(BIO* bio)
{
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(len));
    BIO_free(bio);
    return text;
}

Pkey makeEcKey(int curve)
{
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx, curve), 1);
    EXPECT_EQ(EVP_PKEY_keygen(ctx, &key), 1);
    EVP_PKEY_CTX_free(ctx);
    return Pkey(key);
}

#if OPENSSL_VERSION_MAJOR < 3
bool onSm2Curve(EVP_PKEY* key)
{
    const EC_KEY* ec = EVP_PKEY_id(key) == EVP_PKEY_EC ? EVP_PKEY_get0_EC_KEY(key) : nullptr;
    return ec != nullptr && EC_GROUP_get_curve_name(EC_KEY_get0_group(ec)) == NID_sm2;
}
#endif

// A digest-sign or digest-verify context for key with SM3, the identifier set
// when one is given. 1.1.1 reads SM2 keys as EC: there they are aliased to
// SM2 and given their identifier (the empty one when none is given, as that
// series has no default) on a key context set before the init; the caller
// frees *own and restores the key with restoreKey.
EVP_MD_CTX* sm3Context(EVP_PKEY* key, const char* id, bool sign, EVP_PKEY_CTX** own)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    *own = nullptr;
#if OPENSSL_VERSION_MAJOR < 3
    if (onSm2Curve(key)) {
        EXPECT_EQ(EVP_PKEY_set_alias_type(key, EVP_PKEY_SM2), 1);
        *own = EVP_PKEY_CTX_new(key, nullptr);
        const char* sm2Id = id != nullptr ? id : "";
        EXPECT_GT(EVP_PKEY_CTX_set1_id(*own, sm2Id, strlen(sm2Id)), 0);
        EVP_MD_CTX_set_pkey_ctx(ctx, *own);
        id = nullptr;
    }
#endif
    int ok = sign ? EVP_DigestSignInit(ctx, &pctx, EVP_sm3(), nullptr, key)
                  : EVP_DigestVerifyInit(ctx, &pctx, EVP_sm3(), nullptr, key);
    EXPECT_EQ(ok, 1);
#if OPENSSL_VERSION_MAJOR >= 3
    if (id != nullptr) {
        // As a parameter: 4.0 refuses the empty identifier through EVP_PKEY_CTX_set1_id.
        OSSL_PARAM params[2];
        params[0] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_DIST_ID, const_cast<char*>(id), strlen(id));
        params[1] = OSSL_PARAM_construct_end();
        EXPECT_EQ(EVP_PKEY_CTX_set_params(pctx, params), 1);
    }
#endif
    return ctx;
}

void restoreKey(EVP_PKEY* key, EVP_PKEY_CTX* own)
{
    EVP_PKEY_CTX_free(own);
#if OPENSSL_VERSION_MAJOR < 3
    if (EVP_PKEY_id(key) == EVP_PKEY_SM2) {
        EVP_PKEY_set_alias_type(key, EVP_PKEY_EC);
    }
#else
    (void)key;
#endif
}

#if OPENSSL_VERSION_MAJOR < 3
// 1.1.1 takes no SM3 for ECDSA in a digest-sign: hash first, sign the digest.
std::string ecdsaSignSm3(EVP_PKEY* key, const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &digestLen, EVP_sm3(), nullptr), 1);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EXPECT_EQ(EVP_PKEY_sign_init(ctx), 1);
    size_t len = 0;
    EXPECT_EQ(EVP_PKEY_sign(ctx, nullptr, &len, digest, digestLen), 1);
    std::string sig(len, '\0');
    EXPECT_EQ(EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(&sig[0]), &len, digest, digestLen), 1);
    sig.resize(len);
    EVP_PKEY_CTX_free(ctx);
    return sig;
}
#endif

}  // namespace

bool verifyContextCopies(const char* id)
{
    Pkey key = makeSm2Key();
    const std::string data = "data";
    const std::string sig = signSm3(key.get(), data, id);
    EVP_PKEY_CTX* own = nullptr;
    EVP_MD_CTX* ctx = sm3Context(key.get(), id, false, &own);
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    bool copies = EVP_DigestVerifyUpdate(ctx, data.data(), data.size()) == 1 && copy != nullptr &&
                  EVP_MD_CTX_copy_ex(copy, ctx) == 1 &&
                  EVP_DigestVerifyFinal(copy, reinterpret_cast<const unsigned char*>(sig.data()), sig.size()) == 1;
    EVP_MD_CTX_free(copy);
    EVP_MD_CTX_free(ctx);
    restoreKey(key.get(), own);
    ERR_clear_error();
    return copies;
}

Pkey makeSm2Key()
{
#if OPENSSL_VERSION_MAJOR >= 3
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    EXPECT_TRUE(key);
    return key;
#else
    return makeEcKey(NID_sm2);
#endif
}

Pkey makeP256Key()
{
    return makeEcKey(NID_X9_62_prime256v1);
}

Pkey makeRsaKey()
{
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048), 1);
    EXPECT_EQ(EVP_PKEY_keygen(ctx, &key), 1);
    EVP_PKEY_CTX_free(ctx);
    return Pkey(key);
}

Pkey makeP521Key()
{
    return makeEcKey(NID_secp521r1);
}

Pkey makeRsaPssKey()
{
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA_PSS, nullptr);
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048), 1);
    EXPECT_EQ(EVP_PKEY_keygen(ctx, &key), 1);
    EVP_PKEY_CTX_free(ctx);
    return Pkey(key);
}

Pkey makeDsaKey()
{
    EVP_PKEY* params = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_DSA, nullptr);
    EXPECT_EQ(EVP_PKEY_paramgen_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_dsa_paramgen_bits(ctx, 1024), 1);
    EXPECT_EQ(EVP_PKEY_paramgen(ctx, &params), 1);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY* key = nullptr;
    ctx = EVP_PKEY_CTX_new(params, nullptr);
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_keygen(ctx, &key), 1);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(params);
    return Pkey(key);
}

Pkey makeKeyOfType(int type)
{
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(type, nullptr);
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_keygen(ctx, &key), 1);
    EVP_PKEY_CTX_free(ctx);
    return Pkey(key);
}

KeyKind keyKind(EVP_PKEY* key)
{
#if OPENSSL_VERSION_MAJOR >= 3
    if (EVP_PKEY_is_a(key, "SM2")) {
        return KeyKind::Sm2;
    }
    char group[64] = {0};
    size_t len = 0;
    if (EVP_PKEY_is_a(key, "EC") && EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &len) == 1 &&
        OBJ_sn2nid(group) == NID_sm2) {
        return KeyKind::Sm2;
    }
    return EVP_PKEY_is_a(key, "RSA") ? KeyKind::Rsa : KeyKind::OtherEc;
#else
    if (onSm2Curve(key)) {
        return KeyKind::Sm2;
    }
    return EVP_PKEY_id(key) == EVP_PKEY_RSA ? KeyKind::Rsa : KeyKind::OtherEc;
#endif
}

int curveOf(EVP_PKEY* key)
{
#if OPENSSL_VERSION_MAJOR >= 3
    char name[64] = {0};
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(key, "group", name, sizeof name, &len) != 1) {
        return NID_undef;
    }
    return OBJ_sn2nid(name);
#else
    const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(key);
    return ec != nullptr ? EC_GROUP_get_curve_name(EC_KEY_get0_group(ec)) : NID_undef;
#endif
}

bool samePublicKey(EVP_PKEY* a, EVP_PKEY* b)
{
#if OPENSSL_VERSION_MAJOR >= 3
    return EVP_PKEY_eq(a, b) == 1;
#else
    return EVP_PKEY_cmp(a, b) == 1;
#endif
}

std::string publicKeyPem(EVP_PKEY* key)
{
    BIO* bio = BIO_new(BIO_s_mem());
    EXPECT_EQ(PEM_write_bio_PUBKEY(bio, key), 1);
    return bioText(bio);
}

std::string publicKeyDer(EVP_PKEY* key)
{
    unsigned char* der = nullptr;
    int len = i2d_PUBKEY(key, &der);
    EXPECT_GT(len, 0);
    std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    return bytes;
}

std::string privateKeyPem(EVP_PKEY* key)
{
    BIO* bio = BIO_new(BIO_s_mem());
    EXPECT_EQ(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr), 1);
    return bioText(bio);
}

std::string privateKeyDer(EVP_PKEY* key)
{
    unsigned char* der = nullptr;
    int len = i2d_PrivateKey(key, &der);
    EXPECT_GT(len, 0);
    std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(len > 0 ? len : 0));
    OPENSSL_free(der);
    return bytes;
}

Pkey publicKeyFromPem(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    Pkey key(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    EXPECT_TRUE(key);
    return key;
}

int keyIdFromPem(const std::string& pem)
{
    Pkey key = publicKeyFromPem(pem);
    if (!key) {
        return 0;
    }
    switch (keyKind(key.get())) {
    case KeyKind::Sm2:
        return librarySeries().sm2KeyId;
    case KeyKind::Rsa:
        return EVP_PKEY_RSA;
    case KeyKind::OtherEc:
        break;
    }
    return EVP_PKEY_EC;
}

std::string signSm3(EVP_PKEY* key, const std::string& data, const char* id)
{
#if OPENSSL_VERSION_MAJOR < 3
    if (keyKind(key) == KeyKind::OtherEc) {
        return ecdsaSignSm3(key, data);
    }
#endif
    EVP_PKEY_CTX* own = nullptr;
    EVP_MD_CTX* ctx = sm3Context(key, id, true, &own);
    const unsigned char* in = reinterpret_cast<const unsigned char*>(data.data());
    size_t len = 0;
    EXPECT_EQ(EVP_DigestSign(ctx, nullptr, &len, in, data.size()), 1);
    std::string sig(len, '\0');
    EXPECT_EQ(EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(&sig[0]), &len, in, data.size()), 1);
    sig.resize(len);
    EVP_MD_CTX_free(ctx);
    restoreKey(key, own);
    return sig;
}

uint64_t envNumber(const char* name, uint64_t fallback)
{
    const char* v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? std::strtoull(v, nullptr, 10) : fallback;
}

std::string signedEven(EVP_PKEY* key, const std::string& data, const char* id)
{
    for (int i = 0; i < 64; ++i) {
        std::string sig = signSm3(key, data, id);
        if ((static_cast<unsigned char>(sig.back()) & 1) == 0) {
            return sig;
        }
    }
    ADD_FAILURE() << "no signature with an even last octet";
    return "";
}

Verdict verifySm3(EVP_PKEY* key, const std::string& data, const std::string& sig, const char* id)
{
    Verdict verdict;
    ERR_clear_error();
    EVP_PKEY_CTX* own = nullptr;
    EVP_MD_CTX* ctx = sm3Context(key, id, false, &own);
    // Empty inputs go as null pointers, as certcheck hands them over: from 3.5
    // on the errors the library queues for them differ from those for empty buffers.
    EXPECT_EQ(EVP_DigestVerifyUpdate(ctx, data.empty() ? nullptr : data.data(), data.size()), 1);
    verdict.result = EVP_DigestVerifyFinal(
        ctx, sig.empty() ? nullptr : reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
    for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
        verdict.errors.push_back(e);
    }
    EVP_MD_CTX_free(ctx);
    restoreKey(key, own);
    return verdict;
}

namespace {

// "C=CN,O=...,CN=..." as a name, most significant part first.
X509_NAME* nameFrom(const std::string& text)
{
    X509_NAME* name = X509_NAME_new();
    std::istringstream parts(text);
    std::string part;
    while (std::getline(parts, part, ',')) {
        size_t eq = part.find('=');
        EXPECT_EQ(X509_NAME_add_entry_by_txt(name, part.substr(0, eq).c_str(), MBSTRING_UTF8,
                                             reinterpret_cast<const unsigned char*>(part.c_str() + eq + 1), -1, -1, 0),
                  1)
            << part;
    }
    return name;
}

Cert unsignedCert(EVP_PKEY* subjectKey, const std::string& subjectName, const std::string& issuerName)
{
    Cert cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0x1234);
    // Built apart and set: from 4.0 on the certificate hands out its names read-only.
    for (bool subject : {true, false}) {
        X509_NAME* name = nameFrom(subject ? subjectName : issuerName);
        EXPECT_EQ(subject ? X509_set_subject_name(cert.get(), name) : X509_set_issuer_name(cert.get(), name), 1);
        X509_NAME_free(name);
    }
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 365);
    EXPECT_EQ(X509_set_pubkey(cert.get(), subjectKey), 1);
    return cert;
}

void signCertSm3(X509* cert, EVP_PKEY* issuerKey, const char* id)
{
    EVP_PKEY_CTX* own = nullptr;
    EVP_MD_CTX* ctx = sm3Context(issuerKey, id, true, &own);
    EXPECT_GT(X509_sign_ctx(cert, ctx), 0);
    EVP_MD_CTX_free(ctx);
    restoreKey(issuerKey, own);
}

}  // namespace

Cert makeCert(EVP_PKEY* subjectKey, EVP_PKEY* issuerKey, const std::string& commonName, const char* id)
{
    Cert cert = unsignedCert(subjectKey, "CN=" + commonName, "CN=Test SM2 CA");
    signCertSm3(cert.get(), issuerKey, id);
    return cert;
}

Cert makeCertWithDigest(EVP_PKEY* subjectKey, EVP_PKEY* issuerKey, const std::string& commonName, const EVP_MD* md)
{
    Cert cert = unsignedCert(subjectKey, "CN=" + commonName, "CN=Test SM2 CA");
    EXPECT_GT(X509_sign(cert.get(), issuerKey, md), 0);
    return cert;
}

Cert makeChainCert(EVP_PKEY* subjectKey, const std::string& subjectName, EVP_PKEY* issuerKey,
                   const std::string& issuerName, const std::vector<Extension>& extensions, const char* id,
                   X509* issuerCert)
{
    Cert cert = unsignedCert(subjectKey, subjectName, issuerName);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuerCert, cert.get(), nullptr, nullptr, 0);
    for (const Extension& e : extensions) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, e.nid, e.value);
        EXPECT_NE(ext, nullptr) << e.value;
        EXPECT_EQ(X509_add_ext(cert.get(), ext, -1), 1);
        X509_EXTENSION_free(ext);
    }
    signCertSm3(cert.get(), issuerKey, id);
    return cert;
}

std::string certPem(X509* cert)
{
    BIO* bio = BIO_new(BIO_s_mem());
    EXPECT_EQ(PEM_write_bio_X509(bio, cert), 1);
    return bioText(bio);
}

Cert certFromPem(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    Cert cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    EXPECT_TRUE(cert);
    return cert;
}

std::string certSignatureValue(X509* cert)
{
    const ASN1_BIT_STRING* bits = nullptr;
    X509_get0_signature(&bits, nullptr, cert);
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(bits)),
                       static_cast<size_t>(ASN1_STRING_length(bits)));
}

std::string certTbs(X509* cert)
{
    unsigned char* der = nullptr;
    int len = i2d_re_X509_tbs(cert, &der);
    EXPECT_GT(len, 0);
    std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    return bytes;
}

void setCertSignatureValue(X509* cert, const std::string& value)
{
    const ASN1_BIT_STRING* bits = nullptr;
    X509_get0_signature(&bits, nullptr, cert);
    ASN1_BIT_STRING* writable = const_cast<ASN1_BIT_STRING*>(bits);
    ASSERT_EQ(ASN1_BIT_STRING_set(writable, reinterpret_cast<unsigned char*>(const_cast<char*>(value.data())),
                                  static_cast<int>(value.size())),
              1);
}

void setCertSignatureAlgorithm(X509* cert, int nid)
{
    const X509_ALGOR* alg = nullptr;
    X509_get0_signature(nullptr, &alg, cert);
    ASSERT_EQ(X509_ALGOR_set0(const_cast<X509_ALGOR*>(alg), OBJ_nid2obj(nid), V_ASN1_UNDEF, nullptr), 1);
}

std::string rawSignature(const std::string& der, size_t half)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    EXPECT_NE(sig, nullptr);
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(sig, &r, &s);
    std::string raw(2 * half, '\0');
    EXPECT_EQ(BN_bn2binpad(r, reinterpret_cast<unsigned char*>(&raw[0]), static_cast<int>(half)),
              static_cast<int>(half));
    EXPECT_EQ(BN_bn2binpad(s, reinterpret_cast<unsigned char*>(&raw[half]), static_cast<int>(half)),
              static_cast<int>(half));
    ECDSA_SIG_free(sig);
    return raw;
}

std::string derFromRawSignature(const std::string& raw)
{
    const size_t half = raw.size() / 2;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(raw.data());
    ECDSA_SIG* sig = ECDSA_SIG_new();
    EXPECT_NE(sig, nullptr);
    EXPECT_EQ(ECDSA_SIG_set0(sig, BN_bin2bn(p, static_cast<int>(half), nullptr),
                             BN_bin2bn(p + half, static_cast<int>(half), nullptr)),
              1);
    unsigned char* der = nullptr;
    int len = i2d_ECDSA_SIG(sig, &der);
    EXPECT_GT(len, 0);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}

std::string signSm3OfSize(EVP_PKEY* key, const std::string& data, const char* id, size_t size)
{
    // Each of r and s takes 33 bytes half of the time: a few tries are enough.
    for (int i = 0; i < 200; ++i) {
        std::string sig = signSm3(key, data, id);
        if (sig.size() == size) {
            return sig;
        }
    }
    ADD_FAILURE() << "no signature of " << size << " bytes in 200 tries";
    return "";
}

namespace {

// One TLV of the tag at *at in DER: its content; *at moves past it. False
// for a length not in its shortest form or past the end.
bool strictTlv(const std::string& b, size_t* at, unsigned char tag, std::string* content)
{
    size_t i = *at;
    if (i + 2 > b.size() || static_cast<unsigned char>(b[i]) != tag) {
        return false;
    }
    size_t len = static_cast<unsigned char>(b[i + 1]);
    i += 2;
    if (len == 0x81) {
        if (i >= b.size() || static_cast<unsigned char>(b[i]) < 0x80) {
            return false;
        }
        len = static_cast<unsigned char>(b[i++]);
    } else if (len > 0x80) {
        return false;  // no signature here needs more than one length octet
    }
    if (len > b.size() - i) {
        return false;
    }
    *content = b.substr(i, len);
    *at = i + len;
    return true;
}

int integerSign(const std::string& c)
{
    if ((static_cast<unsigned char>(c[0]) & 0x80) != 0) {
        return -1;
    }
    return c.find_first_not_of('\0') == std::string::npos ? 0 : 1;
}

bool shortestInteger(const std::string& c)
{
    if (c.empty()) {
        return false;
    }
    if (c.size() == 1) {
        return true;
    }
    const unsigned char a = static_cast<unsigned char>(c[0]);
    const unsigned char b = static_cast<unsigned char>(c[1]);
    return !(a == 0x00 && b < 0x80) && !(a == 0xFF && b >= 0x80);
}

}  // namespace

SignatureIntegers readDerSignature(const std::string& bytes)
{
    SignatureIntegers out;
    size_t at = 0;
    std::string seq;
    if (!strictTlv(bytes, &at, 0x30, &seq) || at != bytes.size()) {
        return out;
    }
    size_t in = 0;
    if (!strictTlv(seq, &in, 0x02, &out.r) || !strictTlv(seq, &in, 0x02, &out.s) || in != seq.size() ||
        !shortestInteger(out.r) || !shortestInteger(out.s)) {
        return out;
    }
    out.der = true;
    out.rSign = integerSign(out.r);
    out.sSign = integerSign(out.s);
    return out;
}

std::string patternData(size_t size)
{
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        data[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    return data;
}

std::string certDer(X509* cert)
{
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    EXPECT_GT(len, 0);
    std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(len > 0 ? len : 0));
    OPENSSL_free(der);
    return bytes;
}

namespace {

// The TLV at pos: its header's size and its content's; both 0 if it is not one.
void tlvAt(const std::string& der, size_t pos, size_t* header, size_t* content)
{
    *header = 0;
    *content = 0;
    if (pos + 2 > der.size()) {
        return;
    }
    size_t len = static_cast<unsigned char>(der[pos + 1]);
    size_t h = 2;
    if (len > 0x80) {
        size_t octets = len - 0x80;
        len = 0;
        for (size_t i = 0; i < octets && pos + 2 + i < der.size(); ++i) {
            len = (len << 8) | static_cast<unsigned char>(der[pos + 2 + i]);
        }
        h += octets;
    }
    if (pos + h + len <= der.size()) {
        *header = h;
        *content = len;
    }
}

std::string tlvWhole(const std::string& der, size_t pos)
{
    size_t h = 0;
    size_t c = 0;
    tlvAt(der, pos, &h, &c);
    EXPECT_GT(h, 0u) << "no TLV at " << pos;
    return der.substr(pos, h + c);
}

}  // namespace

std::string derTlv(unsigned char tag, const std::string& content)
{
    std::string out(1, static_cast<char>(tag));
    size_t len = content.size();
    if (len < 0x80) {
        out += static_cast<char>(len);
    } else {
        std::string octets;
        for (size_t l = len; l > 0; l >>= 8) {
            octets.insert(octets.begin(), static_cast<char>(l & 0xFF));
        }
        out += static_cast<char>(0x80 + octets.size());
        out += octets;
    }
    return out + content;
}

CertParts certParts(X509* cert)
{
    const std::string der = certDer(cert);
    size_t h = 0;
    size_t c = 0;
    tlvAt(der, 0, &h, &c);
    CertParts parts;
    parts.tbs = tlvWhole(der, h);
    parts.sigAlg = tlvWhole(der, h + parts.tbs.size());
    const std::string bits = tlvWhole(der, h + parts.tbs.size() + parts.sigAlg.size());
    size_t bh = 0;
    size_t bc = 0;
    tlvAt(bits, 0, &bh, &bc);
    parts.sigValue = bits.substr(bh + 1);
    return parts;
}

std::string assembleCertPem(const CertParts& parts)
{
    const std::string der =
        derTlv(0x30, parts.tbs + parts.sigAlg + derTlv(0x03, std::string(1, '\0') + parts.sigValue));
    BIO* bio = BIO_new(BIO_s_mem());
    EXPECT_GT(PEM_write_bio(bio, "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(der.data()),
                            static_cast<long>(der.size())),
              0);
    return bioText(bio);
}

std::string tbsWithLongFormSerialLength(const std::string& tbs)
{
    size_t h = 0;
    size_t c = 0;
    tlvAt(tbs, 0, &h, &c);
    std::string content = tbs.substr(h);
    size_t pos = 0;
    if (!content.empty() && static_cast<unsigned char>(content[0]) == 0xA0) {
        pos = tlvWhole(content, 0).size();  // the version
    }
    EXPECT_EQ(content[pos], '\x02') << "the serial number";
    EXPECT_LT(static_cast<unsigned char>(content[pos + 1]), 0x80);
    content.insert(pos + 1, 1, '\x81');
    return derTlv(0x30, content);
}

std::string algorithmTlv(int nid)
{
    ASN1_OBJECT* obj = OBJ_nid2obj(nid);
    unsigned char* der = nullptr;
    int len = i2d_ASN1_OBJECT(obj, &der);
    EXPECT_GT(len, 0);
    std::string oid(reinterpret_cast<char*>(der), static_cast<size_t>(len > 0 ? len : 0));
    OPENSSL_free(der);
    return derTlv(0x30, oid);
}

std::string tbsWithSignatureAlgorithm(const std::string& tbs, int nid)
{
    size_t h = 0;
    size_t c = 0;
    tlvAt(tbs, 0, &h, &c);
    std::string content = tbs.substr(h);
    size_t pos = 0;
    if (!content.empty() && static_cast<unsigned char>(content[0]) == 0xA0) {
        pos = tlvWhole(content, 0).size();
    }
    pos += tlvWhole(content, pos).size();  // the serial number
    const std::string old = tlvWhole(content, pos);
    content.replace(pos, old.size(), algorithmTlv(nid));
    return derTlv(0x30, content);
}

std::string certPemWithUnknownKeyAlgorithm(X509* cert)
{
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    EXPECT_GT(len, 0);
    std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    // 1.2.840.10045.2.1 becomes 1.2.840.10045.2.127.
    const std::string ecPublicKey("\x06\x07\x2a\x86\x48\xce\x3d\x02\x01", 9);
    size_t at = bytes.find(ecPublicKey);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) {
        bytes[at + ecPublicKey.size() - 1] = '\x7f';
    }
    BIO* bio = BIO_new(BIO_s_mem());
    EXPECT_GT(PEM_write_bio(bio, "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<long>(bytes.size())),
              0);
    return bioText(bio);
}

std::string hexDump(const std::string& bytes)
{
    std::string line;
    char buf[4];
    for (unsigned char c : bytes) {
        snprintf(buf, sizeof buf, "%02X ", c);
        line += buf;
    }
    return line + "\n";
}

std::vector<unsigned long> failedAllocationErrors()
{
    ERR_clear_error();
    // More than any address space holds: the allocation fails for real.
    void* p = OPENSSL_malloc(static_cast<size_t>(-1) / 2);
    EXPECT_EQ(p, nullptr);
    OPENSSL_free(p);
    std::vector<unsigned long> codes;
    for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
        codes.push_back(e);
    }
    return codes;
}

std::vector<unsigned long> pemCertReadErrors(const std::string& text)
{
    ERR_clear_error();
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    EXPECT_EQ(cert, nullptr);
    X509_free(cert);
    BIO_free(bio);
    std::vector<unsigned long> codes;
    for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
        codes.push_back(e);
    }
    return codes;
}

bool errorLinesMatch(const std::string& text, const std::vector<unsigned long>& codes)
{
    std::istringstream in(text);
    std::string line;
    size_t i = 0;
    while (std::getline(in, line)) {
        if (i >= codes.size()) {
            return false;
        }
        char needle[32];
        snprintf(needle, sizeof needle, ":error:%08lX:", codes[i]);
        if (line.find(needle) == std::string::npos) {
            return false;
        }
        ++i;
    }
    return i == codes.size() && (text.empty() || text.back() == '\n');
}

std::string withoutThreadIds(const std::string& text)
{
    std::string out;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        size_t error = text.find(":error:", start);
        out += text.substr(error < end ? error : start, end - (error < end ? error : start));
        start = end;
    }
    return out;
}

}  // namespace fixtures
