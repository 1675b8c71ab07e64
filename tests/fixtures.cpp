/*
 * Builds SM2 and P-256 keys, SM3 signatures and small certificates with OpenSSL, and turns them
 * into PEM or DER strings and back, so that tests can make their inputs in memory. Keys and
 * certificates are handed around as Pkey and Cert, everything else as byte strings. An OpenSSL
 * call that fails is mostly recorded as a failed expectation and the function runs on, so a caller
 * may get an empty key or string. Signing, verifying and certificate making share one order: init,
 * identifier, then data. Functions that report library errors clear OpenSSL's error queue first
 * and drain it afterwards.
 */
#include "fixtures.h"

#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

namespace fixtures {

namespace {

// Takes over the BIO and frees it. The text is copied first, because data points into the BIO's
// own buffer.
std::string bioText(BIO* bio)
{
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(len));
    BIO_free(bio);
    return text;
}

// A null id leaves the library's default in place. It has to be called after the init, which
// supplies pctx, and before the data, since SM2 hashes the identifier ahead of the message.
void setSm2Id(EVP_PKEY_CTX* pctx, const char* id)
{
    if (id != nullptr) {
        EXPECT_EQ(EVP_PKEY_CTX_set1_id(pctx, id, strlen(id)), 1);
    }
}

}  // namespace

Pkey makeSm2Key()
{
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    EXPECT_TRUE(key);
    return key;
}

Pkey makeP256Key()
{
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    EXPECT_TRUE(key);
    return key;
}

std::string publicKeyPem(EVP_PKEY* key)
{
    BIO* bio = BIO_new(BIO_s_mem());
    EXPECT_EQ(PEM_write_bio_PUBKEY(bio, key), 1);
    return bioText(bio);
}

std::string publicKeyDer(EVP_PKEY* key)
{
    // With a null pointer passed in, i2d_PUBKEY allocates the buffer itself, which is why it is
    // released with OPENSSL_free after the copy.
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

Pkey publicKeyFromPem(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    Pkey key(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    EXPECT_TRUE(key);
    return key;
}

// Gives 0 for text that holds no public key, but publicKeyFromPem has by then recorded a failed
// expectation.
int keyIdFromPem(const std::string& pem)
{
    Pkey key = publicKeyFromPem(pem);
    return key ? EVP_PKEY_id(key.get()) : 0;
}

std::string signSm3(EVP_PKEY* key, const std::string& data, const char* id)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EXPECT_EQ(EVP_DigestSignInit(ctx, &pctx, EVP_sm3(), nullptr, key), 1);
    setSm2Id(pctx, id);
    size_t len = 0;
    // The first call, without a buffer, only asks for the largest size a signature can have.
    EXPECT_EQ(EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                             data.size()),
              1);
    std::string sig(len, '\0');
    EXPECT_EQ(EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(&sig[0]), &len,
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()),
              1);
    // A DER signature varies in length with its two integers, so the string is cut to what was
    // really written.
    sig.resize(len);
    EVP_MD_CTX_free(ctx);
    return sig;
}

// The result is kept as the library returns it: 1 for verified, 0 for not verified, negative for
// other errors. The errors are listed oldest first.
Verdict verifySm3(EVP_PKEY* key, const std::string& data, const std::string& sig, const char* id)
{
    Verdict verdict;
    ERR_clear_error();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EXPECT_EQ(EVP_DigestVerifyInit(ctx, &pctx, EVP_sm3(), nullptr, key), 1);
    setSm2Id(pctx, id);
    EXPECT_EQ(EVP_DigestVerifyUpdate(ctx, data.data(), data.size()), 1);
    verdict.result = EVP_DigestVerifyFinal(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
    for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
        verdict.errors.push_back(e);
    }
    EVP_MD_CTX_free(ctx);
    return verdict;
}

Cert makeCert(EVP_PKEY* subjectKey, EVP_PKEY* issuerKey, const std::string& commonName, const char* id)
{
    Cert cert(X509_new());
    // The field holds the version minus one, so 2 makes a v3 certificate.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0x1234);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    X509_NAME* issuer = X509_get_issuer_name(cert.get());
    X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Test SM2 CA"),
                               -1, -1, 0);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 365);
    EXPECT_EQ(X509_set_pubkey(cert.get(), subjectKey), 1);

    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EXPECT_EQ(EVP_DigestSignInit(ctx, &pctx, EVP_sm3(), nullptr, issuerKey), 1);
    setSm2Id(pctx, id);
    // Signing comes last because the signature covers the fields set above. The call returns the
    // signature's length, not 1, hence the comparison with 0.
    EXPECT_GT(X509_sign_ctx(cert.get(), ctx), 0);
    EVP_MD_CTX_free(ctx);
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
    // This encodes the to-be-signed part afresh from the fields instead of returning cached bytes.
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
    // The pointer leads into the certificate itself, so writing through it changes cert in place;
    // the bytes of value are copied.
    ASN1_BIT_STRING* writable = const_cast<ASN1_BIT_STRING*>(bits);
    ASSERT_EQ(ASN1_BIT_STRING_set(writable, reinterpret_cast<unsigned char*>(const_cast<char*>(value.data())),
                                  static_cast<int>(value.size())),
              1);
}

// The bytes 01 AB give "01 AB " and a line feed; an empty string gives the line feed alone. Each
// step writes three characters and a terminator, which fills buf exactly.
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

// For text that must not parse as a certificate; if it does parse, the expectation fails and the
// certificate is still freed.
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

// Line i must contain code i, so order and number both count: the code 0x1A is looked for as
// ":error:0000001A:".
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
    // getline also accepts a last line without its line feed, so that is checked here. Empty text
    // matches an empty list.
    return i == codes.size() && (text.empty() || text.back() == '\n');
}

}  // namespace fixtures
