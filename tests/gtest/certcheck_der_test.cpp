// certcheck's explain builds on certificates taken apart at the DER level:
// the to-be-signed part's own length in every form the library's parser
// takes, the signature BIT STRING's unused-bits octet, algorithm fields that
// differ, an issuer key that is not SM2, and parts the library keeps as read
// that are not DER, signed as the library re-encodes them or in strict DER
// (as strictTree writes it). Each row holds the exact standard error expected after the
// build without hints; each cause it names is confirmed here with the
// library's own X509_verify, a digest-verify with SM3 and the identifier, or
// the strict DER reading below.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "explain_cases.h"
#include "fixtures.h"
#include "harness.h"
#include "test_config.h"

namespace {

// --- A DER tree to rewrite. --------------------------------------------------

// How a length is written.
enum class Length { Der, LongByOne, FiveOctets, Indefinite };

struct Node {
    unsigned char tag = 0;
    std::string content;  // a primitive's
    std::vector<Node> kids;
    Length length = Length::Der;
};

bool isConstructed(unsigned char tag)
{
    return (tag & 0x20) != 0;
}

// Reads DER as the library writes it: one-octet tags, definite lengths.
Node readNode(const std::string& der, size_t* at)
{
    Node n;
    n.tag = static_cast<unsigned char>(der.at(*at));
    size_t len = static_cast<unsigned char>(der.at(*at + 1));
    *at += 2;
    if (len > 0x80) {
        size_t octets = len - 0x80;
        len = 0;
        for (size_t i = 0; i < octets; ++i) {
            len = (len << 8) | static_cast<unsigned char>(der.at(*at + i));
        }
        *at += octets;
    }
    const size_t end = *at + len;
    if (isConstructed(n.tag)) {
        while (*at < end) {
            n.kids.push_back(readNode(der, at));
        }
    } else {
        n.content = der.substr(*at, len);
        *at = end;
    }
    return n;
}

Node readDer(const std::string& der)
{
    size_t at = 0;
    Node n = readNode(der, &at);
    EXPECT_EQ(at, der.size());
    return n;
}

std::string lengthOctets(size_t len, Length form)
{
    std::string minimal;
    for (size_t l = len; l > 0; l >>= 8) {
        minimal.insert(minimal.begin(), static_cast<char>(l & 0xFF));
    }
    switch (form) {
    case Length::Der:
        break;
    case Length::LongByOne:
        // One octet more than needed: a leading zero octet, or the long form for a short length.
        return std::string(1, static_cast<char>(0x81 + minimal.size())) + std::string(1, '\0') + minimal;
    case Length::FiveOctets:
        EXPECT_LE(minimal.size(), 5u);
        return "\x85" + std::string(5 - minimal.size(), '\0') + minimal;
    case Length::Indefinite:
        return "\x80";
    }
    if (len < 0x80) {
        return std::string(1, static_cast<char>(len));
    }
    return std::string(1, static_cast<char>(0x80 + minimal.size())) + minimal;
}

std::string write(const Node& n)
{
    std::string content = n.content;
    for (const Node& k : n.kids) {
        content += write(k);
    }
    const std::string tag(1, static_cast<char>(n.tag));
    if (n.length == Length::Indefinite) {
        return tag + "\x80" + content + std::string(2, '\0');
    }
    return tag + lengthOctets(content.size(), n.length) + content;
}

// The fields of a to-be-signed part with its version present.
enum Field { kVersion, kSerial, kSignature, kIssuer, kValidity, kSubject, kKey, kExtensions };

// --- A strict DER reading of the test's own. ----------------------------------

// What the reading found first, and where.
struct Break {
    size_t at = std::string::npos;
    std::string kind;
};

// Reads the element at *at of `s` (up to `end`) as strict DER, with the two
// DEFAULT values of a certificate; false at the first break, noted in *b.
// `field` is the element's place: "tbs", "extension", or "".
bool strictElement(const std::string& s, size_t* at, size_t end, const std::string& field, Break* b)
{
    const size_t start = *at;
    auto fail = [&](size_t where, const char* kind) {
        b->at = where;
        b->kind = kind;
        return false;
    };
    if (end - start < 2) {
        return fail(start, "short");
    }
    const unsigned char tag = static_cast<unsigned char>(s[start]);
    const unsigned char first = static_cast<unsigned char>(s[start + 1]);
    size_t len = first;
    size_t header = 2;
    if (first == 0x80) {
        return fail(start + 1, "indefinite length");
    }
    if (first > 0x80) {
        const size_t octets = first & 0x7F;
        if (static_cast<unsigned char>(s[start + 2]) == 0 || octets > 8) {
            return fail(start + 1, "length not in its shortest form");
        }
        len = 0;
        for (size_t i = 0; i < octets; ++i) {
            len = len * 256 + static_cast<unsigned char>(s[start + 2 + i]);
        }
        if (len < 0x80) {
            return fail(start + 1, "length not in its shortest form");
        }
        header += octets;
    }
    const size_t contentAt = start + header;
    if (len > end - contentAt) {
        return fail(start, "short");
    }
    *at = contentAt + len;
    const std::string content = s.substr(contentAt, len);
    if (tag == 0x01) {
        if (len != 1 || (content[0] != '\0' && content[0] != '\xFF')) {
            return fail(contentAt, "BOOLEAN not 00 or FF");
        }
        return true;
    }
    if (tag == 0x02 && len > 1) {
        const unsigned char c0 = static_cast<unsigned char>(content[0]);
        const unsigned char c1 = static_cast<unsigned char>(content[1]);
        if ((c0 == 0x00 && c1 < 0x80) || (c0 == 0xFF && c1 >= 0x80)) {
            return fail(contentAt, "INTEGER not minimal");
        }
    }
    if (!isConstructed(tag)) {
        return true;
    }
    size_t in = contentAt;
    std::string previous;
    for (int index = 0; in < *at; ++index) {
        const size_t kidAt = in;
        std::string kidField;
        if (field == "tbs" && static_cast<unsigned char>(s[in]) == 0xA3) {
            kidField = "extensions";
        } else if (field == "extensions") {
            kidField = "extension list";
        } else if (field == "extension list") {
            kidField = "extension";
        }
        if (!strictElement(s, &in, *at, kidField, b)) {
            return false;
        }
        const std::string kid = s.substr(kidAt, in - kidAt);
        if (field == "tbs" && index == 0 && kid == std::string("\xA0\x03\x02\x01\x00", 5)) {
            return fail(kidAt, "explicit version v1");
        }
        if (field == "extension" && index == 1 && kid == std::string("\x01\x01\x00", 3)) {
            return fail(kidAt, "explicit critical FALSE");
        }
        if (tag == 0x31 && index > 0) {
            std::string a = previous;
            std::string c = kid;
            a.resize(std::max(a.size(), c.size()), '\0');
            c.resize(a.size(), '\0');
            if (a > c) {
                return fail(kidAt, "SET out of order");
            }
        }
        previous = kid;
    }
    return true;
}

Break strictDerBreak(const std::string& tbs)
{
    Break b;
    size_t at = 0;
    if (strictElement(tbs, &at, tbs.size(), "tbs", &b) && at != tbs.size()) {
        b.at = at;
        b.kind = "trailing bytes";
    }
    return b;
}

// The tree as DER writes it: every length in its shortest form, an explicit
// version v1 and an extension's critical FALSE left out, the elements of a
// SET in the order of their encodings.
Node strictTree(Node n, bool tbs = true, int extensionDepth = -1)
{
    n.length = Length::Der;
    std::vector<Node> kids;
    for (size_t i = 0; i < n.kids.size(); ++i) {
        const Node& k = n.kids[i];
        if (tbs && i == 0 && k.tag == 0xA0 && k.kids.size() == 1 && k.kids[0].content == std::string(1, '\0')) {
            continue;
        }
        if (extensionDepth == 2 && i == 1 && k.tag == 0x01 && k.content == std::string(1, '\0')) {
            continue;
        }
        const int depth = tbs && k.tag == 0xA3 ? 0 : extensionDepth >= 0 ? extensionDepth + 1 : -1;
        kids.push_back(strictTree(k, false, depth));
    }
    if (n.tag == 0x31) {
        std::sort(kids.begin(), kids.end(), [](const Node& a, const Node& b) { return write(a) < write(b); });
    }
    n.kids = kids;
    return n;
}

// --- The library's checks. -----------------------------------------------------

std::string pemOf(const std::string& der)
{
    BIO* bio = BIO_new(BIO_s_mem());
    EXPECT_GT(PEM_write_bio(bio, "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(der.data()),
                            static_cast<long>(der.size())),
              0);
    char* text = nullptr;
    long len = BIO_get_mem_data(bio, &text);
    std::string out(text, static_cast<size_t>(len));
    BIO_free(bio);
    return out;
}

fixtures::Cert certOf(const std::string& der)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return fixtures::Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// X509_verify with the identifier, and the reason of the first error it queued ("" for none).
struct LibraryAnswer {
    int verified;
    std::string reason;
};

LibraryAnswer libraryCheck(const std::string& der, EVP_PKEY* key, const char* id)
{
    fixtures::Cert cert = certOf(der);
    EXPECT_TRUE(cert);
    if (!cert) {
        return {-1, ""};
    }
    ERR_clear_error();
    ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(octets, reinterpret_cast<const unsigned char*>(id), static_cast<int>(strlen(id)));
    X509_set0_distinguishing_id(cert.get(), octets);
    LibraryAnswer a = {X509_verify(cert.get(), key), ""};
    const char* reason = ERR_reason_error_string(ERR_peek_error());
    a.reason = reason != nullptr ? reason : "";
    ERR_clear_error();
    return a;
}

size_t firstDifference(const std::string& a, const std::string& b)
{
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) {
        ++i;
    }
    return i;
}

