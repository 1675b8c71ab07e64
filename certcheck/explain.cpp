// certcheck's hints (--explain): after a check that did not verify, "hint: "
// lines on standard error name the causes that apply, in this order: another
// SM2 identifier, a key that is not SM2, another signature algorithm, a
// signature value that is not DER, an issuer certificate that is not the
// issuer's, a signature over the part as it stands or over the DER encoding
// of the part checked; failing all of these, that the signed bytes or the
// key differ.
// The work is done only then. After a check that verifies, "note: " lines
// say where the library's own check rejects the certificate, and where the
// part the check verified is not DER: byte comparisons and one reading of
// that part, with a second parse and check only where those show one of the
// library's causes, so that a clean run costs about what it costs without
// them. What sigverify's explain build says alike is in common/.

#include "explain.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/input.h"
#include "common/owned.h"
#include "common/series.h"
#include "common/sm2.h"
#include "common/unreadable.h"

using sm2tools::IdOutcome;
using sm2tools::IdTry;
using sm2tools::OwnedOctets;
using sm2tools::OwnedOpenSslBytes;
using sm2tools::OwnedX509;

namespace {

// Names as the library prints them, UTF-8 as it is: the names of SM2 CAs
// are often Chinese.
const unsigned long kNameFlags = XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB;

using OwnedEcGroup = std::unique_ptr<EC_GROUP, sm2tools::FreeWith<EC_GROUP, EC_GROUP_free>>;
using OwnedEcPoint = std::unique_ptr<EC_POINT, sm2tools::FreeWith<EC_POINT, EC_POINT_free>>;

// A check of the signature over data with the identifier: 1 it verifies, 0
// a plain "no", -1 no answer. Only a plain "no" says that the identifier does
// not verify: a try that could not be made, or in which the library itself
// failed (an allocation among them), says nothing.
int tryIdentifier(EVP_PKEY* key, const char* id, const unsigned char* sig, int sigLen, const unsigned char* data,
                  long dataLen)
{
    // What came before is not this try's.
    ERR_clear_error();
    sm2tools::VerifyContext v = sm2tools::verifyContext(key, id);
    EVP_MD_CTX* ctx = v.ctx.get();
    int verified = -1;
    if (ctx != nullptr && EVP_DigestVerifyUpdate(ctx, data, static_cast<size_t>(dataLen)) > 0) {
        // Finalised in place: the copy it otherwise makes answers 0, with
        // nothing queued, when its allocation fails, which reads as a "no".
        EVP_MD_CTX_set_flags(ctx, EVP_MD_CTX_FLAG_FINALISE);
        verified = EVP_DigestVerifyFinal(ctx, sig, static_cast<size_t>(sigLen));
    }
    if (verified == 1) {
        return 1;
    }
    return verified == 0 && !sm2tools::libraryFailed() ? 0 : -1;
}

// Checks again with each identifier and names one that verifies. Should the
// one this run checks with verify now, the check failed for another reason
// and no identifier is named; should a try not come to a plain answer, the
// outcome is inconclusive.
IdOutcome hintIdentifier(IdTry* tries, int n, EVP_PKEY* key, const unsigned char* sig, int sigLen,
                         const unsigned char* data, int dataLen)
{
    bool unsure = false;
    for (int i = 0; i < n; ++i) {
        int verified = tryIdentifier(key, tries[i].id, sig, sigLen, data, dataLen);
        tries[i].verifies = verified == 1;
        unsure = unsure || verified < 0;
    }
    return sm2tools::nameVerifyingId(tries, n, unsure, "CERTCHECK_SM2_ID");
}

// The to-be-signed part the check verified, and the tries made over it: a
// signature value that may be r and s side by side is checked over them too.
struct OverTbs {
    EVP_PKEY* key;
    const IdTry* tries;
    const unsigned char* data;
    int dataLen;
};

int verifiesOverTbs(void* arg, int i, const unsigned char* der, size_t derLen)
{
    const OverTbs* o = static_cast<const OverTbs*>(arg);
    return tryIdentifier(o->key, o->tries[i].id, der, static_cast<int>(derLen), o->data, o->dataLen);
}

void hintKey(EVP_PKEY* key)
{
    fputs("hint: the issuer key is ", stderr);
    sm2tools::printKeyType(key);
    fputs(", not an SM2 key: give the SM2 public key of the certificate's issuer.\n", stderr);
}

// Names an object: its short name and identifier, or the identifier alone.
void printObject(const ASN1_OBJECT* obj)
{
    char oid[128];
    OBJ_obj2txt(oid, sizeof oid, obj, 1);
    int nid = OBJ_obj2nid(obj);
    if (nid != NID_undef) {
        fprintf(stderr, "%s (%s)", OBJ_nid2sn(nid), oid);
    } else {
        fputs(oid, stderr);
    }
}

// Names an algorithm field: its short name and object identifier.
void printAlgorithm(const X509_ALGOR* alg)
{
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    printObject(obj);
}

bool isSm2WithSm3(const X509_ALGOR* alg)
{
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    return OBJ_obj2nid(obj) == NID_SM2_with_SM3;
}

// The first identifier tried that makes the signature verify; null: none.
const IdTry* verifyingTry(const IdTry* tries, int n)
{
    for (int i = 0; i < n; ++i) {
        if (tries[i].verifies) {
            return &tries[i];
        }
    }
    return nullptr;
}

// " with the SM2 identifier ..." as the tries name it.
void printWithIdentifier(const IdTry& t)
{
    if (t.id == nullptr) {
        fputs(" with the library's default identifier", stderr);
    } else {
        fprintf(stderr, " with the %sSM2 identifier \"%s\"", *t.id == '\0' ? "empty " : "", t.id);
    }
}

// verifying: the identifier that makes the signature verify as SM2-with-SM3,
// if one does, over the bytes `over` names ("": those checked); then that is
// all the field is said to differ from.
bool hintAlgorithm(X509* cert, const IdTry* verifying, const char* over)
{
    const X509_ALGOR* alg = nullptr;
    X509_get0_signature(nullptr, &alg, cert);
    if (isSm2WithSm3(alg)) {
        return false;
    }
    fputs("hint: the certificate's signature algorithm is ", stderr);
    printAlgorithm(alg);
    if (verifying != nullptr) {
        fprintf(stderr, ", not SM2-with-SM3 (1.2.156.10197.1.501), while its signature verifies as SM2-with-SM3%s",
                over);
        printWithIdentifier(*verifying);
        fputs(".\n", stderr);
        return true;
    }
    fputs(", not SM2-with-SM3 (1.2.156.10197.1.501): its issuer signed it with another algorithm; "
          "check it with a tool for that one.\n",
          stderr);
    return true;
}

// --- The to-be-signed part as it stands in the file. ------------------------

// How deep elements of indefinite length may nest, as deep as the library's
// parser takes them (ASN1_MAX_CONSTRUCTED_NEST).
const int kMostNesting = 30;

// A TLV as the library's parser reads it: BER, indefinite lengths included.
struct Tlv {
    long header = 0;    // identifier and length octets
    long lengthAt = 0;  // where the length octets start
    long content = 0;   // the content's size; for an indefinite length, up to its end-of-contents
    long size = 0;      // the whole TLV, an end-of-contents included
    bool indefinite = false;
};

// The size of the TLV at p (at most `left` bytes), in every form of length
// the library's parser takes: short, long (leading zero octets and all, the
// value at most what a long holds), indefinite (up to the end-of-contents
// that closes it, found by reading the elements inside, as deep as depth
// allows); 0 when it is not one.
long tlvSizeAt(const unsigned char* p, long left, int depth, Tlv* t)
{
    long i = 1;
    *t = Tlv();
    if (left < 2) {
        return 0;
    }
    if ((p[0] & 0x1F) == 0x1F) {
        // A tag number in the long form: base 128, high bit set on all but the last.
        long number = 0;
        while (i < left && (p[i] & 0x80) != 0) {
            number = (number << 7) | (p[i++] & 0x7F);
            if (number > (0x7FFFFFFFL >> 7)) {
                return 0;
            }
        }
        if (++i >= left) {
            return 0;
        }
    }
    t->lengthAt = i;
    const unsigned char first = p[i++];
    t->indefinite = first == 0x80;
    long len = first;
    if (first > 0x80) {
        int octets = first & 0x7F;
        if (left - i < octets) {
            return 0;
        }
        len = 0;
        for (int k = 0; k < octets; ++k) {
            if (len > (0x7FFFFFFFFFFFFFFFL >> 8)) {
                return 0;
            }
            len = (len << 8) | p[i + k];
        }
        i += octets;
    }
    t->header = i;
    if (t->indefinite) {
        // Constructed only; elements up to the end-of-contents (two zero octets).
        if ((p[0] & 0x20) == 0 || depth >= kMostNesting) {
            return 0;
        }
        long at = i;
        while (left - at >= 2 && (p[at] != 0 || p[at + 1] != 0)) {
            Tlv inner;
            long size = tlvSizeAt(p + at, left - at, depth + 1, &inner);
            if (size == 0) {
                return 0;
            }
            at += size;
        }
        if (left - at < 2) {
            return 0;
        }
        t->content = at - i;
        t->size = at + 2;
        return t->size;
    }
    if (len > left - i) {
        return 0;
    }
    t->content = len;
    t->size = i + len;
    return t->size;
}

// The parts of the certificate as read (e.asRead) that the cheap checks look at.
struct AsRead {
    const unsigned char* tbs = nullptr;  // the to-be-signed part as it stands
    long tbsLen = 0;
    const unsigned char* innerAlg = nullptr;  // its signature field, as it stands
    long innerAlgLen = 0;
    const unsigned char* outerAlg = nullptr;  // the signatureAlgorithm (DER: written out)
    long outerAlgLen = 0;
    int unusedBits = 0;  // the signature BIT STRING's first content octet
};

// Finds them in e.asRead: false when they are not all there.
bool readAsRead(const unsigned char* der, long derLen, AsRead* a)
{
    Tlv outer;
    if (der == nullptr || tlvSizeAt(der, derLen, 0, &outer) != derLen || outer.indefinite) {
        return false;
    }
    long at = outer.header;
    Tlv tbs;
    if (tlvSizeAt(der + at, derLen - at, 0, &tbs) == 0) {
        return false;
    }
    a->tbs = der + at;
    a->tbsLen = tbs.size;
    // In it: an optional version ([0]), the serial number, the signature field.
    const unsigned char* in = a->tbs + tbs.header;
    const unsigned char* end = in + tbs.content;
    Tlv field;
    for (int k = end - in >= 2 && in[0] == 0xA0 ? 0 : 1; k < 3; ++k) {
        long size = tlvSizeAt(in, end - in, 1, &field);
        if (size == 0) {
            return false;
        }
        a->innerAlg = in;
        a->innerAlgLen = size;
        in += size;
    }
    at += tbs.size;
    Tlv alg;
    Tlv bits;
    if (tlvSizeAt(der + at, derLen - at, 0, &alg) == 0) {
        return false;
    }
    a->outerAlg = der + at;
    a->outerAlgLen = alg.size;
    at += alg.size;
    if (tlvSizeAt(der + at, derLen - at, 0, &bits) == 0 || der[at] != 0x03 || bits.content < 1) {
        return false;
    }
    a->unusedBits = der[at + bits.header];
    return true;
}

// SM2-with-SM3 without parameters, in DER: what a clean certificate holds in
// both algorithm fields.
const unsigned char kSm2WithSm3Der[] = {0x30, 0x0A, 0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x83, 0x75};

bool isSm2WithSm3Der(const unsigned char* p, long len)
{
    return len == static_cast<long>(sizeof kSm2WithSm3Der) && memcmp(p, kSm2WithSm3Der, sizeof kSm2WithSm3Der) == 0;
}

// The certificate as read parsed again: its to-be-signed part keeps the
// encoding it came with. Null when it does not parse (an allocation failed).
OwnedX509 parseAsRead(const Explanation& e)
{
    if (e.asRead == nullptr) {
        return nullptr;
    }
    ERR_set_mark();
    const unsigned char* p = e.asRead.get();
    OwnedX509 cert(d2i_X509(nullptr, &p, e.asReadLen));
    ERR_pop_to_mark();
    return cert;
}

// How far the part as read (asRead, len) and the part as checked agree: the
// first byte where they differ, or len when they do not.
long firstDifference(const unsigned char* asRead, long len, const unsigned char* data, int dataLen)
{
    long i = 0;
    while (i < len && i < dataLen && asRead[i] == data[i]) {
        ++i;
    }
    return i;
}

// The library's own check of the certificate and what it said.
struct LibraryCheck {
    int verified;          // X509_verify's answer: 1 it verifies
    bool answered;         // a "no" that is the library's answer, not its own failure (an allocation among them)
    unsigned long reason;  // the first error it queued, 0 for none
};

// The library's own check of the certificate, as X509_verify makes it, under
// the key and the identifier (null: none set, its default).
LibraryCheck libraryCheckOnce(X509* cert, EVP_PKEY* key, const char* id)
{
    LibraryCheck check = {-1, false, 0};
    ERR_clear_error();
    if (id != nullptr) {
        OwnedOctets octets(ASN1_OCTET_STRING_new());
        if (octets == nullptr || ASN1_OCTET_STRING_set(octets.get(), reinterpret_cast<const unsigned char*>(id),
                                                       static_cast<int>(strlen(id))) != 1) {
            ERR_clear_error();
            return check;
        }
        // The certificate takes it over.
        X509_set0_distinguishing_id(cert, octets.release());
    }
    check.verified = X509_verify(cert, key);
    X509_set0_distinguishing_id(cert, nullptr);
    check.reason = ERR_peek_error();
    ERR_clear_error();
    return check;
}

// The same, and where it does not verify, once more: a failed allocation
// also makes it answer "no", and does not always queue a reason that says
// so. Where both say "no" one of them is the library's answer; its reason
// is taken where both give the same.
LibraryCheck libraryVerifies(X509* cert, EVP_PKEY* key, const char* id)
{
    LibraryCheck first = libraryCheckOnce(cert, key, id);
    if (first.verified == 1) {
        return first;
    }
    LibraryCheck again = libraryCheckOnce(cert, key, id);
    again.answered = again.verified != 1 && again.reason == first.reason;
    return again;
}

// What the library's error says, as ERR_reason_error_string has it.
void printReason(unsigned long error)
{
    const char* reason = ERR_reason_error_string(error);
    if (reason != nullptr) {
        fprintf(stderr, "the library gives the reason \"%s\"", reason);
    } else {
        fprintf(stderr, "the library gives the reason %d of its part %d", ERR_GET_REASON(error), ERR_GET_LIB(error));
    }
}

// The identifier a check was made with, as the hints name it.
void printWithId(const char* id)
{
    if (id == nullptr) {
        fputs(" with its default identifier", stderr);
    } else {
        fprintf(stderr, " with the %sSM2 identifier \"%s\"", *id == '\0' ? "empty " : "", id);
    }
}

// What a certificate shows that the library's own check does not take: its
// algorithm fields and the signature's unused bits, as parsed.
struct Fields {
    const X509_ALGOR* outer;
    const X509_ALGOR* inner;
    bool outerOther;
    bool innerOther;
    bool disagree;
    int unusedBits;
};

// unusedBits: the signature BIT STRING's unused-bits octet, as read.
Fields fieldsOf(X509* cert, int unusedBits)
{
    Fields f = {};
    X509_get0_signature(nullptr, &f.outer, cert);
    f.inner = X509_get0_tbs_sigalg(cert);
    f.outerOther = !isSm2WithSm3(f.outer);
    f.innerOther = !isSm2WithSm3(f.inner);
    f.disagree = X509_ALGOR_cmp(f.outer, f.inner) != 0;
    f.unusedBits = unusedBits;
    return f;
}

// The facts of f, each after sep; returns the separator for what follows.
const char* printFields(const Fields& f, const char* sep)
{
    if (f.unusedBits != 0) {
        fprintf(stderr, "%sthe unused-bits octet of its signature BIT STRING is %d, not 0", sep, f.unusedBits);
        sep = "; ";
    }
    if (f.outerOther) {
        fprintf(stderr, "%sits signatureAlgorithm is ", sep);
        printAlgorithm(f.outer);
        fputs(", not SM2-with-SM3 (1.2.156.10197.1.501)", stderr);
        sep = "; ";
    }
    if (f.innerOther) {
        fprintf(stderr, "%sthe signature field of its to-be-signed part is ", sep);
        printAlgorithm(f.inner);
        fputs(", not SM2-with-SM3 (1.2.156.10197.1.501)", stderr);
        sep = "; ";
    }
    if (f.disagree) {
        fprintf(stderr, "%sits signatureAlgorithm and the signature field of its to-be-signed part differ", sep);
        sep = "; ";
    }
    return sep;
}

enum DerOutcome { kSignedInDer, kSignedNotInDer, kSignedNotInDerRejected, kDerUnknown };

struct NotInDer {
    long offset;  // the first byte where the part as read and its DER encoding differ
    long asRead;  // the sizes of both
    long der;
    const IdTry* verifiesWith;  // the library's own check accepts it with this one
    const IdTry* signedWith;    // else the signature verifies over the part as read with this one
    LibraryCheck rejected;      // and the library's check, with it, rejects it
};

// Whether the to-be-signed part as read differs from the DER encoding the
// check verified, and either the library's own check verifies it as read
// with one of the identifiers tried, or the signature verifies over it as it
// stands with one while the library's check, with that one, rejects it. The
// library's "no" is taken only where it came to a plain answer.
DerOutcome signedNotInDer(X509* cert, const AsRead& a, EVP_PKEY* key, const IdTry* tries, int n,
                          const unsigned char* sig, int sigLen, const unsigned char* data, int dataLen, NotInDer* found)
{
    long len = a.tbsLen;
    long i = firstDifference(a.tbs, len, data, dataLen);
    if (i == len && len == dataLen) {
        return kSignedInDer;
    }
    *found = {i, len, dataLen, nullptr, nullptr, {-1, false, 0}};
    DerOutcome outcome = kSignedInDer;
    // The identifier this build checks with first.
    for (int pass = 0; pass < 2 && found->verifiesWith == nullptr; ++pass) {
        for (int t = 0; t < n && found->verifiesWith == nullptr; ++t) {
            if (tries[t].checked != (pass == 0)) {
                continue;
            }
            LibraryCheck check = libraryVerifies(cert, key, tries[t].id);
            if (check.verified == 1) {
                found->verifiesWith = &tries[t];
                continue;
            }
            int asRead = tryIdentifier(key, tries[t].id, sig, sigLen, a.tbs, len);
            if (asRead == 1 && check.answered) {
                if (found->signedWith == nullptr) {
                    found->signedWith = &tries[t];
                    found->rejected = check;
                }
            } else if (asRead != 0) {
                // Not a plain "no" (its own failure, or one of the library's in either check).
                outcome = kDerUnknown;
            }
        }
    }
    if (found->verifiesWith != nullptr) {
        return kSignedNotInDer;
    }
    return found->signedWith != nullptr ? kSignedNotInDerRejected : outcome;
}

void hintNotInDer(const NotInDer& found, const Fields& fields)
{
    fprintf(stderr,
            "hint: the certificate is signed over its to-be-signed part as it stands in the file (%ld bytes), which "
            "is not in DER: it first differs from its DER encoding (%ld bytes, the bytes this check verifies, as RFC "
            "5280 asks) at byte %ld of that part; ",
            found.asRead, found.der, found.offset);
    if (found.verifiesWith != nullptr) {
        fputs("the library's own certificate check (X509_verify) accepts it", stderr);
        printWithId(found.verifiesWith->id);
        fputs(": re-issue the certificate in DER.\n", stderr);
        return;
    }
    fputs("the signature verifies over the bytes as they stand", stderr);
    printWithId(found.signedWith->id);
    fputs(", and the library's own certificate check (X509_verify) with it rejects the certificate too", stderr);
    const char* sep = printFields(fields, ": ");
    if (found.rejected.reason != 0) {
        fputs(sep, stderr);
        printReason(found.rejected.reason);
    }
    fputs(".\n", stderr);
}

// --- Strict DER. -------------------------------------------------------------

// Where the bytes first break a rule of DER, and what is there.
struct DerBreak {
    long offset;
    char what[160];
};

// What a TLV is within the certificate, for the two DEFAULT values DER
// leaves out: version v1 and an extension's critical FALSE.
enum DerRole { kAnyRole, kTbsRole, kExtensionsRole, kExtensionListRole, kExtensionRole };

bool breakAt(DerBreak* b, long offset, const char* what)
{
    b->offset = offset;
    snprintf(b->what, sizeof b->what, "%s", what);
    return true;
}

// The octets as "%02X" separated by spaces.
void hexInto(char* out, size_t size, const unsigned char* p, long len)
{
    size_t used = 0;
    out[0] = '\0';
    for (long i = 0; i < len && used + 4 < size; ++i) {
        used += static_cast<size_t>(snprintf(out + used, size - used, "%s%02X", i > 0 ? " " : "", p[i]));
    }
}

// Universal types DER writes in the primitive form only.
bool primitiveOnly(unsigned char tag)
{
    const unsigned char number = tag & 0x1F;
    return number == 0x01 || number == 0x02 || number == 0x03 || number == 0x04 || number == 0x05 || number == 0x06 ||
           number == 0x0A || number == 0x0C || (number >= 0x12 && number <= 0x1E);
}

bool derBreakIn(const unsigned char* p, long left, long base, DerRole role, int depth, DerBreak* b, long* size);

// The role of an element (its tag) inside one of the given role.
DerRole innerRole(DerRole role, unsigned char tag)
{
    if (role == kTbsRole) {
        return tag == 0xA3 ? kExtensionsRole : kAnyRole;
    }
    if (role == kExtensionsRole) {
        return kExtensionListRole;
    }
    return role == kExtensionListRole ? kExtensionRole : kAnyRole;
}

// The content rules of the primitive universal types of a certificate.
bool primitiveBreak(const unsigned char* c, long len, long at, unsigned char tag, DerBreak* b)
{
    char text[160];
    switch (tag) {
    case 0x01:
        if (len != 1) {
            return breakAt(b, at, "a BOOLEAN whose content is not one octet");
        }
        if (c[0] != 0x00 && c[0] != 0xFF) {
            snprintf(text, sizeof text, "a BOOLEAN of value %02X, which DER writes FF", c[0]);
            return breakAt(b, at, text);
        }
        return false;
    case 0x02:
    case 0x0A:
        if (len == 0) {
            return breakAt(b, at, "an INTEGER without content octets");
        }
        if (len > 1 && ((c[0] == 0x00 && (c[1] & 0x80) == 0) || (c[0] == 0xFF && (c[1] & 0x80) != 0))) {
            snprintf(text, sizeof text, "an INTEGER with a needless leading %02X octet", c[0]);
            return breakAt(b, at, text);
        }
        return false;
    case 0x03:
        if (len == 0 || c[0] > 7 || (len == 1 && c[0] != 0)) {
            return breakAt(b, at, "a BIT STRING whose unused-bits octet does not fit its content");
        }
        if (len > 1 && (c[len - 1] & ((1U << c[0]) - 1U)) != 0) {
            return breakAt(b, at + len - 1, "a BIT STRING whose unused bits are not all zero");
        }
        return false;
    case 0x05:
        return len != 0 && breakAt(b, at, "a NULL with content octets");
    case 0x06:
        for (long i = 0; i < len; ++i) {
            if (c[i] == 0x80 && (i == 0 || (c[i - 1] & 0x80) == 0)) {
                return breakAt(b, at + i, "an OBJECT IDENTIFIER arc with a needless leading 80 octet");
            }
        }
        return false;
    default:
        return false;
    }
}

// The elements of a constructed TLV's content (p, len at base), in order; a
// SET's in ascending order of their encodings, as DER sorts them.
bool childrenBreak(const unsigned char* p, long len, long base, unsigned char tag, DerRole role, int depth, DerBreak* b)
{
    long at = 0;
    long previous = -1;
    long previousSize = 0;
    for (int index = 0; at < len; ++index) {
        DerRole inner = innerRole(role, p[at]);
        long size = 0;
        if (derBreakIn(p + at, len - at, base + at, inner, depth + 1, b, &size)) {
            return true;
        }
        if (role == kTbsRole && index == 0 && size == 5 && memcmp(p + at, "\xA0\x03\x02\x01\x00", 5) == 0) {
            return breakAt(b, base + at,
                           "an explicit version v1 (A0 03 02 01 00), which DER leaves out as the DEFAULT");
        }
        if (role == kExtensionRole && index == 1 && size == 3 && memcmp(p + at, "\x01\x01\x00", 3) == 0) {
            return breakAt(b, base + at, "an explicit critical FALSE (01 01 00), which DER leaves out as the DEFAULT");
        }
        if (tag == 0x31 && previous >= 0) {
            // Compared as octet strings, the shorter padded with zero octets.
            long common = previousSize < size ? previousSize : size;
            int order = memcmp(p + previous, p + at, static_cast<size_t>(common));
            bool paddedGreater = false;
            for (long k = common; k < previousSize && order == 0; ++k) {
                paddedGreater = paddedGreater || p[previous + k] != 0;
            }
            if (order > 0 || paddedGreater) {
                return breakAt(b, base + at, "an element of a SET after a greater one, where DER sorts them");
            }
        }
        previous = at;
        previousSize = size;
        at += size;
    }
    return false;
}

// The first break of DER in the TLV at p (left bytes, at offset base of the
// part), and its size in *size: true with *b set where one is found.
bool derBreakIn(const unsigned char* p, long left, long base, DerRole role, int depth, DerBreak* b, long* size)
{
    Tlv t;
    if (depth > kMostNesting || tlvSizeAt(p, left, depth, &t) == 0) {
        return breakAt(b, base, "bytes that do not read as an element");
    }
    *size = t.size;
    char text[160];
    if ((p[0] & 0x1F) == 0x1F && (t.lengthAt == 2 ? p[1] < 0x1F : p[1] == 0x80)) {
        return breakAt(b, base + 1, "a tag number in a longer form than DER's");
    }
    if (t.indefinite) {
        return breakAt(b, base + t.lengthAt, "an indefinite length (80), where DER has a definite one");
    }
    const long octets = t.header - t.lengthAt - 1;
    long needed = 0;
    for (long v = t.content; v > 0; v >>= 8) {
        ++needed;
    }
    if ((octets > 0 && t.content < 0x80) || octets > needed) {
        unsigned char der[9];
        long derLen = 0;
        if (t.content < 0x80) {
            der[derLen++] = static_cast<unsigned char>(t.content);
        } else {
            der[derLen++] = static_cast<unsigned char>(0x80 | needed);
            for (long k = needed - 1; k >= 0; --k) {
                der[derLen++] = static_cast<unsigned char>(t.content >> (8 * k));
            }
        }
        char asIs[40];
        char inDer[40];
        hexInto(asIs, sizeof asIs, p + t.lengthAt, octets + 1);
        hexInto(inDer, sizeof inDer, der, derLen);
        snprintf(text, sizeof text, "the length %ld written as %s, which DER writes as %s", t.content, asIs, inDer);
        return breakAt(b, base + t.lengthAt, text);
    }
    const bool constructed = (p[0] & 0x20) != 0;
    const bool universal = (p[0] & 0xC0) == 0;
    if (universal && constructed && primitiveOnly(p[0])) {
        snprintf(text, sizeof text, "a constructed element of tag %02X, which DER writes primitive", p[0] & 0x1F);
        return breakAt(b, base, text);
    }
    if (!constructed) {
        return universal && primitiveBreak(p + t.header, t.content, base + t.header, p[0], b);
    }
    return childrenBreak(p + t.header, t.content, base + t.header, p[0], role, depth, b);
}

// The first break of DER in the part this check verified (data): false when
// it is DER throughout.
bool derBreak(const unsigned char* data, int dataLen, DerBreak* b)
{
    long size = 0;
    if (derBreakIn(data, dataLen, 0, kTbsRole, 0, b, &size)) {
        return true;
    }
    return size != dataLen && breakAt(b, size, "bytes after the end of the part");
}

void noteNotDer(const DerBreak& b, int dataLen)
{
    fflush(stdout);
    fprintf(stderr,
            "note: the to-be-signed part this check verifies (%d bytes, as the library re-encodes it) is not in DER: "
            "at byte %ld it holds %s.\n",
            dataLen, b.offset, b.what);
}

// --- The DER encoding of the part checked. ------------------------------------

// A byte buffer grown with the library's allocator. certcheck is built
// without exceptions: a failed allocation marks the buffer failed, for its
// user to test, where a std::vector would end the program.
class Octets {
  public:
    Octets() = default;
    Octets(const Octets&) = delete;
    Octets& operator=(const Octets&) = delete;
    Octets(Octets&& o) noexcept : bytes_(o.bytes_), size_(o.size_), room_(o.room_), failed_(o.failed_)
    {
        o.bytes_ = nullptr;
        o.size_ = 0;
        o.room_ = 0;
    }
    Octets& operator=(Octets&& o) noexcept
    {
        if (this != &o) {
            OPENSSL_free(bytes_);
            bytes_ = o.bytes_;
            size_ = o.size_;
            room_ = o.room_;
            failed_ = o.failed_;
            o.bytes_ = nullptr;
            o.size_ = 0;
            o.room_ = 0;
        }
        return *this;
    }
    ~Octets()
    {
        OPENSSL_free(bytes_);
    }

