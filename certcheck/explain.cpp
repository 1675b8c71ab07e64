// certcheck's hints (--explain): after a check that did not verify, "hint: "
// lines on standard error name the causes that apply, in this order: another
// SM2 identifier, a key that is not SM2, another signature algorithm, a
// signature value that is not DER, an issuer certificate that is not the
// issuer's; failing all of these, that the signed bytes or the key differ.
// The work is done only then, so a check that verifies costs what it costs
// without them. What sigverify's explain build says alike is in common/.

#include "explain.h"

#include <cstdio>
#include <cstring>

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

// Names an algorithm field: its short name and object identifier.
void printAlgorithm(const X509_ALGOR* alg)
{
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    char oid[128];
    OBJ_obj2txt(oid, sizeof oid, obj, 1);
    int nid = OBJ_obj2nid(obj);
    if (nid != NID_undef) {
        fprintf(stderr, "%s (%s)", OBJ_nid2sn(nid), oid);
    } else {
        fputs(oid, stderr);
    }
}

bool isSm2WithSm3(const X509_ALGOR* alg)
{
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    return OBJ_obj2nid(obj) == NID_SM2_with_SM3;
}

bool hintAlgorithm(X509* cert)
{
    const X509_ALGOR* alg = nullptr;
    X509_get0_signature(nullptr, &alg, cert);
    if (isSm2WithSm3(alg)) {
        return false;
    }
    fputs("hint: the certificate's signature algorithm is ", stderr);
    printAlgorithm(alg);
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

// With the key taken from the issuer's certificate: a certificate that is
// not the issuer's, by its name or its key identifier.
bool hintIssuer(X509* cert, X509* issuerCert)
{
    bool named = false;
    // UTF-8 as it is: the names of SM2 CAs are often Chinese.
    const unsigned long flags = XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB;
    if (issuerCert != nullptr && X509_NAME_cmp(X509_get_subject_name(issuerCert), X509_get_issuer_name(cert)) != 0) {
        fputs("hint: the issuer certificate's subject \"", stderr);
        X509_NAME_print_ex_fp(stderr, X509_get_subject_name(issuerCert), 0, flags);
        fputs("\" is not the certificate's issuer \"", stderr);
        X509_NAME_print_ex_fp(stderr, X509_get_issuer_name(cert), 0, flags);
        fputs("\": give the certificate of the CA it names as its issuer.\n", stderr);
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
    if (hintAlgorithm(cert)) {
        named = true;
    }
    OverTbs overTbs = {key, tries, data, dataLen};
    const sm2tools::DerVerifier verifier = {tries, n, verifiesOverTbs, &overTbs};
    if ((sm2 || sm2tools::isEcKey(key)) &&
        sm2tools::hintEncoding("the certificate's signature value", sig, sigLen, key, sm2 ? &verifier : nullptr)) {
        named = true;
    }
    if (e.settings->keyFromCert && e.issuerCert != nullptr && hintIssuer(cert, e.issuerCert.get())) {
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
        sm2tools::hintUnreadable("the issuer certificate file", *e.issuer, sm2tools::kCertificate, true);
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
    ERR_clear_error();
}