// --- The rows. -------------------------------------------------------------------

enum class Rewrite {
    IndefiniteTbsSignedAsItStands,
    FiveOctetTbsSignedAsItStands,
    LongTbsInnerFieldSignedAsItStands,
    LongTbsUnusedBitSignedAsItStands,
    UnusedBitDerSigned,
    IndefiniteTbsDerSigned,
    FiveOctetTbsDerSigned,
    P256KeyEcdsaOverSm3,
    IssuerNameLongLength,
    SubjectSetIndefinite,
    ExplicitVersionOne,
    ExplicitCriticalFalse,
    CriticalTrueNotFF,
    IssuerNameLongLengthStrictSigned,
    SubjectSetIndefiniteStrictSigned,
    ExplicitVersionOneStrictSigned,
    ExplicitCriticalFalseStrictSigned,
    IssuerNameLongLengthAlgorithmStrictSigned,
    IssuerNameLongLengthOtherKey,
    SubjectSetOutOfOrderStrictSigned,
};

// What a row expects, and what the test confirms of it.
struct Expect {
    bool verified;               // "ret = 1"
    std::string stderrAfter;     // standard error after the build's without hints
    long asReadSize;             // the part as it stands, where a line names it (else -1)
    long derSize;                // the part as the check verifies it
    long firstDifference;        // where the two first differ (-1: they do not)
    const char* libraryVerdict;  // "accepts" or "rejects"
    const char* libraryReason;   // the reason it gives ("" none)
    bool signedAsItStands;       // the signature verifies over the part as it stands
    long derBreak;               // where the verified part breaks DER (-1: it does not)
    const char* derBreakKind;
    long strictSize;  // the part in DER as the test writes it, where a line names it (else -1)
    // The identifiers with which the signature verifies over that DER (the
    // first ones), and then, after a null, those with which it does not.
    std::vector<const char*> strictIds;
};