    void append(const unsigned char* p, size_t n)
    {
        if (failed_ || n == 0) {
            return;
        }
        if (n > room_ - size_) {
            size_t room = std::max(room_ * 2, size_ + n);
            void* grown = OPENSSL_realloc(bytes_, room);
            if (grown == nullptr) {
                failed_ = true;
                return;
            }
            bytes_ = static_cast<unsigned char*>(grown);
            room_ = room;
        }
        memcpy(bytes_ + size_, p, n);
        size_ += n;
    }
    void append(unsigned char b)
    {
        append(&b, 1);
    }
    void append(const Octets& o)
    {
        failed_ = failed_ || o.failed_;
        append(o.bytes_, o.size_);
    }
    bool equals(const unsigned char* p, size_t n) const
    {
        return !failed_ && size_ == n && memcmp(bytes_, p, n) == 0;
    }
    const unsigned char* data() const
    {
        return bytes_;
    }
    unsigned char* data()
    {
        return bytes_;
    }
    size_t size() const
    {
        return size_;
    }
    bool failed() const
    {
        return failed_;
    }
    void fail()
    {
        failed_ = true;
    }

  private:
    unsigned char* bytes_ = nullptr;
    size_t size_ = 0;
    size_t room_ = 0;
    bool failed_ = false;
};

// The elements of a constructed value, each encoded: an array grown with the
// library's allocator, as Octets is.
class Kids {
  public:
    Kids() = default;
    Kids(const Kids&) = delete;
    Kids& operator=(const Kids&) = delete;
    ~Kids()
    {
        for (size_t i = 0; i < n_; ++i) {
            items_[i].~Octets();
        }
        OPENSSL_free(items_);
    }
    bool add(Octets&& kid)
    {
        if (n_ == room_) {
            size_t room = room_ == 0 ? 8 : room_ * 2;
            auto* grown = static_cast<Octets*>(OPENSSL_malloc(room * sizeof(Octets)));
            if (grown == nullptr) {
                return false;
            }
            for (size_t i = 0; i < n_; ++i) {
                new (&grown[i]) Octets(std::move(items_[i]));
                items_[i].~Octets();
            }
            OPENSSL_free(items_);
            items_ = grown;
            room_ = room;
        }
        new (&items_[n_++]) Octets(std::move(kid));
        return true;
    }
    size_t size() const
    {
        return n_;
    }
    Octets& operator[](size_t i)
    {
        return items_[i];
    }

