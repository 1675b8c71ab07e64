// certcheck: tells whether a server certificate's SM2-with-SM3 signature
// verifies under an issuer public key. It takes the certificate apart by hand
// (signature value, re-encoded to-be-signed part), prints every input as hex
// and ends with "ret = 1" or "ret = 0".

#include <cstdio>
#include <cstring>
#include <utility>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "arguments.h"
#include "certcheck_config.h"
#include "common/owned.h"
#include "common/series.h"
#include "explain.h"
#include "steps.h"

using sm2tools::OwnedFile;
using sm2tools::OwnedMdCtx;
using sm2tools::OwnedOpenSslBytes;
using sm2tools::OwnedPkey;
using sm2tools::OwnedX509;

namespace {

// Prints every byte as "%02X " and ends the line with a single line feed.
void printHexDump(const unsigned char* buf, int len)
{
    for (int i = 0; i < len; ++i) {
        printf("%02X ", buf[i]);
    }
    putchar('\n');
}

// An error line goes after what standard output holds so far, so that a
// merged stream (2>&1 | less) reads in the order things happened.
void printError(const char* line)
{
    fflush(stdout);
    fputs(line, stderr);
}

// The first certificate of a PEM file, the file closed again at once; null
// after the reader's error line.
OwnedX509 readCertificate(const char* path)
{
    OwnedFile fp(fopen(path, "r"));
    if (fp == nullptr) {
        fflush(stdout);
        fprintf(stderr, "Error opening file: %s\n", path);
        return nullptr;
    }
    OwnedX509 cert(PEM_read_X509(fp.get(), nullptr, nullptr, nullptr));
    fp.reset();
    if (cert == nullptr) {
        printError("Error reading certificate from PEM file\n");
    }
    return cert;
}

// The first certificate of a PEM file as the key readers take it: no error line.
OwnedX509 readCertificateQuietly(const char* path)
{
    OwnedFile fp(fopen(path, "rb"));
    return OwnedX509(fp != nullptr ? PEM_read_X509(fp.get(), nullptr, nullptr, nullptr) : nullptr);
}

// Dumps the key's DER SubjectPublicKeyInfo under the key header; false (with
// the line for the step that failed) when it cannot be encoded.
bool dumpPublicKey(EVP_PKEY* key)
{
    int len = i2d_PUBKEY(key, nullptr);
    if (len <= 0) {
        printError("Error getting public key length\n");
        return false;
    }
    OwnedOpenSslBytes buf(static_cast<unsigned char*>(OPENSSL_malloc(len)));
    if (buf == nullptr) {
        printError("Error allocating memory for public key\n");
        return false;
    }
    unsigned char* p = buf.get();
    // A second encoding that comes out short would dump uninitialised bytes.
    if (i2d_PUBKEY(key, &p) != len) {
        printError("Error getting public key length\n");
        return false;
    }
    puts("public  key Data ================== \r");
    printHexDump(buf.get(), len);
    return true;
}

// Both key readers end here: the key (null included) dumped and handed to the
// caller, or freed when it cannot be dumped.
EVP_PKEY* dumpedOrFreed(OwnedPkey key)
{
    return dumpPublicKey(key.get()) ? key.release() : nullptr;
}

#ifdef CERTCHECK_SM2_ID
// Built to check with a given identifier (real SM2 CAs sign with one); only
// SM2 keys take it.
bool setSm2Id(EVP_PKEY_CTX* pctx, EVP_PKEY* key)
{
    return sm2tools::setSm2IdAfterInit(pctx, key, CERTCHECK_SM2_ID, sizeof(CERTCHECK_SM2_ID) - 1);
}
#else
bool setSm2Id(EVP_PKEY_CTX* /*pctx*/, EVP_PKEY* /*key*/)
{
    return true;
}
#endif

}  // namespace

// The steps main takes, in its order.

// Copies the first certificate's signature value (the BIT STRING's content
// octets) into a new buffer for the caller and dumps it.
void getSignatureValueFromPEM(const char* path, unsigned char** sig, int* sigLen)
{
    OwnedX509 cert = readCertificate(path);
    if (cert == nullptr) {
        return;
    }
    const ASN1_BIT_STRING* bits = nullptr;
    X509_get0_signature(&bits, nullptr, cert.get());
    int len = ASN1_STRING_length(bits);
    // The allocator returns null for 0 bytes; an empty value needs no buffer.
    unsigned char* buf = len > 0 ? static_cast<unsigned char*>(OPENSSL_malloc(len)) : nullptr;
    if (len > 0 && buf == nullptr) {
        printError("Error allocating memory for signature value\n");
        return;
    }
    if (len > 0) {
        memcpy(buf, ASN1_STRING_get0_data(bits), len);
    }
    *sig = buf;
    *sigLen = len;
    printf("Certificate Signature Value ================ \r\n ");
    printHexDump(buf, len);
}