// A row's text with the series' reason for a signature that does not verify.
std::string withVerifyReason(std::string text)
{
    const std::string mark = "{verify reason}";
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
        text.replace(at, mark.size(), explain::verifyFailureReason());
    }
    return text;
}

struct Row {
    const char* name;
    Rewrite rewrite;
    Expect expect;
};

const char kHintNotInDer[] = "hint: the certificate is signed over its to-be-signed part as it stands in the file (";
const char kNote[] =
    "note: the library's own certificate check (X509_verify, as openssl verify makes it) rejects this certificate, "
    "which this check verifies: ";

std::string bitString(const std::string& sig, unsigned char unused)
{
    return fixtures::derTlv(0x03, std::string(1, static_cast<char>(unused)) + sig);
}

// Measured on 3.0, and where the matrix runs them on 3.5, 3.6 and 4.0: the
// library's re-encoding keeps the issuer's and the subject's names, the
// explicit version and both BOOLEANs as they were read; its own check queues
// no reason where the two algorithm fields differ (it compares them before
// it verifies), "invalid bit string bits left" for an unused-bits octet that
// is not 0, "wrong public key type" for a P-256 key under SM2-with-SM3, and
// where the signature does not verify over the part as it stands the reason
// its series gives ("{verify reason}" in a row: explain::verifyFailureReason).
// Each of these the loop below checks before it runs the program, so a series
// that differs fails there, naming the row.
const Row kRows[] = {
    {"the part's length indefinite, signed as it stands",
     Rewrite::IndefiniteTbsSignedAsItStands,
     {false,
      std::string(kHintNotInDer) +
          "310 bytes), which is not in DER: it first differs from its DER encoding (310 bytes, the bytes this check "
          "verifies, as RFC 5280 asks) at byte 1 of that part; the library's own certificate check (X509_verify) "
          "accepts it "
          "with the SM2 identifier \"1234567812345678\": re-issue the certificate in DER.\n",
      310,
      310,
      1,
      "accepts",
      "",
      true,
      -1,
      "",
      -1,
      {}}},
    {"the part's length in five octets, signed as it stands",
     Rewrite::FiveOctetTbsSignedAsItStands,
     {false,
      std::string(kHintNotInDer) +
          "313 bytes), which is not in DER: it first differs from its DER encoding (310 bytes, the bytes this check "
          "verifies, as RFC 5280 asks) at byte 1 of that part; the library's own certificate check (X509_verify) "
          "accepts it "
          "with the SM2 identifier \"1234567812345678\": re-issue the certificate in DER.\n",
      313,
      310,
      1,
      "accepts",
      "",
      true,
      -1,
      "",
      -1,
      {}}},
    {"the part's length with a leading zero octet, its signature field ecdsa-with-SHA256, signed as it stands",
     Rewrite::LongTbsInnerFieldSignedAsItStands,
     {false,
      std::string(kHintNotInDer) +
          "311 bytes), which is not in DER: it first differs from its DER encoding (310 bytes, the bytes this check "
          "verifies, as RFC 5280 asks) at byte 1 of that part; the signature verifies over the bytes as they stand "
          "with the SM2 "
          "identifier \"1234567812345678\", and the library's own certificate check (X509_verify) with it rejects the "
          "certificate too: the signature field of its to-be-signed part is ecdsa-with-SHA256 "
          "(1.2.840.10045.4.3.2), not SM2-with-SM3 (1.2.156.10197.1.501); its signatureAlgorithm and the signature "
          "field of its to-be-signed part differ.\n",
      311,
      310,
      1,
      "rejects",
      "",
      true,
      -1,
      "",
      -1,
      {}}},
    {"the part's length with a leading zero octet, the unused-bits octet 1, signed as it stands",
     Rewrite::LongTbsUnusedBitSignedAsItStands,
     {false,
      std::string(kHintNotInDer) +
          "311 bytes), which is not in DER: it first differs from its DER encoding (310 bytes, the bytes this check "
          "verifies, as RFC 5280 asks) at byte 1 of that part; the signature verifies over the bytes as they stand "
          "with the SM2 "
          "identifier \"1234567812345678\", and the library's own certificate check (X509_verify) with it rejects the "
          "certificate too: the unused-bits octet of its signature BIT STRING is 1, not 0; the "
          "library gives the reason \"invalid bit string bits left\".\n",
      311,
      310,
      1,
      "rejects",
      "invalid bit string bits left",
      true,
      -1,
      "",
      -1,
      {}}},
    {"the unused-bits octet 1, the DER signed",
     Rewrite::UnusedBitDerSigned,
     {true,
      std::string(kNote) +
          "the unused-bits octet of its signature BIT STRING is 1, not 0; the library gives the reason \"invalid "
          "bit string bits left\".\n",
      -1,
      310,
      -1,
      "rejects",
      "invalid bit string bits left",
      true,
      -1,
      "",
      -1,
      {}}},
    {"the part's length indefinite, the DER signed",
     Rewrite::IndefiniteTbsDerSigned,
     {true,
      std::string(kNote) +
          "its to-be-signed part as it stands in the file (310 bytes) is not in DER and first differs "
          "from the DER encoding this check verifies (310 bytes) at byte 1, while the library verifies the bytes as "
          "they stand; the library gives the reason \"{verify reason}\".\n",
      310,
      310,
      1,
      "rejects",
      "{verify reason}",
      false,
      -1,
      "",
      -1,
      {}}},
    {"the part's length in five octets, the DER signed",
     Rewrite::FiveOctetTbsDerSigned,
     {true,
      std::string(kNote) +
          "its to-be-signed part as it stands in the file (313 bytes) is not in DER and first differs "
          "from the DER encoding this check verifies (310 bytes) at byte 1, while the library verifies the bytes as "
          "they stand; the library gives the reason \"{verify reason}\".\n",
      313,
      310,
      1,
      "rejects",
      "{verify reason}",
      false,
      -1,
      "",
      -1,
      {}}},
    {"a P-256 issuer key, SM2-with-SM3 in both fields, ECDSA over SM3",
     Rewrite::P256KeyEcdsaOverSm3,
     {true,
      std::string(kNote) + "the library gives the reason \"wrong public key type\".\n"
                           "note: the issuer key is EC prime256v1, not an SM2 key: the check that verified was not an "
                           "SM2 verification.\n",
      -1,
      310,
      -1,
      "rejects",
      "wrong public key type",
      true,
      -1,
      "",
      -1,
      {}}},
    {"the issuer name's length with a leading zero octet",
     Rewrite::IssuerNameLongLength,
     {true,
      "note: the to-be-signed part this check verifies (312 bytes, as the library re-encodes it) is not in DER: "
      "at byte 26 it holds the length 67 written as 82 00 43, which DER writes as 43.\n",
      -1,
      312,
      -1,
      "accepts",
      "",
      true,
      26,
      "length not in its shortest form",
      -1,
      {}}},
    {"a SET of the subject name of indefinite length",
     Rewrite::SubjectSetIndefinite,
     {true,
      "note: the to-be-signed part this check verifies (312 bytes, as the library re-encodes it) is not in DER: "
      "at byte 142 it holds an indefinite length (80), where DER has a definite one.\n",
      -1,
      312,
      -1,
      "accepts",
      "",
      true,
      142,
      "indefinite length",
      -1,
      {}}},
    {"an explicit version v1",
     Rewrite::ExplicitVersionOne,
     {true,
      "note: the to-be-signed part this check verifies (310 bytes, as the library re-encodes it) is not in DER: "
      "at byte 4 it holds an explicit version v1 (A0 03 02 01 00), which DER leaves out as the DEFAULT.\n",
      -1,
      310,
      -1,
      "accepts",
      "",
      true,
      4,
      "explicit version v1",
      -1,
      {}}},
    {"an explicit critical FALSE",
     Rewrite::ExplicitCriticalFalse,
     {true,
      "note: the to-be-signed part this check verifies (310 bytes, as the library re-encodes it) is not in DER: "
      "at byte 301 it holds an explicit critical FALSE (01 01 00), which DER leaves out as the DEFAULT.\n",
      -1,
      310,
      -1,
      "accepts",
      "",
      true,
      301,
      "explicit critical FALSE",
      -1,
      {}}},
    {"critical TRUE written 01",
     Rewrite::CriticalTrueNotFF,
     {true,
      "note: the to-be-signed part this check verifies (310 bytes, as the library re-encodes it) is not in DER: "
      "at byte 303 it holds a BOOLEAN of value 01, which DER writes FF.\n",
      -1,
      310,
      -1,
      "accepts",
      "",
      true,
      303,
      "BOOLEAN not 00 or FF",
      -1,
      {}}},
    {"the issuer name's length with a leading zero octet, strict DER signed",
     Rewrite::IssuerNameLongLengthStrictSigned,
     {false,
      "hint: the signature verifies over the DER encoding of the certificate's to-be-signed part (310 bytes) with the "
      "SM2 identifier \"1234567812345678\", not over the bytes this check verifies (312 bytes, as the library "
      "re-encodes that part, which at byte 26 holds the length 67 written as 82 00 43, which DER writes as 43): "
      "re-issue the certificate in DER.\n",
      -1,
      312,
      -1,
      "rejects",
      "{verify reason}",
      false,
      26,
      "length not in its shortest form",
      310,
      {explain::kGmId, nullptr}}},
    {"a SET of the subject name of indefinite length, strict DER signed",
     Rewrite::SubjectSetIndefiniteStrictSigned,
     {false,
      "hint: the signature verifies over the DER encoding of the certificate's to-be-signed part (310 bytes) with the "
      "SM2 identifier \"1234567812345678\", not over the bytes this check verifies (312 bytes, as the library "
      "re-encodes that part, which at byte 142 holds an indefinite length (80), where DER has a definite one): "
      "re-issue the certificate in DER.\n",
      -1,
      312,
      -1,
      "rejects",
      "{verify reason}",
      false,
      142,
      "indefinite length",
      310,
      {explain::kGmId, nullptr}}},
    {"an explicit version v1, strict DER signed",
     Rewrite::ExplicitVersionOneStrictSigned,
     {false,
      "hint: the signature verifies over the DER encoding of the certificate's to-be-signed part (305 bytes) with the "
      "SM2 identifier \"1234567812345678\", not over the bytes this check verifies (310 bytes, as the library "
      "re-encodes that part, which at byte 4 holds an explicit version v1 (A0 03 02 01 00), which DER leaves out as "
      "the DEFAULT): re-issue the certificate in DER.\n",
      -1,
      310,
      -1,
      "rejects",
      "{verify reason}",
      false,
      4,
      "explicit version v1",
      305,
      {explain::kGmId, nullptr}}},
    {"an explicit critical FALSE, strict DER signed",
     Rewrite::ExplicitCriticalFalseStrictSigned,
     {false,
      "hint: the signature verifies over the DER encoding of the certificate's to-be-signed part (307 bytes) with the "
      "SM2 identifier \"1234567812345678\", not over the bytes this check verifies (310 bytes, as the library "
      "re-encodes that part, which at byte 301 holds an explicit critical FALSE (01 01 00), which DER leaves out as "
      "the DEFAULT): re-issue the certificate in DER.\n",
      -1,
      310,
      -1,
      "rejects",
      "{verify reason}",
      false,
      301,
      "explicit critical FALSE",
      307,
      {explain::kGmId, nullptr}}},
    {"the issuer name's length with a leading zero octet, signatureAlgorithm ecdsa-with-SHA256, strict DER signed",
     Rewrite::IssuerNameLongLengthAlgorithmStrictSigned,
     {false,
      "hint: the certificate's signature algorithm is ecdsa-with-SHA256 (1.2.840.10045.4.3.2), not SM2-with-SM3 "
      "(1.2.156.10197.1.501), while its signature verifies as SM2-with-SM3 over the DER encoding of its to-be-signed "
      "part with the SM2 identifier \"1234567812345678\".\n"
      "hint: the signature verifies over the DER encoding of the certificate's to-be-signed part (310 bytes) with the "
      "SM2 identifier \"1234567812345678\", not over the bytes this check verifies (312 bytes, as the library "
      "re-encodes that part, which at byte 26 holds the length 67 written as 82 00 43, which DER writes as 43): "
      "re-issue the certificate in DER.\n",
      -1,
      312,
      -1,
      "rejects",
      "",
      false,
      26,
      "length not in its shortest form",
      310,
      {explain::kGmId, nullptr}}},
    {"the issuer name's length with a leading zero octet, strict DER signed by another key",
     Rewrite::IssuerNameLongLengthOtherKey,
     {false,
      "hint: none of the SM2 identifiers tried (\"\", \"1234567812345678\") makes the signature verify: the "
      "certificate was changed after it was signed, the issuer key is not the one it was signed with, or it was "
      "signed over bytes other than both the to-be-signed part this check verifies (312 bytes, as the library "
      "re-encodes it, which breaks DER at byte 26) and that part's DER encoding (310 bytes), unless it was signed "
      "with an SM2 identifier not tried: run with --id=ID to check with one.\n",
      -1,
      312,
      -1,
      "rejects",
      "{verify reason}",
      false,
      26,
      "length not in its shortest form",
      310,
      {nullptr, explain::kGmId, ""}}},
    {"two elements of a SET of the subject name out of order, strict DER signed",
     Rewrite::SubjectSetOutOfOrderStrictSigned,
     {false,
      "hint: the signature verifies over the DER encoding of the certificate's to-be-signed part (320 bytes) with the "
      "SM2 identifier \"1234567812345678\", not over the bytes this check verifies (320 bytes, as the library "
      "re-encodes that part, which at byte 159 holds an element of a SET after a greater one, where DER sorts them): "
      "re-issue the certificate in DER.\n",
      -1,
      320,
      -1,
      "rejects",
      "{verify reason}",
      false,
      159,
      "SET out of order",
      320,
      {explain::kGmId, nullptr}}},
};