  private:
    Octets* items_ = nullptr;
    size_t n_ = 0;
    size_t room_ = 0;
};

// The content of a primitive universal type as DER writes it: false where
// it has none (a BOOLEAN or a NULL of the wrong size, among others).
bool derContent(unsigned char number, const unsigned char* c, long len, Octets* out)
{
    switch (number) {
    case 0x01:
        if (len != 1) {
            return false;
        }
        out->append(c[0] == 0 ? 0x00 : 0xFF);
        return true;
    case 0x02:
    case 0x0A: {
        if (len == 0) {
            return false;
        }
        long i = 0;
        while (i + 1 < len && ((c[i] == 0x00 && (c[i + 1] & 0x80) == 0) || (c[i] == 0xFF && (c[i + 1] & 0x80) != 0))) {
            ++i;
        }
        out->append(c + i, static_cast<size_t>(len - i));
        return true;
    }
    case 0x03:
        if (len == 0 || c[0] > 7 || (len == 1 && c[0] != 0)) {
            return false;
        }
        out->append(c, static_cast<size_t>(len));
        if (!out->failed()) {
            unsigned char* last = out->data() + out->size() - 1;
            *last = static_cast<unsigned char>(*last & (0xFF << c[0]));
        }
        return true;
    case 0x05:
        return len == 0;
    case 0x06: {
        // Each arc without leading 80 octets.
        bool arcStart = true;
        for (long i = 0; i < len; ++i) {
            if (arcStart && c[i] == 0x80) {
                continue;
            }
            out->append(c[i]);
            arcStart = (c[i] & 0x80) == 0;
        }
        return true;
    }
    default:
        out->append(c, static_cast<size_t>(len));
        return true;
    }
}

// The segments of a string type written constructed, joined; a BIT
// STRING's without their unused-bits octets, of which only the last may be
// other than 0 (*unused).
bool joinSegments(const unsigned char* p, long len, unsigned char number, int depth, Octets* out, int* unused)
{
    for (long at = 0; at < len;) {
        Tlv t;
        long size = depth > kMostNesting ? 0 : tlvSizeAt(p + at, len - at, depth, &t);
        if (size == 0 || (p[at] & 0xDF) != number) {
            return false;
        }
        const unsigned char* c = p + at + t.header;
        if ((p[at] & 0x20) != 0) {
            if (!joinSegments(c, t.content, number, depth + 1, out, unused)) {
                return false;
            }
        } else if (number == 0x03) {
            if (t.content < 1 || *unused != 0) {
                return false;
            }
            *unused = c[0];
            out->append(c + 1, static_cast<size_t>(t.content - 1));
        } else {
            out->append(c, static_cast<size_t>(t.content));
        }
        at += size;
    }
    return true;
}

// DER's order of the elements of a SET: as octet strings, the shorter
// padded with zero octets.
bool setBefore(const Octets& a, const Octets& b)
{
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const unsigned x = i < a.size() ? a.data()[i] : 0U;
        const unsigned y = i < b.size() ? b.data()[i] : 0U;
        if (x != y) {
            return x < y;
        }
    }
    return false;
}

