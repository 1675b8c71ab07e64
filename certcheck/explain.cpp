// certcheck's hints (--explain): after a check that did not verify, "hint: "
// lines on standard error name the causes that apply, in this order: another
// SM2 identifier, a key that is not SM2, another signature algorithm, a
// signature value that is not DER, an issuer certificate that is not the
// issuer's; failing all of these, that the signed bytes or the key differ.
// The work is done only then, so a check that verifies costs what it costs
// without them. What sigverify's explain build says alike is in common/.

#include "explain.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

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
// if one does; then that is all the field is said to differ from.
bool hintAlgorithm(X509* cert, const IdTry* verifying)
{
    const X509_ALGOR* alg = nullptr;
    X509_get0_signature(nullptr, &alg, cert);
    if (isSm2WithSm3(alg)) {
        return false;
    }
    fputs("hint: the certificate's signature algorithm is ", stderr);
    printAlgorithm(alg);
    if (verifying != nullptr) {
        fputs(", not SM2-with-SM3 (1.2.156.10197.1.501), while its signature verifies as SM2-with-SM3", stderr);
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

// The length of the TLV at p (at most `left` bytes), BER definite lengths
// included; 0 when it is not one.
long tlvSize(const unsigned char* p, long left)
{
    if (left < 2) {
        return 0;
    }
    long len = p[1];
    long header = 2;
    if (len > 0x80) {
        int octets = static_cast<int>(len - 0x80);
        if (octets > 4 || left < 2 + octets) {
            return 0;
        }
        len = 0;
        for (int i = 0; i < octets; ++i) {
            len = (len << 8) | p[2 + i];
        }
        header += octets;
    } else if (len == 0x80) {
        return 0;  // indefinite: not for a signed part
    }
    return header + len <= left ? header + len : 0;
}

// The certificate's to-be-signed part as read (the library keeps its
// encoding as it came, and i2d_X509 of a certificate not yet changed writes it
// back), into a new buffer; null when it cannot be had.
OwnedOpenSslBytes tbsAsRead(X509* cert, long* len)
{
    unsigned char* encoded = nullptr;
    int derLen = i2d_X509(cert, &encoded);
    OwnedOpenSslBytes der(encoded);
    long outer = derLen > 0 ? tlvSize(der.get(), derLen) : 0;
    OwnedOpenSslBytes tbs;
    if (outer == derLen) {
        // The outer SEQUENCE's header, then the to-be-signed part.
        long header = der.get()[1] > 0x80 ? 2 + (der.get()[1] - 0x80) : 2;
        *len = tlvSize(der.get() + header, derLen - header);
        if (*len > 0) {
            tbs.reset(static_cast<unsigned char*>(OPENSSL_malloc(static_cast<size_t>(*len))));
        }
        if (tbs != nullptr) {
            memcpy(tbs.get(), der.get() + header, static_cast<size_t>(*len));
        }
    }
    return tbs;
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

// The library's own check of the certificate, as X509_verify makes it, under
// the key and the identifier (null: none set, its default).
int libraryVerifies(X509* cert, EVP_PKEY* key, const char* id)
{
    if (id != nullptr) {
        OwnedOctets octets(ASN1_OCTET_STRING_new());
        if (octets == nullptr || ASN1_OCTET_STRING_set(octets.get(), reinterpret_cast<const unsigned char*>(id),
                                                       static_cast<int>(strlen(id))) != 1) {
            return -1;
        }
        // The certificate takes it over.
        X509_set0_distinguishing_id(cert, octets.release());
    }
    int verified = X509_verify(cert, key);
    X509_set0_distinguishing_id(cert, nullptr);
    return verified;
}

enum DerOutcome { kSignedInDer, kSignedNotInDer, kDerUnknown };

struct NotInDer {
    long offset;  // the first byte where the part as read and its DER encoding differ
    long asRead;  // the sizes of both
    long der;
    const IdTry* verifiesWith;
};

// Before anything re-encodes the certificate: whether its to-be-signed part as
// read differs from the DER encoding the check verified, and the library's
// own check verifies it as read, with one of the identifiers tried. Its "no"
// is taken only where the signature does not verify over the part as read
// either: the library's check also answers 0 when an allocation fails.
DerOutcome signedNotInDer(X509* cert, EVP_PKEY* key, const IdTry* tries, int n, const unsigned char* sig, int sigLen,
                          const unsigned char* data, int dataLen, NotInDer* found)
{
    long len = 0;
    OwnedOpenSslBytes tbs = tbsAsRead(cert, &len);
    if (tbs == nullptr) {
        return kDerUnknown;
    }
    long i = firstDifference(tbs.get(), len, data, dataLen);
    if (i == len && len == dataLen) {
        return kSignedInDer;
    }
    *found = {i, len, dataLen, nullptr};
    DerOutcome outcome = kSignedInDer;
    // The identifier this build checks with first.
    for (int pass = 0; pass < 2 && found->verifiesWith == nullptr; ++pass) {
        for (int t = 0; t < n && found->verifiesWith == nullptr; ++t) {
            if (tries[t].checked != (pass == 0)) {
                continue;
            }
            int verified = libraryVerifies(cert, key, tries[t].id);
            if (verified == 1) {
                found->verifiesWith = &tries[t];
            } else if (tryIdentifier(key, tries[t].id, sig, sigLen, tbs.get(), len) != 0) {
                // Not a plain "no" (its own failure, or one of the library's in either check).
                outcome = kDerUnknown;
            }
        }
    }
    return found->verifiesWith != nullptr ? kSignedNotInDer : outcome;
}

void hintNotInDer(const NotInDer& found)
{
    fprintf(stderr,
            "hint: the certificate is signed over its to-be-signed part as it stands in the file (%ld bytes), which "
            "is not in DER: it first differs from its DER encoding (%ld bytes, the bytes this check verifies, as RFC "
            "5280 asks) at byte %ld of that part; the library's own certificate check (X509_verify) accepts it",
            found.asRead, found.der, found.offset);
    const char* id = found.verifiesWith->id;
    if (id == nullptr) {
        fputs(" with its default identifier", stderr);
    } else {
        fprintf(stderr, " with the %sSM2 identifier \"%s\"", *id == '\0' ? "empty " : "", id);
    }
    fputs(": re-issue the certificate in DER.\n", stderr);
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
// with which identifier; asRead: over the to-be-signed part as it stands in
// the file), the certificate is the signer's whatever its names say: said
// so, with no advice to give another.
void printKeyVerifies(const IdTry* verifying, bool asRead)
{
    fprintf(stderr, ", though its key verifies the signature%s",
            asRead ? " over the to-be-signed part as it stands in the file" : "");
    printWithIdentifier(*verifying);
    fputs(".\n", stderr);
}

// With the key taken from the issuer's certificate: a certificate that is
// not the issuer's, by its name or its key identifier.
bool hintIssuer(X509* cert, X509* issuerCert, const IdTry* verifying, bool asRead)
{
    bool named = false;
    // UTF-8 as it is: the names of SM2 CAs are often Chinese.
    const unsigned long flags = XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB;
    if (issuerCert != nullptr && X509_NAME_cmp(X509_get_subject_name(issuerCert), X509_get_issuer_name(cert)) != 0) {
        fputs("hint: the issuer certificate's subject \"", stderr);
        X509_NAME_print_ex_fp(stderr, X509_get_subject_name(issuerCert), 0, flags);
        fputs("\" is not the certificate's issuer \"", stderr);
        X509_NAME_print_ex_fp(stderr, X509_get_issuer_name(cert), 0, flags);
        if (verifying != nullptr) {
            fputc('"', stderr);
            printKeyVerifies(verifying, asRead);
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
                printKeyVerifies(verifying, asRead);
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

// What a certificate that verifies here shows that the library's own check
// does not take.
struct Rejected {
    bool notDer;
    long asReadLen;
    long offset;
    const X509_ALGOR* outer;
    const X509_ALGOR* inner;
    bool outerOther;
    bool innerOther;
    bool disagree;
};

void noteRejected(const Rejected& r, int dataLen)
{
    fflush(stdout);
    fputs("note: the library's own certificate check (X509_verify, as openssl verify makes it) rejects this "
          "certificate, which this check verifies: ",
          stderr);
    const char* sep = "";
    if (r.notDer) {
        fprintf(stderr,
                "its to-be-signed part as it stands in the file (%ld bytes) is not in DER and first differs from "
                "the DER encoding this check verifies (%d bytes) at byte %ld, while the library verifies the "
                "bytes as they stand",
                r.asReadLen, dataLen, r.offset);
        sep = "; ";
    }
    if (r.outerOther) {
        fprintf(stderr, "%sits signatureAlgorithm is ", sep);
        printAlgorithm(r.outer);
        fputs(", not SM2-with-SM3 (1.2.156.10197.1.501)", stderr);
        sep = "; ";
    }
    if (r.innerOther) {
        fprintf(stderr, "%sthe signature field of its to-be-signed part is ", sep);
        printAlgorithm(r.inner);
        fputs(", not SM2-with-SM3 (1.2.156.10197.1.501)", stderr);
        sep = "; ";
    }
    if (r.disagree) {
        fprintf(stderr, "%sits signatureAlgorithm and the signature field of its to-be-signed part differ", sep);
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

}  // namespace

Explanation keepForExplaining(const Settings& settings, const sm2tools::InputFile& certificate, X509* cert)
{
    Explanation e;
    e.settings = &settings;
    e.certificate = &certificate;
    if (cert != nullptr) {
        // A copy that fails leaves no hint, and nothing in the error queue
        // that the check prints.
        ERR_set_mark();
        e.asRead.reset(X509_dup(cert));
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
    X509* cert = data != nullptr ? e.asRead.get() : nullptr;
    if (cert == nullptr) {
        if (!sm2) {
            hintKey(key);
        }
        ERR_clear_error();
        return;
    }
    DerOutcome der = kDerUnknown;
    NotInDer notInDer = {0, 0, 0, nullptr};
    if (sm2) {
        der = signedNotInDer(cert, key, tries, n, sig, sigLen, data, dataLen, &notInDer);
        ids = hintIdentifier(tries, n, key, sig, sigLen, data, dataLen);
    } else {
        hintKey(key);
        named = true;
    }
    const IdTry* verifying = verifyingTry(tries, n);
    if (hintAlgorithm(cert, verifying)) {
        named = true;
    }
    OverTbs overTbs = {key, tries, data, dataLen};
    const sm2tools::DerVerifier verifier = {tries, n, verifiesOverTbs, &overTbs};
    if ((sm2 || sm2tools::isEcKey(key)) &&
        sm2tools::hintEncoding("the certificate's signature value", sig, sigLen, key, sm2 ? &verifier : nullptr)) {
        named = true;
    }
    const bool asRead = verifying == nullptr && der == kSignedNotInDer;
    if (e.settings->keyFromCert && e.issuerCert != nullptr &&
        hintIssuer(cert, e.issuerCert.get(), asRead ? notInDer.verifiesWith : verifying, asRead)) {
        named = true;
    }
    if (der == kSignedNotInDer) {
        hintNotInDer(notInDer);
        named = true;
    }
    if (!named && ids == sm2tools::kIdsUnsure) {
        sm2tools::hintLibraryFailed();
    }
    if (!named && ids == sm2tools::kNoIdVerifies && der == kSignedInDer) {
        sm2tools::hintLastResort(tries, n,
                                 "the certificate was changed after it was signed, or the issuer key is not the one it "
                                 "was signed with");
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
    X509* cert = e.asRead.get();
    if (cert == nullptr) {
        ERR_clear_error();
        return;
    }
    // Byte and object comparisons only: a certificate that shows none of
    // these costs no second verification.
    Rejected r = {};
    OwnedOpenSslBytes asRead = tbsAsRead(cert, &r.asReadLen);
    if (asRead != nullptr) {
        r.offset = firstDifference(asRead.get(), r.asReadLen, data, dataLen);
        r.notDer = r.offset != r.asReadLen || r.asReadLen != dataLen;
    }
    asRead.reset();
    X509_get0_signature(nullptr, &r.outer, cert);
    r.inner = X509_get0_tbs_sigalg(cert);
    r.outerOther = !isSm2WithSm3(r.outer);
    r.innerOther = !isSm2WithSm3(r.inner);
    r.disagree = X509_ALGOR_cmp(r.outer, r.inner) != 0;
    if ((r.notDer || r.outerOther || r.innerOther || r.disagree) &&
        libraryVerifies(cert, key, e.settings->sm2Id) != 1) {
        noteRejected(r, dataLen);
    }
    if (!sm2tools::isSm2Key(key)) {
        noteNotSm2Key(key);
    }
    if (e.settings->keyFromCert && e.issuerCert != nullptr) {
        noteChain(cert, e.issuerCert.get());
    }
    ERR_clear_error();
}
