// Keys, certificates and signatures made fresh with libcrypto, and the bytes
// the programs are expected to print for them, taken from the library itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "harness.h"

namespace fixtures {

// The campaigns' random numbers: splitmix64, small, fully specified, the same
// on every platform, so a seed names the same inputs everywhere.
class Rng {
  public:
    explicit Rng(uint64_t seed) : state_(seed)
    {
    }
    uint64_t next()
    {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    size_t below(size_t n)
    {
        return n == 0 ? 0 : static_cast<size_t>(next() % n);
    }
    std::string bytes(size_t n)
    {
        std::string s(n, '\0');
        for (char& c : s) {
            c = static_cast<char>(next() & 0xFF);
        }
        return s;
    }

  private:
    uint64_t state_;
};

// The number an environment variable holds, or fallback where it is unset or empty.
uint64_t envNumber(const char* name, uint64_t fallback);

struct PkeyFree {
    void operator()(EVP_PKEY* p) const
    {
        EVP_PKEY_free(p);
    }
};
struct X509Free {
    void operator()(X509* p) const
    {
        X509_free(p);
    }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// What the library decides differently by series.
struct Series {
    const char* name;
    unsigned long from;            // the series' first version number (OpenSSL_version_num)
    int sm2KeyId;                  // EVP_PKEY_id of a key on the SM2 curve read from PEM
    bool sm3WithEcKeys;            // a digest-verify with SM3 can be set up for EC keys
    bool sm3WithRsaKeys;           // ... and for RSA keys
    const char* defaultSm2Id;      // the SM2 identifier used when none is set; null: none, one must be set
    bool allocationFailureQueued;  // a failed OPENSSL_malloc queues an error
    bool measured;                 // the library is of this very series
};
// Whether the library copies an SM2 verify context, set up with the
// identifier id and fed data, so that the copy verifies as the original does
// (EVP_MD_CTX_copy_ex). Measured: 4.0.3 fails to copy one with the empty
// identifier; 3.0, 3.5 and 3.6 copy it.
bool verifyContextCopies(const char* id);
// The row the linked library's expectations follow.
const Series& librarySeries();
// Whether a failed allocation may leave a run hanging: where a failed
// allocation queues an error, one inside the library's own initialisation
// initialises it again from within and deadlocks (measured on 3.5, 3.6 and 4.0,
// none on 3.0).
bool failedAllocationMayHang();
// A crash inside the library under a failed allocation that a series is
// known for: the function and its caller, as harness::placeCrash names them
// (a function the shared library exports no symbol for is "an unexported
// function": its address is one build's, and a point release moves it).
struct SeriesCrashSite {
    const char* series;  // the row of kSeries
    const char* probe;   // the probe's steps that show it (CRASH_PROBE: verify, certificate, keygen)
    const char* function;
    const char* caller;
    // The point release (OpenSSL_version_num) the probe was measured to
    // crash there on: there it must. On the series' other releases the site
    // is still the library's, but the probe need not show it (a fix, or
    // another build's addresses).
    unsigned long shownOn;
};
// Those of the linked library's series.
std::vector<SeriesCrashSite> seriesCrashSiteRows();
// Whether the linked library is the point release the probe must show the site on.
bool shownOnThisRelease(const SeriesCrashSite& site);
// The sites of seriesCrashSiteRows(), as the sweeps take them.
std::vector<harness::LibraryCrashSite> seriesCrashSites();
// As the sweeps take it: whether a run may hang, and the crash sites above,
// the only crashes a sweep allows (placed from the run's crash report).
harness::LibraryFaults libraryFaults();
// One line: the library's version, the row applied and whether it was measured.
std::string seriesReport();
// Whether a signature made with identifier signedWith verifies when checked
// with checkedWith (null: the library's default).
bool expectedToVerify(const char* signedWith, const char* checkedWith = nullptr);

Pkey makeSm2Key();
Pkey makeP256Key();
Pkey makeRsaKey();
Pkey makeP521Key();
Pkey makeRsaPssKey();  // 2048 bits
Pkey makeDsaKey();     // 1024 bits, quick to make
// A key of a type made without parameters, such as EVP_PKEY_X25519 or EVP_PKEY_ED25519.
Pkey makeKeyOfType(int type);

enum class KeyKind { Sm2, OtherEc, Rsa };
KeyKind keyKind(EVP_PKEY* key);
int curveOf(EVP_PKEY* key);  // NID of an EC key's curve, NID_undef for none
bool samePublicKey(EVP_PKEY* a, EVP_PKEY* b);

std::string publicKeyPem(EVP_PKEY* key);
std::string publicKeyDer(EVP_PKEY* key);  // i2d_PUBKEY
std::string privateKeyPem(EVP_PKEY* key);
std::string privateKeyDer(EVP_PKEY* key);  // i2d_PrivateKey

// EVP_PKEY_id that the programs print for the key in this PEM public key, as
// the library's series decides it.
int keyIdFromPem(const std::string& pem);
Pkey publicKeyFromPem(const std::string& pem);

// Signs data with SM3 under key (SM2 or ECDSA, as the key's type says); with
// id non-null the SM2 distinguishing identifier is set, else the library's
// default applies (1.1.1, which has none, gets the empty one).
std::string signSm3(EVP_PKEY* key, const std::string& data, const char* id = nullptr);
// An SM2-with-SM3 signature (as signSm3) whose last octet has its lowest bit
// clear: a BIT STRING with one unused bit keeps all of it, as the library
// reads it (the parser clears the unused bits).
std::string signedEven(EVP_PKEY* key, const std::string& data, const char* id);
// The library's answer for the same check, and the error codes it queued.
struct Verdict {
    int result = 0;
    std::vector<unsigned long> errors;
};
Verdict verifySm3(EVP_PKEY* key, const std::string& data, const std::string& sig, const char* id = nullptr);

// A certificate for subjectKey, issued under issuerKey with SM2-with-SM3 (or
// ECDSA-with-SM3 for an EC key); id as for signSm3.
Cert makeCert(EVP_PKEY* subjectKey, EVP_PKEY* issuerKey, const std::string& commonName, const char* id = nullptr);
// The same issued with another digest, as X509_sign does it: ECDSA-with-SHA256
// for a P-256 issuer key and EVP_sha256(), sha256WithRSAEncryption for RSA.
Cert makeCertWithDigest(EVP_PKEY* subjectKey, EVP_PKEY* issuerKey, const std::string& commonName, const EVP_MD* md);
// A certificate of a chain: names as "C=CN,O=...,CN=..." (most significant
// first), the extensions (NID and X509V3 configuration value) in order,
// signed with SM2-with-SM3 and id as for signSm3.
struct Extension {
    int nid;
    const char* value;
};
// issuerCert, where given, is the one an authority key identifier is taken from.
Cert makeChainCert(EVP_PKEY* subjectKey, const std::string& subjectName, EVP_PKEY* issuerKey,
                   const std::string& issuerName, const std::vector<Extension>& extensions, const char* id,
                   X509* issuerCert = nullptr);
std::string certPem(X509* cert);
Cert certFromPem(const std::string& pem);
std::string certDer(X509* cert);             // i2d_X509
std::string certSignatureValue(X509* cert);  // BIT STRING contents
std::string certTbs(X509* cert);             // i2d_re_X509_tbs
// Replaces the signature value, keeping the to-be-signed part.
void setCertSignatureValue(X509* cert, const std::string& value);
// Replaces the algorithm the certificate names for its signature (the outer
// one, outside the signed part), keeping the signature.
void setCertSignatureAlgorithm(X509* cert, int nid);
// A certificate taken apart at the DER level: the to-be-signed part and the
// signature algorithm (whole TLVs, as they stand) and the signature value.
struct CertParts {
    std::string tbs;
    std::string sigAlg;
    std::string sigValue;  // the BIT STRING's contents after its unused-bits octet
};
CertParts certParts(X509* cert);
// The certificate, in PEM, put together from its parts as they are.
std::string assembleCertPem(const CertParts& parts);
// A DER TLV: the tag, the length in its shortest form, the content.
std::string derTlv(unsigned char tag, const std::string& content);
// The to-be-signed part with its serial number's length in the long form
// ("02 01 07" as "02 81 01 07"), the part's own length grown to fit: BER, not DER.
std::string tbsWithLongFormSerialLength(const std::string& tbs);
// The to-be-signed part with its signature field naming the algorithm nid.
std::string tbsWithSignatureAlgorithm(const std::string& tbs, int nid);
// An AlgorithmIdentifier TLV for nid, without parameters.
std::string algorithmTlv(int nid);

// A DER ECDSA/SM2 signature as r and s side by side, each of `half` bytes.
std::string rawSignature(const std::string& der, size_t half);

// r and s side by side, halves of equal size, back to DER, as the library
// encodes an ECDSA_SIG.
std::string derFromRawSignature(const std::string& raw);
// A signature as signSm3 makes it, signed again until its DER takes exactly
// `size` bytes (r and s each take 32 or 33 in it), so that a hint's sizes are fixed.
std::string signSm3OfSize(EVP_PKEY* key, const std::string& data, const char* id, size_t size);
// A strict DER reading of a SEQUENCE of two INTEGERs and nothing after it
// (shortest lengths and INTEGERs): der false when the bytes are not that;
// else the INTEGERs' contents and their signs (-1, 0, 1).
struct SignatureIntegers {
    bool der = false;
    std::string r, s;
    int rSign = 0, sSign = 0;
};
SignatureIntegers readDerSignature(const std::string& bytes);

// Bytes with no period a misplaced or repeated chunk could hide behind.
std::string patternData(size_t size);

// The certificate in PEM with its key's algorithm, id-ecPublicKey, changed
// to an arc no library knows: it still parses, but yields no key.
std::string certPemWithUnknownKeyAlgorithm(X509* cert);

// "%02X " per byte and a line feed: the programs' dump line.
std::string hexDump(const std::string& bytes);

// Errors the library queues when an OPENSSL_malloc fails; the queue is left empty.
std::vector<unsigned long> failedAllocationErrors();

// Errors the library queues when it reads a PEM certificate from this text
// (as the readers do), oldest first; the queue is left empty.
std::vector<unsigned long> pemCertReadErrors(const std::string& text);

// One line of ERR_print_errors_fp holds ":error:%08lX:"; true when the
// lines are exactly one per code, in order.
bool errorLinesMatch(const std::string& text, const std::vector<unsigned long>& codes);

// The text with each such line's thread identifier (what comes before
// ":error:", different in every run) left out, to compare two runs.
std::string withoutThreadIds(const std::string& text);

}  // namespace fixtures