// Sorts a SET's elements in DER's order; stable, as the elements are few.
void sortSet(Kids* kids)
{
    for (size_t i = 1; i < kids->size(); ++i) {
        for (size_t j = i; j > 0 && setBefore((*kids)[j], (*kids)[j - 1]); --j) {
            std::swap((*kids)[j], (*kids)[j - 1]);
        }
    }
}

// Appends the DER encoding of the TLV at p (left bytes) to out, its size as
// it stands in *size: shortest tag and length octets, definite lengths,
// strings primitive, the contents as derContent writes them, a SET's
// elements sorted, the two DEFAULT values left out. False where it has none,
// or an allocation failed (out->failed()).
bool derEncodeIn(const unsigned char* p, long left, DerRole role, int depth, Octets* out, long* size)
{
    Tlv t;
    if (depth > kMostNesting || tlvSizeAt(p, left, depth, &t) == 0) {
        return false;
    }
    *size = t.size;
    unsigned char tag[6] = {p[0]};
    size_t tagLen = 1;
    if ((p[0] & 0x1F) == 0x1F) {
        unsigned long number = 0;
        for (long i = 1; i < t.lengthAt; ++i) {
            number = (number << 7) | (p[i] & 0x7FU);
        }
        if (number < 0x1F) {
            tag[0] = static_cast<unsigned char>((p[0] & 0xE0) | number);
        }
        for (int k = 4; number >= 0x1F && k >= 0; --k) {
            if ((number >> (7 * k)) != 0 || k == 0) {
                tag[tagLen++] = static_cast<unsigned char>(((number >> (7 * k)) & 0x7F) | (k > 0 ? 0x80 : 0));
            }
        }
    }
    const unsigned char* c = p + t.header;
    const bool universal = (p[0] & 0xC0) == 0;
    const unsigned char number = p[0] & 0x1F;
    Octets content;
    if ((p[0] & 0x20) != 0 && universal && primitiveOnly(p[0])) {
        Octets joined;
        int unused = 0;
        if (number == 0x03) {
            joined.append(0);  // the unused-bits octet, set below
        }
        if (!joinSegments(c, t.content, number, depth + 1, &joined, &unused) || joined.failed()) {
            if (joined.failed()) {
                out->fail();
            }
            return false;
        }
        if (number == 0x03) {
            joined.data()[0] = static_cast<unsigned char>(unused);
        }
        tag[0] = number;
        if (!derContent(number, joined.data(), static_cast<long>(joined.size()), &content)) {
            return false;
        }
    } else if ((p[0] & 0x20) == 0) {
        if (!universal) {
            content.append(c, static_cast<size_t>(t.content));
        } else if (!derContent(number, c, t.content, &content)) {
            return false;
        }
    } else {
        Kids kids;
        long at = 0;
        for (int index = 0; at < t.content; ++index) {
            Octets kid;
            long kidSize = 0;
            if (!derEncodeIn(c + at, t.content - at, innerRole(role, c[at]), depth + 1, &kid, &kidSize)) {
                if (kid.failed()) {
                    out->fail();
                }
                return false;
            }
            at += kidSize;
            static const unsigned char kVersionOne[] = {0xA0, 0x03, 0x02, 0x01, 0x00};
            static const unsigned char kNotCritical[] = {0x01, 0x01, 0x00};
            const bool versionOne = role == kTbsRole && index == 0 && kid.equals(kVersionOne, sizeof kVersionOne);
            const bool notCritical =
                role == kExtensionRole && index == 1 && kid.equals(kNotCritical, sizeof kNotCritical);
            if (!versionOne && !notCritical && !kids.add(std::move(kid))) {
                out->fail();
                return false;
            }
        }
        if (p[0] == 0x31) {
            sortSet(&kids);
        }
        for (size_t k = 0; k < kids.size(); ++k) {
            content.append(kids[k]);
        }
    }
    out->append(tag, tagLen);
    const size_t len = content.size();
    if (len < 0x80) {
        out->append(static_cast<unsigned char>(len));
    } else {
        int octets = 0;
        for (size_t v = len; v > 0; v >>= 8) {
            ++octets;
        }
        out->append(static_cast<unsigned char>(0x80 | octets));
        for (int k = octets - 1; k >= 0; --k) {
            out->append(static_cast<unsigned char>(len >> (8 * k)));
        }
    }
    out->append(content);
    return !out->failed();
}

