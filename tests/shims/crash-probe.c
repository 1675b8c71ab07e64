/* Crashes on purpose, so that the tests can check where the sweeps place a
 * crash: run with the failmalloc module preloaded and SM2TOOLS_CRASH_DIR set.
 * CRASH_PROBE=own | own-libc | library | library-abort | ssl | heap says how
 * (ssl only where the probe is built with CRASH_PROBE_SSL, linked with libssl).
 *
 * It also calls the library as the programs do, every result checked and
 * nothing null handed on, so that a sweep over its allocations shows where
 * the library itself crashes when one fails: CRASH_PROBE=verify (sigverify's
 * steps over key.pem, sig.bin and data.bin in the working directory),
 * certificate (certcheck's over cert.pem and key.pem), keygen (eckeygen's,
 * writing priv.pem and pub.pem). CRASH_PROBE_ID, where set, is the SM2
 * identifier the check sets after the init. Status 0 when every step
 * succeeded, 1 when one failed.
 *
 * CRASH_PROBE=allocate makes three allocations of its own; unchecked hands
 * the result of EVP_MD_CTX_new on unchecked, as a program with that bug
 * would, and crashes inside the library when the allocation fails. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
#include <openssl/core_names.h>
#include <openssl/params.h>
#endif
#ifdef CRASH_PROBE_SSL
#include <openssl/ssl.h>
#endif

static volatile int sink;

__attribute__((noinline)) static void crashInOwnCode(void)
{
    volatile int* volatile p = NULL;
    *p = 1;
    sink = 1;
}

__attribute__((noinline)) static void crashInLibcCall(void)
{
    const char* volatile p = NULL;
    sink = (int)strlen(p);
    sink += 1;
}

__attribute__((noinline)) static void crashInLibrary(void)
{
    /* An address no BIGNUM is at: the library reads through it. */
    const BIGNUM* volatile bn = (const BIGNUM*)(size_t)16;
    sink = BN_num_bits(bn);
    sink += 1;
}

__attribute__((noinline)) static void abortInLibrary(void)
{
    OPENSSL_die("the probe's own assertion", __FILE__, __LINE__);
}

#ifdef CRASH_PROBE_SSL
__attribute__((noinline)) static void crashInSsl(void)
{
    /* As for the BIGNUM: libssl reads the options through it. */
    const SSL_CTX* volatile ctx = (const SSL_CTX*)(size_t)16;
    sink = (int)SSL_CTX_get_options(ctx);
    sink += 1;
}
#endif

__attribute__((noinline)) static void corruptHeap(void)
{
    char* volatile p = malloc(24);
    free(p);
    free(p);
    sink = 1;
}

__attribute__((noinline)) static int allocate(void)
{
    int failed = 0;
    for (size_t size = 16; size <= 64; size *= 2) {
        char* volatile p = malloc(size);
        failed |= p == NULL;
        free(p);
    }
    return failed;
}

__attribute__((noinline)) static void useContextUnchecked(void)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_MD_CTX_set_flags(ctx, EVP_MD_CTX_FLAG_ONESHOT);
    EVP_MD_CTX_free(ctx);
}

/* The whole file, or null; *len its size. */
static unsigned char* readWhole(const char* path, long* len)
{
    FILE* fp = fopen(path, "rb");
    if (fp == NULL) {
        return NULL;
    }
    unsigned char* buf = NULL;
    long size = -1;
    if (fseek(fp, 0, SEEK_END) == 0 && (size = ftell(fp)) >= 0 && fseek(fp, 0, SEEK_SET) == 0) {
        buf = malloc(size > 0 ? (size_t)size : 1);
        if (buf != NULL && fread(buf, 1, (size_t)size, fp) != (size_t)size) {
            free(buf);
            buf = NULL;
        }
    }
    fclose(fp);
    *len = size;
    return buf;
}

static EVP_PKEY* readKey(const char* path)
{
    FILE* fp = fopen(path, "rb");
    if (fp == NULL) {
        return NULL;
    }
    EVP_PKEY* key = PEM_read_PUBKEY(fp, NULL, NULL, NULL);
    fclose(fp);
    return key;
}

/* Init with SM3, the identifier, one update, the final: 1 when each step
 * succeeded (the signature verifying or not). */
static int verify(EVP_PKEY* key, const unsigned char* data, size_t dataLen, const unsigned char* sig, size_t sigLen)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == NULL) {
        return 0;
    }
    EVP_PKEY_CTX* pctx = NULL;
    int ok = EVP_DigestVerifyInit(ctx, &pctx, EVP_sm3(), NULL, key) > 0 && pctx != NULL;
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    /* As the programs set it from 3.0 on (1.1.1 reads the key as EC and
     * refuses SM3 with it at the init). */
    const char* id = getenv("CRASH_PROBE_ID");
    if (ok && id != NULL) {
        OSSL_PARAM params[2];
        params[0] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_DIST_ID, (char*)id, strlen(id));
        params[1] = OSSL_PARAM_construct_end();
        ok = EVP_PKEY_CTX_set_params(pctx, params) > 0;
    }