// Where a series differs from the rows above, by measurement: 3.5, 3.6 and
// 4.0 re-encode an extension's explicit critical FALSE as DER does, leaving
// it out (measured on 3.5.9, 3.6.5 and 4.0.3), so the check verifies the DER
// the issuer signed, and the library's own check, over the bytes as they
// stand, refuses them.
struct SeriesRow {
    const char* row;
    const char* series;
    Expect expect;
};

Expect criticalFalseReEncoded(long strictSize, std::vector<const char*> strictIds)
{
    return {true,
            std::string(kNote) +
                "its to-be-signed part as it stands in the file (310 bytes) is not in DER and first differs from the "
                "DER encoding this check verifies (307 bytes) at byte 3, while the library verifies the bytes as they "
                "stand; the library gives the reason \"{verify reason}\".\n",
            310,
            307,
            3,
            "rejects",
            "{verify reason}",
            false,
            -1,
            "",
            strictSize,
            std::move(strictIds)};
}

const Expect* seriesExpect(const Row& row)
{
    static const SeriesRow kSeriesRows[] = {
        {"an explicit critical FALSE", "3.5", criticalFalseReEncoded(-1, {})},
        {"an explicit critical FALSE", "3.6", criticalFalseReEncoded(-1, {})},
        {"an explicit critical FALSE", "4.0", criticalFalseReEncoded(-1, {})},
        {"an explicit critical FALSE, strict DER signed", "3.5",
         criticalFalseReEncoded(307, {explain::kGmId, nullptr})},
        {"an explicit critical FALSE, strict DER signed", "3.6",
         criticalFalseReEncoded(307, {explain::kGmId, nullptr})},
        {"an explicit critical FALSE, strict DER signed", "4.0",
         criticalFalseReEncoded(307, {explain::kGmId, nullptr})},
    };
    for (const SeriesRow& r : kSeriesRows) {
        if (std::string(row.name) == r.row && fixtures::librarySeries().name == std::string(r.series)) {
            return &r.expect;
        }
    }
    return &row.expect;
}