// The DER encoding of the part this check verified: false where it has none.
bool derEncoding(const unsigned char* data, int dataLen, Octets* out)
{
    long size = 0;
    return derEncodeIn(data, dataLen, kTbsRole, 0, out, &size) && size == dataLen;
}

// Where the bytes checked are not DER, the signature checked over their DER
// encoding with each identifier.
struct OverDer {
    bool notDer = false;  // the bytes checked are not DER (at b)
    DerBreak b = {};
    bool encoded = false;  // and have a DER encoding (inDer), checked with each identifier
    Octets inDer;
    const IdTry* verifiesWith = nullptr;  // the first that verifies over it
    bool unsure = false;                  // a try that came to no plain answer
};

void checkOverDer(EVP_PKEY* key, const IdTry* tries, int n, const unsigned char* sig, int sigLen,
                  const unsigned char* data, int dataLen, OverDer* o)
{
    o->notDer = derBreak(data, dataLen, &o->b);
    o->encoded = o->notDer && derEncoding(data, dataLen, &o->inDer);
    // An encoding that ran short of memory leaves the cause open.
    o->unsure = o->inDer.failed();
    for (int i = 0; o->encoded && i < n; ++i) {
        int verified =
            tryIdentifier(key, tries[i].id, sig, sigLen, o->inDer.data(), static_cast<long>(o->inDer.size()));
        if (verified == 1 && o->verifiesWith == nullptr) {
            o->verifiesWith = &tries[i];
        }
        o->unsure = o->unsure || verified < 0;
    }
}