// Copies the first certificate's to-be-signed part, freshly DER-encoded, into
// a new buffer for the caller and dumps it.
void getSignatureDataFromPEM(const char* path, unsigned char** data, int* dataLen)
{
    OwnedX509 cert = readCertificate(path);
    if (cert == nullptr) {
        return;
    }
    unsigned char* encoded = nullptr;
    int len = i2d_re_X509_tbs(cert.get(), &encoded);
    OwnedOpenSslBytes der(encoded);
    const bool wasEncoded = len > 0 && der != nullptr;
    unsigned char* buf = wasEncoded ? static_cast<unsigned char*>(OPENSSL_malloc(len)) : nullptr;
    if (!wasEncoded) {
        printError("Error reading tbs_data from certificate\n");
        return;
    }
    if (buf == nullptr) {
        printError("Error allocating memory for tbs_data\n");
        return;
    }
    memcpy(buf, der.get(), len);
    *data = buf;
    *dataLen = len;
    printf("Certificate Signature Data==============\r\n ");
    printHexDump(buf, len);
}

// Reads a PEM public key (SubjectPublicKeyInfo) and dumps it.
EVP_PKEY* getPublicKeyFromfile(const char* path)
{
    // Read-only: the key file is never written, and a read-only one must load.
    OwnedFile fp(fopen(path, "rb"));
    if (fp == nullptr) {
        return nullptr;
    }
    OwnedPkey key(PEM_read_PUBKEY(fp.get(), nullptr, nullptr, nullptr));
    fp.reset();
    return dumpedOrFreed(std::move(key));
}

// Reads the subject public key of the first PEM certificate and dumps it.
EVP_PKEY* getPublicKeyFromCertPem(const char* path)
{
    OwnedX509 cert = readCertificateQuietly(path);
    if (cert == nullptr) {
        return nullptr;
    }
    OwnedPkey key(X509_get_pubkey(cert.get()));
    cert.reset();
    return dumpedOrFreed(std::move(key));
}

// Verifies sig over data under key with SM3; despite the name it only verifies.
bool doSM2Sign(const unsigned char* data, int dataLen, const unsigned char* sig, int sigLen, EVP_PKEY* key)
{
    OwnedMdCtx ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    const EVP_MD* md = EVP_sm3();

    if (ctx == nullptr || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) <= 0) {
        puts("EVP_DigestVerifyInit failed ;\r");
        return false;
    }
    if (!setSm2Id(pctx, key)) {
        puts("EVP_PKEY_CTX_set1_id failed ;\r");
        return false;
    }
    if (EVP_DigestVerifyUpdate(ctx.get(), data, static_cast<size_t>(dataLen)) <= 0) {
        puts("EVP_DigestVerifyUpdate failed ;\r");
        return false;
    }
    int result = EVP_DigestVerifyFinal(ctx.get(), sig, static_cast<size_t>(sigLen));
    if (result != 1) {
        printf("EVP_DigestVerifyFinal failed %lu;\n", ERR_get_error());
        fflush(stdout);
        ERR_print_errors_fp(stderr);
    }
    return result == 1;
}

int main(int argc, char** argv)
{
    // Arguments are answered before anything is read.
    if (argc > 1) {
        return answerArguments(argc, argv);
    }
    // The readers hand over raw buffers; main owns them from here on.
    unsigned char* sigValueOut = nullptr;
    int sigValueLen = 0;
    unsigned char* tbsDataOut = nullptr;
    int tbsDataLen = 0;

    getSignatureValueFromPEM(CERTCHECK_CERT_PATH, &sigValueOut, &sigValueLen);
    OwnedOpenSslBytes sigValue(sigValueOut);
    getSignatureDataFromPEM(CERTCHECK_CERT_PATH, &tbsDataOut, &tbsDataLen);
    OwnedOpenSslBytes tbsData(tbsDataOut);
#if CERTCHECK_ISSUER_KEY_FROM_CERT
    OwnedPkey key(getPublicKeyFromCertPem(CERTCHECK_ISSUER_KEY_PATH));
#else
    OwnedPkey key(getPublicKeyFromfile(CERTCHECK_ISSUER_KEY_PATH));
#endif
    if (key == nullptr) {
        printf("get public key from cert(pem) failed. ");
        explainUnreadableIssuerKey(tbsData != nullptr);
        return checkStandardOutput(-1);
    }

    bool verified = doSM2Sign(tbsData.get(), tbsDataLen, sigValue.get(), sigValueLen, key.get());
    printf("ret = %d\r\n", verified ? 1 : 0);
    if (!verified) {
        explainFailure(key.get(), sigValue.get(), sigValueLen, tbsData.get(), tbsDataLen);
    } else {
        explainVerified(key.get(), sigValue.get(), sigValueLen, tbsData.get(), tbsDataLen);
    }
    // A verdict that did not reach standard output is no verdict.
    return checkStandardOutput(0);
}
