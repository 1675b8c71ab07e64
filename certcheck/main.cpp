// certcheck: tells whether a server certificate's SM2-with-SM3 signature
// verifies under an issuer public key. It takes the certificate apart by hand
// (signature value, re-encoded to-be-signed part), prints every input as hex
// and ends with "ret = 1" or "ret = 0".

#include <cstdio>
#include <cstring>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "arguments.h"
#include "certcheck_config.h"
#include "explain.h"
#include "series.h"

#ifdef CERTCHECK_SM2_ID
#include <openssl/core_names.h>
#include <openssl/params.h>

// Given as a parameter: from 4.0 on EVP_PKEY_CTX_set1_id refuses the empty
// identifier, which this way is taken on every 3.x and 4.x series.
static int setSm2Id(EVP_PKEY_CTX* pctx)
{
    OSSL_PARAM params[2];
    params[0] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_DIST_ID, const_cast<char*>(CERTCHECK_SM2_ID),
                                                  sizeof(CERTCHECK_SM2_ID) - 1);
    params[1] = OSSL_PARAM_construct_end();
    return EVP_PKEY_CTX_set_params(pctx, params);
}
#endif

// Prints every byte as "%02X " and ends the line with a single line feed.
static void printHexDump(const unsigned char* buf, int len)
{
    for (int i = 0; i < len; ++i) {
        printf("%02X ", buf[i]);
    }
    putchar('\n');
}

// An error line goes after what standard output holds so far, so that a
// merged stream (2>&1 | less) reads in the order things happened.
static void printError(const char* line)
{
    fflush(stdout);
    fputs(line, stderr);
}

// The first certificate of a PEM file, the file closed again at once; null
// after the reader's error line.
static X509* readCertificate(const char* path)
{
    FILE* fp = fopen(path, "r");
    if (fp == NULL) {
        fflush(stdout);
        fprintf(stderr, "Error opening file: %s\n", path);
        return NULL;
    }
    X509* cert = PEM_read_X509(fp, NULL, NULL, NULL);
    fclose(fp);
    if (cert == NULL) {
        printError("Error reading certificate from PEM file\n");
    }
    return cert;
}

// Copies the first certificate's signature value (the BIT STRING's content
// octets) into a new buffer for the caller and dumps it.
void getSignatureValueFromPEM(const char* path, unsigned char** sig, int* sigLen)
{
    X509* cert = readCertificate(path);
    if (cert == NULL) {
        return;
    }
    const ASN1_BIT_STRING* bits = NULL;
    X509_get0_signature(&bits, NULL, cert);
    int len = ASN1_STRING_length(bits);
    // The allocator returns null for 0 bytes; an empty value needs no buffer.
    unsigned char* buf = len > 0 ? static_cast<unsigned char*>(OPENSSL_malloc(len)) : NULL;
    if (len > 0 && buf == NULL) {
        printError("Error allocating memory for signature value\n");
    } else {
        if (len > 0) {
            memcpy(buf, ASN1_STRING_get0_data(bits), len);
        }
        *sig = buf;
        *sigLen = len;
        printf("Certificate Signature Value ================ \r\n ");
        printHexDump(buf, len);
    }
    X509_free(cert);
}

// Copies the first certificate's to-be-signed part, freshly DER-encoded, into
// a new buffer for the caller and dumps it.
void getSignatureDataFromPEM(const char* path, unsigned char** data, int* dataLen)
{
    X509* cert = readCertificate(path);
    if (cert == NULL) {
        return;
    }
    unsigned char* der = NULL;
    int len = i2d_re_X509_tbs(cert, &der);
    const bool encoded = len > 0 && der != NULL;
    unsigned char* buf = encoded ? static_cast<unsigned char*>(OPENSSL_malloc(len)) : NULL;
    if (!encoded) {
        printError("Error reading tbs_data from certificate\n");
    } else if (buf == NULL) {
        printError("Error allocating memory for tbs_data\n");
    } else {
        memcpy(buf, der, len);
        *data = buf;
        *dataLen = len;
        printf("Certificate Signature Data==============\r\n ");
        printHexDump(buf, len);
    }
    OPENSSL_free(der);
    X509_free(cert);
}

// Dumps the key's DER SubjectPublicKeyInfo under the key header; false (with
// the line for the step that failed) when it cannot be encoded.
static bool dumpPublicKey(EVP_PKEY* key)
{
    int len = i2d_PUBKEY(key, NULL);
    if (len <= 0) {
        printError("Error getting public key length\n");
        return false;
    }
    unsigned char* buf = static_cast<unsigned char*>(OPENSSL_malloc(len));
    if (buf == NULL) {
        printError("Error allocating memory for public key\n");
        return false;
    }
    unsigned char* p = buf;
    // A second encoding that comes out short would dump uninitialised bytes.
    if (i2d_PUBKEY(key, &p) != len) {
        printError("Error getting public key length\n");
        OPENSSL_free(buf);
        return false;
    }
    puts("public  key Data ================== \r");
    printHexDump(buf, len);
    OPENSSL_free(buf);
    return true;
}