const char kOverDer[] = " over the DER encoding of its to-be-signed part";

void hintOverDer(const OverDer& o, int dataLen)
{
    fprintf(stderr,
            "hint: the signature verifies over the DER encoding of the certificate's to-be-signed part (%zu bytes)",
            o.inDer.size());
    printWithIdentifier(*o.verifiesWith);
    fprintf(stderr,
            ", not over the bytes this check verifies (%d bytes, as the library re-encodes that part, which at byte "
            "%ld holds %s): re-issue the certificate in DER.\n",
            dataLen, o.b.offset, o.b.what);
}

// A key identifier as colon-separated hex.
void printKeyId(const ASN1_OCTET_STRING* id)
{
    const unsigned char* p = ASN1_STRING_get0_data(id);
    for (int i = 0; i < ASN1_STRING_length(id); ++i) {
        fprintf(stderr, "%s%02X", i > 0 ? ":" : "", p[i]);
    }
}

// Where the issuer certificate's key makes the signature verify (verifying:
// with which identifier; over: over which bytes, "" those checked), the
// certificate is the signer's whatever its names say: said so, with no
// advice to give another.
void printKeyVerifies(const IdTry* verifying, const char* over)
{
    fprintf(stderr, ", though its key verifies the signature%s", over);
    printWithIdentifier(*verifying);
    fputs(".\n", stderr);
}

// With the key taken from the issuer's certificate: a certificate that is
// not the issuer's, by its name or its key identifier.
bool hintIssuer(X509* cert, X509* issuerCert, const IdTry* verifying, const char* over)
{
    bool named = false;
    const unsigned long flags = kNameFlags;
    if (issuerCert != nullptr && X509_NAME_cmp(X509_get_subject_name(issuerCert), X509_get_issuer_name(cert)) != 0) {
        fputs("hint: the issuer certificate's subject \"", stderr);
        X509_NAME_print_ex_fp(stderr, X509_get_subject_name(issuerCert), 0, flags);
        fputs("\" is not the certificate's issuer \"", stderr);
        X509_NAME_print_ex_fp(stderr, X509_get_issuer_name(cert), 0, flags);
        if (verifying != nullptr) {
            fputc('"', stderr);
            printKeyVerifies(verifying, over);
        } else {
            fputs("\": give the certificate of the CA it names as its issuer.\n", stderr);
        }
        named = true;
    } else if (issuerCert != nullptr) {
        // The same name, and where both carry them, key identifiers that differ:
        // another key of that CA (renewed, or another CA of the same name).
        const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(issuerCert);
        const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(cert);
        if (ski != nullptr && aki != nullptr && ASN1_OCTET_STRING_cmp(ski, aki) != 0) {
            fputs("hint: the issuer certificate's subject key identifier ", stderr);
            printKeyId(ski);
            fputs(" is not the certificate's authority key identifier ", stderr);
            printKeyId(aki);
            if (verifying != nullptr) {
                printKeyVerifies(verifying, over);
                return true;
            }
            fputs(": it holds another key of the CA \"", stderr);
            X509_NAME_print_ex_fp(stderr, X509_get_issuer_name(cert), 0, flags);
            fputs("\"; give its certificate whose subject key identifier is ", stderr);
            printKeyId(aki);
            fputs(".\n", stderr);
            named = true;
        }
    }
    return named;
}

// --- An issuer certificate whose key does not load. ------------------------

// Why an EC key's point does not load on its named curve, from the library's
// own answer: decoded on that curve, the reason it gives. False when that
// answer is not a plain one (memory short, among others).
bool printPointRefused(int curve, const ASN1_OBJECT* curveObj, const X509_PUBKEY* pub)
{
    const unsigned char* point = nullptr;
    int len = 0;
    if (X509_PUBKEY_get0_param(nullptr, &point, &len, nullptr, pub) != 1) {
        return false;
    }
    ERR_clear_error();
    OwnedEcGroup group(EC_GROUP_new_by_curve_name(curve));
    OwnedEcPoint p(group != nullptr ? EC_POINT_new(group.get()) : nullptr);
    if (p == nullptr || EC_POINT_oct2point(group.get(), p.get(), point, static_cast<size_t>(len), nullptr) == 1) {
        ERR_clear_error();
        return false;
    }
    int reason = ERR_GET_REASON(ERR_peek_last_error());
    const bool ec = ERR_GET_LIB(ERR_peek_last_error()) == ERR_LIB_EC;
    ERR_clear_error();
    if (!ec || sm2tools::isCommonReason(reason)) {
        return false;
    }
    if (reason == EC_R_POINT_IS_NOT_ON_CURVE) {
        fputs("its point is not on its curve, ", stderr);
    } else {
        fprintf(stderr, "its point (%d bytes) does not decode as a point of its curve, ", len);
    }
    printObject(curveObj);
    return true;
}