#endif
    ok = ok && EVP_DigestVerifyUpdate(ctx, data, dataLen) > 0;
    ok = ok && EVP_DigestVerifyFinal(ctx, sig, sigLen) >= 0;
    EVP_MD_CTX_free(ctx);
    return ok;
}

static int verifyAsSigverify(void)
{
    EVP_PKEY* key = readKey("key.pem");
    long sigLen = 0;
    long dataLen = 0;
    unsigned char* sig = key != NULL ? readWhole("sig.bin", &sigLen) : NULL;
    unsigned char* data = sig != NULL ? readWhole("data.bin", &dataLen) : NULL;
    int ok = data != NULL && verify(key, data, (size_t)dataLen, sig, (size_t)sigLen);
    free(data);
    free(sig);
    EVP_PKEY_free(key);
    return ok;
}

static X509* readCert(const char* path)
{
    FILE* fp = fopen(path, "rb");
    if (fp == NULL) {
        return NULL;
    }
    X509* cert = PEM_read_X509(fp, NULL, NULL, NULL);
    fclose(fp);
    return cert;
}

/* As certcheck: the certificate read once for its signature and once for
 * its to-be-signed part, the issuer key read and encoded. */
static int verifyAsCertcheck(void)
{
    unsigned char* sig = NULL;
    int sigLen = 0;
    X509* cert = readCert("cert.pem");
    if (cert != NULL) {
        const ASN1_BIT_STRING* bits = NULL;
        X509_get0_signature(&bits, NULL, cert);
        sigLen = bits != NULL ? ASN1_STRING_length(bits) : 0;
        sig = sigLen > 0 ? OPENSSL_memdup(ASN1_STRING_get0_data(bits), (size_t)sigLen) : NULL;
        X509_free(cert);
    }
    unsigned char* tbs = NULL;
    int tbsLen = -1;
    cert = sig != NULL ? readCert("cert.pem") : NULL;
    if (cert != NULL) {
        tbsLen = i2d_re_X509_tbs(cert, &tbs);
        X509_free(cert);
    }
    EVP_PKEY* key = tbsLen > 0 ? readKey("key.pem") : NULL;
    int ok = key != NULL;
    if (ok) {
        unsigned char* der = NULL;
        ok = i2d_PUBKEY(key, &der) > 0;
        OPENSSL_free(der);
    }
    ok = ok && verify(key, tbs, (size_t)tbsLen, sig, (size_t)sigLen);
    EVP_PKEY_free(key);
    OPENSSL_free(tbs);
    OPENSSL_free(sig);
    return ok;
}

static int writePem(const char* path, EC_KEY* key, int priv)
{
    FILE* fp = fopen(path, "w");
    if (fp == NULL) {
        return 0;
    }
    int ok = priv ? PEM_write_ECPrivateKey(fp, key, NULL, NULL, 0, NULL, NULL) == 1 : PEM_write_EC_PUBKEY(fp, key) == 1;
    return fclose(fp) == 0 && ok;
}

static int generateAsEckeygen(void)
{
    EC_KEY* key = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
    int ok = key != NULL && EC_KEY_generate_key(key) == 1;
    ok = ok && writePem("priv.pem", key, 1) && writePem("pub.pem", key, 0);
    EC_KEY_free(key);
    return ok;
}

int main(void)
{
    const char* mode = getenv("CRASH_PROBE");
    if (mode == NULL) {
        return 2;
    }
    if (strcmp(mode, "verify") == 0) {
        return verifyAsSigverify() ? 0 : 1;
    } else if (strcmp(mode, "certificate") == 0) {
        return verifyAsCertcheck() ? 0 : 1;
    } else if (strcmp(mode, "keygen") == 0) {
        return generateAsEckeygen() ? 0 : 1;
    } else if (strcmp(mode, "allocate") == 0) {
        return allocate();
    } else if (strcmp(mode, "unchecked") == 0) {
        useContextUnchecked();
        return 0;
    } else if (strcmp(mode, "own") == 0) {
        crashInOwnCode();
    } else if (strcmp(mode, "own-libc") == 0) {
        crashInLibcCall();
    } else if (strcmp(mode, "library") == 0) {
        crashInLibrary();
    } else if (strcmp(mode, "library-abort") == 0) {
        abortInLibrary();
#ifdef CRASH_PROBE_SSL
    } else if (strcmp(mode, "ssl") == 0) {
        crashInSsl();
#endif
    } else if (strcmp(mode, "heap") == 0) {
        corruptHeap();
    }
    return 3;
}
