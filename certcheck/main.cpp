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
#include "common/input.h"
#include "common/owned.h"
#include "common/series.h"
#include "explain.h"
#include "steps.h"

using sm2tools::InputFile;
using sm2tools::OwnedBio;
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

// The first certificate of the bytes read, parsed as PEM_read_X509 parses
// a file; null when there is none. Bytes that could not be read parse as an
// empty file: the library queues what it queued for a directory.
OwnedX509 parseCertificate(const InputFile& file)
{
    static const char kNothing[] = "";
    const void* bytes = file.bytes != nullptr ? static_cast<const void*>(file.bytes.get()) : kNothing;
    OwnedBio bio(BIO_new_mem_buf(bytes, file.bytes != nullptr ? static_cast<int>(file.size) : 0));
    return OwnedX509(bio != nullptr ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// The certificate readers' error line for a file that did not open or whose
// certificate did not parse; false after it.
bool certificateRead(const InputFile& file, const X509* cert)
{
    if (!file.opened()) {
        fflush(stdout);
        fprintf(stderr, "Error opening file: %s\n", file.path);
        return false;
    }
    if (cert == nullptr) {
        printError("Error reading certificate from PEM file\n");
        return false;
    }
    return true;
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

}  // namespace

// The steps main takes, in its order. The certificate file is read once and
// parsed once; both certificate steps take what they need from that parse.

// Copies the certificate's signature value (the BIT STRING's content octets)
// into a new buffer for the caller and dumps it.
void getSignatureValueFromPEM(const InputFile& file, X509* cert, unsigned char** sig, int* sigLen)
{
    if (!certificateRead(file, cert)) {
        return;
    }
    const ASN1_BIT_STRING* bits = nullptr;
    X509_get0_signature(&bits, nullptr, cert);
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

// Copies the certificate's to-be-signed part, freshly DER-encoded, into a new
// buffer for the caller and dumps it.
void getSignatureDataFromPEM(const InputFile& file, X509* cert, unsigned char** data, int* dataLen)
{
    if (file.opened() && cert == nullptr) {
        // Each step queues the library's errors for a certificate that does
        // not parse, as when each read the file itself: the error queue
        // printed after the check holds them twice. The bytes are in memory;
        // this path alone parses them again.
        static_cast<void>(parseCertificate(file));
    }
    if (!certificateRead(file, cert)) {
        return;
    }
    unsigned char* encoded = nullptr;
    int len = i2d_re_X509_tbs(cert, &encoded);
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

// Reads a PEM public key (SubjectPublicKeyInfo) from the file's bytes and
// dumps it; null, without a line, when the file did not open.
EVP_PKEY* getPublicKeyFromfile(const InputFile& file)
{
    if (!file.opened()) {
        return nullptr;
    }
    OwnedBio bio(file.bytes != nullptr ? BIO_new_mem_buf(file.bytes.get(), static_cast<int>(file.size)) : nullptr);
    OwnedPkey key(bio != nullptr ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    return dumpedOrFreed(std::move(key));
}

// Reads the subject public key of the first PEM certificate of the file's
// bytes and dumps it. The certificate goes to *issuerCert where one is
// given, else it is freed at once.
EVP_PKEY* getPublicKeyFromCertPem(const InputFile& file, OwnedX509* issuerCert)
{
    OwnedX509 cert = file.opened() ? parseCertificate(file) : nullptr;
    if (cert == nullptr) {
        return nullptr;
    }
    OwnedPkey key(X509_get_pubkey(cert.get()));
    if (issuerCert != nullptr) {
        *issuerCert = std::move(cert);
    }
    cert.reset();
    return dumpedOrFreed(std::move(key));
}

// Verifies sig over data under key with SM3 and the SM2 identifier (null:
// none set, the library's default); despite the name it only verifies.
bool doSM2Sign(const unsigned char* data, int dataLen, const unsigned char* sig, int sigLen, EVP_PKEY* key,
               const char* sm2Id, size_t sm2IdLen)
{
    OwnedMdCtx ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    const EVP_MD* md = EVP_sm3();

    if (ctx == nullptr || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) <= 0) {
        puts("EVP_DigestVerifyInit failed ;\r");
        return false;
    }
    // Real SM2 CAs sign with an identifier; only SM2 keys take it.
    if (sm2Id != nullptr && !sm2tools::setSm2IdAfterInit(pctx, key, sm2Id, sm2IdLen)) {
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
    // The command line is answered before anything is read.
    Settings settings;
    int status = readCommandLine(argc, argv, &settings);
    if (status != sm2tools::kRunGoesOn) {
        return status;
    }
    // With --exit-code the status tells the verdict; without, as always.
    const int notVerified = settings.exitCode ? 1 : 0;
    // The readers hand over raw buffers; main owns them from here on.
    unsigned char* sigValueOut = nullptr;
    int sigValueLen = 0;
    unsigned char* tbsDataOut = nullptr;
    int tbsDataLen = 0;

    const InputFile certFile = sm2tools::readInputFile(settings.certPath);
    OwnedX509 cert = certFile.opened() ? parseCertificate(certFile) : nullptr;
    getSignatureValueFromPEM(certFile, cert.get(), &sigValueOut, &sigValueLen);
    OwnedOpenSslBytes sigValue(sigValueOut);
    // Before the next step re-encodes the to-be-signed part, which drops the
    // encoding the certificate came with.
    Explanation explanation;
    if (settings.explain) {
        explanation = keepForExplaining(settings, certFile, cert.get());
    }
    getSignatureDataFromPEM(certFile, cert.get(), &tbsDataOut, &tbsDataLen);
    OwnedOpenSslBytes tbsData(tbsDataOut);
    // The notes look at its names and extensions; unexplained, it goes now.
    if (settings.explain) {
        explanation.checked = std::move(cert);
    }
    cert.reset();

    const InputFile issuerFile = sm2tools::readInputFile(settings.issuerPath);
    explanation.issuer = &issuerFile;
    OwnedPkey key(settings.keyFromCert
                      ? getPublicKeyFromCertPem(issuerFile, settings.explain ? &explanation.issuerCert : nullptr)
                      : getPublicKeyFromfile(issuerFile));
    if (key == nullptr) {
        printf("get public key from cert(pem) failed. ");
        if (settings.explain) {
            explainUnreadableIssuerKey(explanation, tbsData != nullptr);
        }
        return checkStandardOutput(settings.exitCode ? 1 : -1);
    }

    bool verified =
        doSM2Sign(tbsData.get(), tbsDataLen, sigValue.get(), sigValueLen, key.get(), settings.sm2Id, settings.sm2IdLen);
    printf("ret = %d\r\n", verified ? 1 : 0);
    if (settings.explain && !verified) {
        explainFailure(explanation, key.get(), sigValue.get(), sigValueLen, tbsData.get(), tbsDataLen);
    } else if (settings.explain) {
        explainVerified(explanation, key.get(), tbsData.get(), tbsDataLen);
    }
    // A verdict that did not reach standard output is no verdict.
    return checkStandardOutput(verified ? 0 : notVerified);
}