// The issuer certificate the check read, whose key the library did not load:
// why, as far as the library's own answers tell (its algorithm, its curve,
// its point). False when the key loads now: it is not this.
bool hintKeyNotLoaded(const char* path, X509* issuerCert)
{
    ERR_clear_error();
    if (X509_get0_pubkey(issuerCert) != nullptr) {
        return false;
    }
    ERR_clear_error();
    const X509_PUBKEY* pub = X509_get_X509_PUBKEY(issuerCert);
    ASN1_OBJECT* alg = nullptr;
    const void* param = nullptr;
    int paramType = V_ASN1_UNDEF;
    X509_ALGOR* algor = nullptr;
    if (X509_PUBKEY_get0_param(&alg, nullptr, nullptr, &algor, pub) != 1) {
        return true;
    }
    X509_ALGOR_get0(nullptr, &paramType, &param, algor);
    const char* file = "hint: the issuer certificate file";
    if (OBJ_obj2nid(alg) == NID_undef) {
        char oid[128];
        OBJ_obj2txt(oid, sizeof oid, alg, 1);
        fprintf(stderr, "%s %s holds a certificate whose public key is of an algorithm unknown to the library (%s).\n",
                file, path, oid);
        return true;
    }
    fprintf(stderr, "%s %s holds a certificate whose public key the library does not load: ", file, path);
    const ASN1_OBJECT* curveObj = paramType == V_ASN1_OBJECT ? static_cast<const ASN1_OBJECT*>(param) : nullptr;
    const int curve = curveObj != nullptr ? OBJ_obj2nid(curveObj) : NID_undef;
    if (OBJ_obj2nid(alg) == NID_X9_62_id_ecPublicKey && curveObj != nullptr && curve == NID_undef) {
        fputs("its curve, ", stderr);
        printObject(curveObj);
        fputs(", is unknown to the library.\n", stderr);
    } else if (OBJ_obj2nid(alg) == NID_X9_62_id_ecPublicKey && curve != NID_undef &&
               printPointRefused(curve, curveObj, pub)) {
        fputs(".\n", stderr);
    } else {
        fputs("its algorithm is ", stderr);
        printObject(alg);
        fputs(".\n", stderr);
    }
    return true;
}

// The library's own check rejects a certificate this check verifies: the
// facts checked, then the library's reason.
void noteRejected(bool notDer, const AsRead& a, long offset, const Fields& fields, const LibraryCheck& check,
                  int dataLen, bool emptyIdRefused)
{
    fflush(stdout);
    fputs("note: the library's own certificate check (X509_verify, as openssl verify makes it) rejects this "
          "certificate, which this check verifies",
          stderr);
    const char* sep = ": ";
    if (notDer) {
        fprintf(stderr,
                "%sits to-be-signed part as it stands in the file (%ld bytes) is not in DER and first differs from "
                "the DER encoding this check verifies (%d bytes) at byte %ld, while the library verifies the "
                "bytes as they stand",
                sep, a.tbsLen, dataLen, offset);
        sep = "; ";
    }
    sep = printFields(fields, sep);
    if (emptyIdRefused) {
        fprintf(stderr,
                "%sthe library's check takes no empty SM2 identifier, the one this check verifies with (OpenSSL "
                "4.0 and later)",
                sep);
        sep = "; ";
    }
    if (check.reason != 0) {
        fputs(sep, stderr);
        printReason(check.reason);
    }
    fputs(".\n", stderr);
}

// After a check that verified under a key that is not SM2: the check took
// that key's own scheme (ECDSA for an EC key) over SM3.
void noteNotSm2Key(EVP_PKEY* key)
{
    fflush(stdout);
    fputs("note: the issuer key is ", stderr);
    sm2tools::printKeyType(key);
    fputs(", not an SM2 key: the check that verified was not an SM2 verification.\n", stderr);
}

// After a check that verified with the issuer's certificate at hand: what the
// library's chain check (openssl verify, the issuer certificate trusted)
// refuses in it, which this check does not look at. The certificate checked
// being that very certificate is said instead: that chain check takes it.
void noteChain(X509* cert, X509* issuerCert)
{
    fflush(stdout);
    // The names and serial number first: X509_cmp hashes a certificate it
    // has not looked at yet, a cost a clean run need not take.
    if (X509_NAME_cmp(X509_get_subject_name(cert), X509_get_subject_name(issuerCert)) == 0 &&
        ASN1_INTEGER_cmp(X509_get0_serialNumber(cert), X509_get0_serialNumber(issuerCert)) == 0 &&
        X509_cmp(cert, issuerCert) == 0) {
        fputs("note: the certificate checked is the issuer certificate itself (the first certificate of both "
              "files): this check verified its own signature, not that of a certificate it issued.\n",
              stderr);
        return;
    }
    // Issued by itself, by the library's own test, and not the certificate
    // trusted: the chain check takes such a one only where it is trusted.
    if (X509_check_issued(cert, cert) == X509_V_OK) {
        fputs("note: the certificate checked is self-issued (its issuer is its own subject, \"", stderr);
        X509_NAME_print_ex_fp(stderr, X509_get_subject_name(cert), 0, kNameFlags);
        fputs("\") and is not the issuer certificate: the library's chain check (openssl verify, the issuer "
              "certificate trusted) refuses it as a self-signed certificate that is not itself trusted.\n",
              stderr);
        return;
    }
    // The library's own rules: basicConstraints, else a self-issued version
    // 1 root, else key usage with keyCertSign; key usage, where present,
    // must allow certificate signing.
    if (X509_check_ca(issuerCert) != 0) {
        return;
    }
    const uint32_t flags = X509_get_extension_flags(issuerCert);
    const bool notCa = (flags & EXFLAG_BCONS) != 0 && (flags & EXFLAG_CA) == 0;
    const bool v1 = (flags & EXFLAG_BCONS) == 0 && X509_get_version(issuerCert) == X509_VERSION_1 &&
                    X509_NAME_cmp(X509_get_subject_name(issuerCert), X509_get_issuer_name(issuerCert)) != 0;
    const bool lacksSigning = (flags & EXFLAG_KUSAGE) != 0 && (X509_get_key_usage(issuerCert) & KU_KEY_CERT_SIGN) == 0;
    // Absent, not one that did not decode.
    const bool noBasicConstraints = (flags & EXFLAG_BCONS) == 0 && !v1 && !lacksSigning &&
                                    X509_get_ext_by_NID(issuerCert, NID_basic_constraints, -1) < 0;
    const bool invalid = (flags & EXFLAG_INVALID) != 0;
    // Nothing said where none of these shows why (the library failed on its own).
    if (!notCa && !v1 && !lacksSigning && !noBasicConstraints && !invalid) {
        return;
    }
    fputs("note: the library's chain check (openssl verify, the issuer certificate trusted) refuses the issuer "
          "certificate as the certificate's CA: ",
          stderr);
    const char* sep = "";
    if (invalid) {
        fputs("its extensions are not valid as the library reads them", stderr);
        sep = "; ";
    }
    if (notCa) {
        fprintf(stderr, "%sits basicConstraints says CA:FALSE", sep);
        sep = "; ";
    } else if (v1) {
        fprintf(stderr,
                "%sit is a version 1 certificate that is not self-issued, which only as a root is taken as a CA", sep);
        sep = "; ";
    } else if (noBasicConstraints) {
        fprintf(stderr, "%sit has no basicConstraints extension", sep);
        sep = "; ";
    }
    if (lacksSigning) {
        fprintf(stderr, "%sits key usage lacks keyCertSign", sep);
    }
    fputs(".\n", stderr);
}

// Where the issuer key verifies the signature, and over what: over the
// bytes checked, else over the part as it stands in the file, else over
// its DER encoding (with none: nowhere).
struct KeyVerifies {
    const IdTry* with;
    const char* over;
};

KeyVerifies whereKeyVerifies(const IdTry* verifying, DerOutcome der, const NotInDer& notInDer, const OverDer& overDer)
{
    if (verifying != nullptr) {
        return {verifying, ""};
    }
    const IdTry* asReadWith = der == kSignedNotInDer           ? notInDer.verifiesWith
                              : der == kSignedNotInDerRejected ? notInDer.signedWith
                                                               : nullptr;
    if (asReadWith != nullptr) {
        return {asReadWith, " over the to-be-signed part as it stands in the file"};
    }
    return {overDer.verifiesWith, kOverDer};
}