// Both key readers end here: the key (null included) dumped and handed to the
// caller, or freed when it cannot be dumped.
static EVP_PKEY* dumpedOrFreed(EVP_PKEY* key)
{
    if (!dumpPublicKey(key)) {
        EVP_PKEY_free(key);
        return NULL;
    }
    return key;
}

// Reads a PEM public key (SubjectPublicKeyInfo) and dumps it.
EVP_PKEY* getPublicKeyFromfile(const char* path)
{
    // Read-only: the key file is never written, and a read-only one must load.
    FILE* fp = fopen(path, "rb");
    if (fp == NULL) {
        return NULL;
    }
    EVP_PKEY* key = PEM_read_PUBKEY(fp, NULL, NULL, NULL);
    fclose(fp);
    return dumpedOrFreed(key);
}

// Reads the subject public key of the first PEM certificate and dumps it.
EVP_PKEY* getPublicKeyFromCertPem(const char* path)
{
    FILE* fp = fopen(path, "rb");
    if (fp == NULL) {
        return NULL;
    }
    X509* cert = PEM_read_X509(fp, NULL, NULL, NULL);
    fclose(fp);
    if (cert == NULL) {
        return NULL;
    }
    EVP_PKEY* key = X509_get_pubkey(cert);
    X509_free(cert);
    return dumpedOrFreed(key);
}

// Verifies sig over data under key with SM3; despite the name it only verifies.
bool doSM2Sign(const unsigned char* data, int dataLen, const unsigned char* sig, int sigLen, EVP_PKEY* key)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = NULL;
    const EVP_MD* md = EVP_sm3();

    if (ctx == NULL || EVP_DigestVerifyInit(ctx, &pctx, md, NULL, key) <= 0) {
        puts("EVP_DigestVerifyInit failed ;\r");
        EVP_MD_CTX_free(ctx);
        return false;
    }
#ifdef CERTCHECK_SM2_ID
    // Built to check with a given identifier (real SM2 CAs sign with one);
    // only SM2 keys take it.
    if (isSm2Key(key) && setSm2Id(pctx) <= 0) {
        puts("EVP_PKEY_CTX_set1_id failed ;\r");
        EVP_MD_CTX_free(ctx);
        return false;
    }
#endif
    if (EVP_DigestVerifyUpdate(ctx, data, static_cast<size_t>(dataLen)) <= 0) {
        puts("EVP_DigestVerifyUpdate failed ;\r");
        EVP_MD_CTX_free(ctx);
        return false;
    }
    int result = EVP_DigestVerifyFinal(ctx, sig, static_cast<size_t>(sigLen));
    if (result != 1) {
        printf("EVP_DigestVerifyFinal failed %lu;\n", ERR_get_error());
        fflush(stdout);
        ERR_print_errors_fp(stderr);
    }
    EVP_MD_CTX_free(ctx);
    return result == 1;
}

int main(int argc, char** argv)
{
    // Arguments are answered before anything is read.
    if (argc > 1) {
        return answerArguments(argc, argv);
    }
    unsigned char* sigValue = NULL;
    int sigValueLen = 0;
    unsigned char* tbsData = NULL;
    int tbsDataLen = 0;
    EVP_PKEY* key = NULL;

    getSignatureValueFromPEM(CERTCHECK_CERT_PATH, &sigValue, &sigValueLen);
    getSignatureDataFromPEM(CERTCHECK_CERT_PATH, &tbsData, &tbsDataLen);
#if CERTCHECK_ISSUER_KEY_FROM_CERT
    key = getPublicKeyFromCertPem(CERTCHECK_ISSUER_KEY_PATH);
#else
    key = getPublicKeyFromfile(CERTCHECK_ISSUER_KEY_PATH);
#endif
    if (key == NULL) {
        printf("get public key from cert(pem) failed. ");
        explainUnreadableIssuerKey(tbsData != NULL);
        OPENSSL_free(sigValue);
        OPENSSL_free(tbsData);
        return checkStandardOutput(-1);
    }

    bool verified = doSM2Sign(tbsData, tbsDataLen, sigValue, sigValueLen, key);
    printf("ret = %d\r\n", verified ? 1 : 0);
    if (!verified) {
        explainFailure(key, sigValue, sigValueLen, tbsData, tbsDataLen);
    } else {
        explainVerified(key, sigValue, sigValueLen, tbsData, tbsDataLen);
    }

    OPENSSL_free(sigValue);
    OPENSSL_free(tbsData);
    EVP_PKEY_free(key);
    // A verdict that did not reach standard output is no verdict.
    return checkStandardOutput(0);
}