// The certificate the rows start from: an SM2 CA's, with a critical extension.
struct Made {
    fixtures::Pkey ca;
    fixtures::Pkey server;
    fixtures::CertParts parts;
};

Made made()
{
    Made m;
    m.ca = fixtures::makeSm2Key();
    m.server = fixtures::makeSm2Key();
    fixtures::Cert cert = fixtures::makeChainCert(
        m.server.get(), "C=CN,O=Example,CN=" TEST_CERTCHECK_CERT_NAME, m.ca.get(),
        "C=CN,O=Sample Trust,CN=Sample SM2 Server CA",
        {{NID_basic_constraints, "critical,CA:FALSE"}, {NID_key_usage, "critical,digitalSignature"}}, explain::kGmId);
    m.parts = fixtures::certParts(cert.get());
    return m;
}

}  // namespace

TEST(CertcheckDer, LengthFormsBitsAndDer)
{
    const char* id = explain::kGmId;
    const explain::Builds builds = explain::buildsFor(true, explain::Checked::GmId);
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        Made m = made();
        Node tbs = readDer(m.parts.tbs);
        ASSERT_EQ(tbs.kids.size(), 8u);
        fixtures::Pkey p256;
        EVP_PKEY* issuerKey = m.ca.get();
        std::string asRead;  // the part as it stands in the file
        std::string sig;
        unsigned char unused = 0;
        std::string sigAlg = m.parts.sigAlg;
        // Signs the part as it stands, or the DER the library re-encodes it to.
        enum { kAsItStands, kReencoded, kStrict, kStrictOtherKey } signing = kAsItStands;
        switch (row.rewrite) {
        case Rewrite::IndefiniteTbsSignedAsItStands:
            tbs.length = Length::Indefinite;
            break;
        case Rewrite::FiveOctetTbsSignedAsItStands:
            tbs.length = Length::FiveOctets;
            break;
        case Rewrite::LongTbsInnerFieldSignedAsItStands:
            tbs.length = Length::LongByOne;
            tbs.kids[kSignature] = readDer(fixtures::algorithmTlv(NID_ecdsa_with_SHA256));
            break;
        case Rewrite::LongTbsUnusedBitSignedAsItStands:
            tbs.length = Length::LongByOne;
            unused = 1;
            break;
        case Rewrite::UnusedBitDerSigned:
            unused = 1;
            signing = kReencoded;
            break;
        case Rewrite::IndefiniteTbsDerSigned:
            tbs.length = Length::Indefinite;
            signing = kReencoded;
            break;
        case Rewrite::FiveOctetTbsDerSigned:
            tbs.length = Length::FiveOctets;
            signing = kReencoded;
            break;
        case Rewrite::P256KeyEcdsaOverSm3:
            if (!fixtures::librarySeries().sm3WithEcKeys) {
                // No digest-verify with SM3 can be set up for an EC key: the check never verifies.
                std::printf("left out on %s: SM3 with an EC key\n", OpenSSL_version(OPENSSL_VERSION));
                continue;
            }
            p256 = fixtures::makeP256Key();
            issuerKey = p256.get();
            signing = kReencoded;
            break;
        case Rewrite::IssuerNameLongLength:
            tbs.kids[kIssuer].length = Length::LongByOne;
            signing = kReencoded;
            break;
        case Rewrite::SubjectSetIndefinite:
            tbs.kids[kSubject].kids[1].length = Length::Indefinite;
            signing = kReencoded;
            break;
        case Rewrite::ExplicitVersionOne:
            tbs.kids[kVersion].kids[0].content = std::string(1, '\0');
            signing = kReencoded;
            break;
        case Rewrite::ExplicitCriticalFalse: {
            // The key usage extension: its critical TRUE made an explicit FALSE.
            Node& ext = tbs.kids[kExtensions].kids[0].kids[1];
            ASSERT_EQ(ext.kids[1].tag, 0x01);
            ext.kids[1].content = std::string(1, '\0');
            signing = kReencoded;
            break;
        }
        case Rewrite::IssuerNameLongLengthStrictSigned:
            tbs.kids[kIssuer].length = Length::LongByOne;
            signing = kStrict;
            break;
        case Rewrite::SubjectSetIndefiniteStrictSigned:
            tbs.kids[kSubject].kids[1].length = Length::Indefinite;
            signing = kStrict;
            break;
        case Rewrite::ExplicitVersionOneStrictSigned:
            tbs.kids[kVersion].kids[0].content = std::string(1, '\0');
            signing = kStrict;
            break;
        case Rewrite::ExplicitCriticalFalseStrictSigned:
            tbs.kids[kExtensions].kids[0].kids[1].kids[1].content = std::string(1, '\0');
            signing = kStrict;
            break;
        case Rewrite::IssuerNameLongLengthAlgorithmStrictSigned:
            tbs.kids[kIssuer].length = Length::LongByOne;
            sigAlg = fixtures::algorithmTlv(NID_ecdsa_with_SHA256);
            signing = kStrict;
            break;
        case Rewrite::IssuerNameLongLengthOtherKey:
            tbs.kids[kIssuer].length = Length::LongByOne;
            signing = kStrictOtherKey;
            break;
        case Rewrite::SubjectSetOutOfOrderStrictSigned:
            // OU=A after O=Example in one SET: its encoding is the shorter, so DER puts it first.
            tbs.kids[kSubject].kids[1].kids.push_back(
                readDer(fixtures::derTlv(0x30, fixtures::derTlv(0x06, "\x55\x04\x0B") + fixtures::derTlv(0x0C, "A"))));
            signing = kStrict;
            break;
        case Rewrite::CriticalTrueNotFF: {
            Node& ext = tbs.kids[kExtensions].kids[0].kids[1];
            ASSERT_EQ(ext.kids[1].tag, 0x01);
            ext.kids[1].content = std::string(1, '\x01');
            signing = kReencoded;
            break;
        }
        }
        asRead = write(tbs);
        // The DER encoding the check verifies: the library's re-encoding of the part as it stands.
        const std::string unsignedDer = fixtures::derTlv(0x30, asRead + sigAlg + bitString("", 0));
        fixtures::Cert parsed = certOf(unsignedDer);
        ASSERT_TRUE(parsed) << "the library's parser takes it";
        const std::string verified = fixtures::certTbs(parsed.get());
        // The same in DER, as this test writes it.
        const std::string strict = write(strictTree(tbs));
        const std::string toSign = signing == kAsItStands ? asRead : signing == kReencoded ? verified : strict;
        EVP_PKEY* signer = signing == kStrictOtherKey ? m.server.get() : issuerKey;
        sig = unused != 0 ? fixtures::signedEven(signer, toSign, id) : fixtures::signSm3(signer, toSign, id);
        const std::string der = fixtures::derTlv(0x30, asRead + sigAlg + bitString(sig, unused));
        Expect e = *seriesExpect(row);
        e.stderrAfter = withVerifyReason(e.stderrAfter);
        const std::string reason = withVerifyReason(e.libraryReason);
        e.libraryReason = reason.c_str();

        // What the lines say, confirmed.
        if (e.asReadSize >= 0) {
            EXPECT_EQ(static_cast<long>(asRead.size()), e.asReadSize);
        }
        EXPECT_EQ(static_cast<long>(verified.size()), e.derSize);
        const size_t diff = firstDifference(asRead, verified);
        if (e.firstDifference >= 0) {
            ASSERT_LT(diff, std::min(asRead.size(), verified.size()));
            EXPECT_EQ(static_cast<long>(diff), e.firstDifference);
        } else {
            EXPECT_EQ(asRead, verified) << "the part as it stands is the one verified";
        }
        const LibraryAnswer library = libraryCheck(der, issuerKey, id);
        EXPECT_EQ(library.verified == 1 ? "accepts" : "rejects", std::string(e.libraryVerdict));
        // The reason is the first error the library's check queues, as 3.0
        // words it; the later series are not measured here.
        EXPECT_EQ(library.reason, e.libraryReason);
        EXPECT_EQ(fixtures::verifySm3(issuerKey, asRead, sig, id).result == 1, e.signedAsItStands);
        EXPECT_EQ(fixtures::verifySm3(issuerKey, verified, sig, id).result == 1, e.verified);
        if (e.strictSize >= 0) {
            EXPECT_EQ(strictDerBreak(strict).at, std::string::npos) << strictDerBreak(strict).kind;
            EXPECT_EQ(static_cast<long>(strict.size()), e.strictSize);
            bool verifies = true;
            for (const char* with : e.strictIds) {
                if (with == nullptr) {
                    verifies = false;
                    continue;
                }
                SCOPED_TRACE(with);
                EXPECT_EQ(fixtures::verifySm3(issuerKey, strict, sig, with).result == 1, verifies);
                if (!verifies) {
                    EXPECT_NE(fixtures::verifySm3(issuerKey, verified, sig, with).result, 1);
                }
            }
        }
        const Break b = strictDerBreak(verified);
        if (e.derBreak >= 0) {
            EXPECT_EQ(static_cast<long>(b.at), e.derBreak) << b.kind;
            EXPECT_EQ(b.kind, e.derBreakKind);
        } else {
            EXPECT_EQ(b.at, std::string::npos) << b.kind;
        }

        harness::Scratch scratch;
        harness::writeFile(scratch.root() + "/" TEST_CERTCHECK_CERT_NAME, pemOf(der));
        harness::writeFile(scratch.runDir() + "/" TEST_CERTCHECK_KEY_PATH, fixtures::publicKeyPem(issuerKey));
        const harness::RunResult twin = harness::run(builds.twin, scratch.runDir());
        const std::string last = e.verified ? "ret = 1\r\n" : "ret = 0\r\n";
        ASSERT_GE(twin.out.size(), last.size());
        EXPECT_EQ(twin.out.substr(twin.out.size() - last.size()), last);
        explain::expectSameRunThenHints(builds, scratch.runDir(), e.stderrAfter);
    }
}