// The causes the last resort names: where the bytes checked are not DER,
// also that it may have been signed over other bytes, theirs among them.
void lastResortCause(const OverDer& overDer, int dataLen, char* cause, size_t size)
{
    const char* changed = "the certificate was changed after it was signed";
    const char* otherKey = "the issuer key is not the one it was signed with";
    if (!overDer.notDer) {
        snprintf(cause, size, "%s, or %s", changed, otherKey);
        return;
    }
    char inDer[64] = "";
    if (overDer.encoded) {
        snprintf(inDer, sizeof inDer, " and that part's DER encoding (%zu bytes)", overDer.inDer.size());
    }
    snprintf(cause, size,
             "%s, %s, or it was signed over bytes other than %sthe to-be-signed part this check verifies (%d "
             "bytes, as the library re-encodes it, which breaks DER at byte %ld)%s",
             changed, otherKey, overDer.encoded ? "both " : "", dataLen, overDer.b.offset, inDer);
}

}  // namespace

Explanation keepForExplaining(const Settings& settings, const sm2tools::InputFile& certificate, X509* cert)
{
    Explanation e;
    e.settings = &settings;
    e.certificate = &certificate;
    if (cert != nullptr) {
        // Written out before it is re-encoded, the to-be-signed part comes as
        // the library read it. Bytes that cannot be had leave no hint, and
        // nothing in the error queue that the check prints.
        ERR_set_mark();
        unsigned char* der = nullptr;
        int len = i2d_X509(cert, &der);
        e.asRead.reset(der);
        e.asReadLen = len > 0 && der != nullptr ? len : 0;
        if (e.asReadLen == 0) {
            e.asRead.reset();
        }
        ERR_pop_to_mark();
    }
    return e;
}

void explainFailure(const Explanation& e, EVP_PKEY* key, const unsigned char* sig, int sigLen,
                    const unsigned char* data, int dataLen)
{
    fflush(stdout);
    IdTry tries[sm2tools::kMostIdTries];
    int n = sm2tools::idTries(tries, e.settings->sm2Id, true);
    IdOutcome ids = sm2tools::kNoIdVerifies;
    bool named = false;
    bool sm2 = sm2tools::isSm2Key(key);
    if (data == nullptr) {
        // The check had no certificate: nothing about a signature holds.
        sm2tools::hintUnreadable("the certificate file", *e.certificate, sm2tools::kCertificate, false);
    }
    OwnedX509 parsed = data != nullptr ? parseAsRead(e) : nullptr;
    X509* cert = parsed.get();
    if (cert == nullptr) {
        if (!sm2) {
            hintKey(key);
        }
        ERR_clear_error();
        return;
    }
    DerOutcome der = kDerUnknown;
    NotInDer notInDer = {0, 0, 0, nullptr, nullptr, {-1, false, 0}};
    AsRead parts;
    if (sm2) {
        if (readAsRead(e.asRead.get(), e.asReadLen, &parts)) {
            der = signedNotInDer(cert, parts, key, tries, n, sig, sigLen, data, dataLen, &notInDer);
        }
        ids = hintIdentifier(tries, n, key, sig, sigLen, data, dataLen);
    } else {
        hintKey(key);
        named = true;
    }
    const IdTry* verifying = verifyingTry(tries, n);
    // Where no identifier verifies over the bytes checked and they are not
    // DER, the signature may verify over their DER encoding.
    OverDer overDer;
    if (sm2 && verifying == nullptr && der != kSignedNotInDer && der != kSignedNotInDerRejected) {
        checkOverDer(key, tries, n, sig, sigLen, data, dataLen, &overDer);
    }
    const KeyVerifies where = whereKeyVerifies(verifying, der, notInDer, overDer);
    if (hintAlgorithm(cert, where.with, where.over)) {
        named = true;
    }
    OverTbs overTbs = {key, tries, data, dataLen};
    const sm2tools::DerVerifier verifier = {tries, n, verifiesOverTbs, &overTbs};
    if ((sm2 || sm2tools::isEcKey(key)) &&
        sm2tools::hintEncoding("the certificate's signature value", sig, sigLen, key, sm2 ? &verifier : nullptr)) {
        named = true;
    }
    if (e.settings->keyFromCert && e.issuerCert != nullptr &&
        hintIssuer(cert, e.issuerCert.get(), where.with, where.over)) {
        named = true;
    }
    if (der == kSignedNotInDer || der == kSignedNotInDerRejected) {
        hintNotInDer(notInDer, fieldsOf(cert, parts.unusedBits));
        named = true;
    }
    if (overDer.verifiesWith != nullptr) {
        hintOverDer(overDer, dataLen);
        named = true;
    }
    // A check over the bytes as they stand, or over their DER encoding, that
    // came to no plain answer leaves the cause as open as a try that did not.
    if (!named &&
        (ids == sm2tools::kIdsUnsure || overDer.unsure || (ids == sm2tools::kNoIdVerifies && der == kDerUnknown))) {
        sm2tools::hintLibraryFailed();
    }
    if (!named && ids == sm2tools::kNoIdVerifies && der == kSignedInDer && !overDer.unsure) {
        char cause[512];
        lastResortCause(overDer, dataLen, cause, sizeof cause);
        sm2tools::hintLastResort(tries, n, cause);
    }
    // What the checks queued is not the run's to report.
    ERR_clear_error();
}

void explainUnreadableIssuerKey(const Explanation& e, bool certificateRead)
{
    fflush(stdout);
    // The certificate's error lines came first, and so does its hint.
    if (!certificateRead) {
        sm2tools::hintUnreadable("the certificate file", *e.certificate, sm2tools::kCertificate, false);
    }
    if (e.settings->keyFromCert) {
        // The certificate parsed and no key came of it: why, from that parse.
        if (e.issuerCert == nullptr || !hintKeyNotLoaded(e.issuer->name(), e.issuerCert.get())) {
            sm2tools::hintUnreadable("the issuer certificate file", *e.issuer, sm2tools::kCertificate, true);
        }
    } else {
        sm2tools::hintUnreadable("the issuer key file", *e.issuer, sm2tools::kPublicKey, true);
    }
    ERR_clear_error();
}

// --- After a check that verifies. -------------------------------------------

void explainVerified(const Explanation& e, EVP_PKEY* key, const unsigned char* data, int dataLen)
{
    AsRead a;
    if (!readAsRead(e.asRead.get(), e.asReadLen, &a)) {
        ERR_clear_error();
        return;
    }
    // Byte comparisons first: a certificate that shows none of what the
    // library's own check does not take costs no second parse, nor a second
    // verification.
    long offset = firstDifference(a.tbs, a.tbsLen, data, dataLen);
    bool notDer = offset != a.tbsLen || a.tbsLen != dataLen;
    const bool emptyIdRefused =
        sm2tools::kCertificateCheckRefusesEmptyId && e.settings->sm2Id != nullptr && *e.settings->sm2Id == '\0';
    if (notDer || a.unusedBits != 0 || !isSm2WithSm3Der(a.outerAlg, a.outerAlgLen) ||
        !isSm2WithSm3Der(a.innerAlg, a.innerAlgLen) || !sm2tools::isSm2Key(key) || emptyIdRefused) {
        OwnedX509 cert = parseAsRead(e);
        LibraryCheck check =
            cert != nullptr ? libraryVerifies(cert.get(), key, e.settings->sm2Id) : LibraryCheck{-1, false, 0};
        if (check.verified != 1 && check.answered) {
            noteRejected(notDer, a, offset, fieldsOf(cert.get(), a.unusedBits), check, dataLen, emptyIdRefused);
        }
    }
    DerBreak b;
    if (derBreak(data, dataLen, &b)) {
        noteNotDer(b, dataLen);
    }
    if (!sm2tools::isSm2Key(key)) {
        noteNotSm2Key(key);
    }
    if (e.settings->keyFromCert && e.issuerCert != nullptr && e.checked != nullptr) {
        noteChain(e.checked.get(), e.issuerCert.get());
    }
    ERR_clear_error();
}
