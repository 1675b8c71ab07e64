// certcheck's explain build: after a check that did not verify, "hint: "
// lines on standard error name the causes that apply, in this order: another
// SM2 identifier, a key that is not SM2, another signature algorithm, a
// signature value that is not DER, an issuer certificate that is not the
// issuer's; failing all of these, that the signed bytes or the key differ.
// The work is done only then, so a check that verifies costs what it costs
// without them.

#include "explain.h"
#include "series.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

// GM/T 0009's identifier, the one real SM2 CAs sign with.
static const char kGmId[] = "1234567812345678";

// An identifier to check again with; a null id sets none (the library's default).
struct IdTry {
    const char* id;
    bool checked;  // the one this build checks with
    bool verifies;
};

// The empty identifier, GM/T 0009's and the one this build checks with.
static int idTries(IdTry* tries)
{
    int n = 0;
    tries[n++] = {"", false, false};
    tries[n++] = {kGmId, false, false};
#ifdef CERTCHECK_SM2_ID
    int same = strcmp(CERTCHECK_SM2_ID, "") == 0 ? 0 : strcmp(CERTCHECK_SM2_ID, kGmId) == 0 ? 1 : -1;
    if (same >= 0) {
        tries[same].checked = true;
    } else {
        tries[n++] = {CERTCHECK_SM2_ID, true, false};
    }
#else
    tries[n++] = {NULL, true, false};
#endif
    return n;
}

static bool isEcKey(EVP_PKEY* key)
{
    return EVP_PKEY_is_a(key, "EC");
}

static int keyBits(EVP_PKEY* key)
{
    return EVP_PKEY_get_bits(key);
}

// A digest context set up to verify with SM3 and the identifier, or null.
static EVP_MD_CTX* verifyContext(EVP_PKEY* key, const char* id)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx != NULL;
    EVP_PKEY_CTX* pctx = NULL;
    ok = ok && EVP_DigestVerifyInit(ctx, &pctx, EVP_sm3(), NULL, key) > 0;
    if (ok && id != NULL) {
        OSSL_PARAM params[2];
        params[0] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_DIST_ID, const_cast<char*>(id), strlen(id));
        params[1] = OSSL_PARAM_construct_end();
        ok = EVP_PKEY_CTX_set_params(pctx, params) > 0;
    }
    if (!ok) {
        EVP_MD_CTX_free(ctx);
        return NULL;
    }
    return ctx;
}

// Whether the errors queued tell of the library's own failure (an
// allocation, an internal error, a failure passed up from one of its parts)
// rather than of the signature; the queue is left empty.
static bool libraryFailed()
{
    bool failed = false;
    for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
        failed = failed || isCommonReason(ERR_GET_REASON(e));
    }
    return failed;
}

// A check of the signature over data with the identifier: 1 it verifies, 0
// a plain "no", -1 no answer. Only a plain "no" says that the identifier does
// not verify: a try that could not be made, or in which the library itself
// failed (an allocation among them), says nothing.
static int tryIdentifier(EVP_PKEY* key, const char* id, const unsigned char* sig, int sigLen, const unsigned char* data,
                         long dataLen)
{
    // What came before is not this try's.
    ERR_clear_error();
    EVP_MD_CTX* ctx = verifyContext(key, id);
    int verified = -1;
    if (ctx != NULL && EVP_DigestVerifyUpdate(ctx, data, static_cast<size_t>(dataLen)) > 0) {
        // Finalised in place: the copy it otherwise makes answers 0, with
        // nothing queued, when its allocation fails, which reads as a "no".
        EVP_MD_CTX_set_flags(ctx, EVP_MD_CTX_FLAG_FINALISE);
        verified = EVP_DigestVerifyFinal(ctx, sig, static_cast<size_t>(sigLen));
    }
    EVP_MD_CTX_free(ctx);
    if (verified == 1) {
        return 1;
    }
    return verified == 0 && !libraryFailed() ? 0 : -1;
}

// kIdsUnsure: a try came to no plain answer, for the library's own failure.
enum IdOutcome { kNoIdVerifies, kOtherIdVerifies, kIdsInconclusive, kIdsUnsure };

// Checks again with each identifier and names one that verifies. Should the
// one this build checks with verify now, the check failed for another reason
// and no identifier is named; should a try not come to a plain answer, the
// outcome is inconclusive.
static IdOutcome hintIdentifier(IdTry* tries, int n, EVP_PKEY* key, const unsigned char* sig, int sigLen,
                                const unsigned char* data, int dataLen)
{
    bool checkedVerifies = false;
    bool unsure = false;
    for (int i = 0; i < n; ++i) {
        int verified = tryIdentifier(key, tries[i].id, sig, sigLen, data, dataLen);
        tries[i].verifies = verified == 1;
        unsure = unsure || verified < 0;
        checkedVerifies = checkedVerifies || (tries[i].checked && tries[i].verifies);
    }
    IdOutcome outcome = checkedVerifies ? kIdsInconclusive : unsure ? kIdsUnsure : kNoIdVerifies;
    for (int i = 0; !checkedVerifies && outcome != kOtherIdVerifies && i < n; ++i) {
        if (tries[i].verifies) {
            const char* id = tries[i].id;
            fprintf(stderr,
                    "hint: the signature verifies with the %sSM2 identifier \"%s\", which this build does not check "
                    "with: build it with -DCERTCHECK_SM2_ID=\"%s\".\n",
                    *id == '\0' ? "empty " : "", id, id);
            outcome = kOtherIdVerifies;
        }
    }
    return outcome;
}

static void hintKey(EVP_PKEY* key)
{
    fputs("hint: the issuer key is ", stderr);
    const char* name = EVP_PKEY_get0_type_name(key);
    if (EVP_PKEY_is_a(key, "EC")) {
        char group[80];
        size_t len = 0;
        if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) == 1) {
            // The object table's short name, whatever name the key's provider gives.
            int nid = OBJ_txt2nid(group);
            fprintf(stderr, "EC %s", nid != NID_undef ? OBJ_nid2sn(nid) : group);
        } else {
            fputs("EC with explicit curve parameters", stderr);
        }
    } else if (EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_is_a(key, "RSA-PSS") || EVP_PKEY_is_a(key, "DSA")) {
        fprintf(stderr, "%s %d", name, EVP_PKEY_get_bits(key));
    } else {
        fputs(name != NULL ? name : "of an unknown type", stderr);
    }
    fputs(", not an SM2 key: give the SM2 public key of the certificate's issuer.\n", stderr);
}

static bool hintAlgorithm(X509* cert)
{
    const X509_ALGOR* alg = NULL;
    X509_get0_signature(NULL, &alg, cert);
    const ASN1_OBJECT* obj = NULL;
    X509_ALGOR_get0(&obj, NULL, NULL, alg);
    int nid = OBJ_obj2nid(obj);
    if (nid == NID_SM2_with_SM3) {
        return false;
    }
    char oid[128];
    OBJ_obj2txt(oid, sizeof oid, obj, 1);
    fputs("hint: the certificate's signature algorithm is ", stderr);
    if (nid != NID_undef) {
        fprintf(stderr, "%s (%s)", OBJ_nid2sn(nid), oid);
    } else {
        fputs(oid, stderr);
    }
    fputs(", not SM2-with-SM3 (1.2.156.10197.1.501): its issuer signed it with another algorithm; "
          "check it with a tool for that one.\n",
          stderr);
    return true;
}

// An SM2 (or ECDSA) signature is the DER SEQUENCE of two INTEGERs, r and s,
// and nothing after it.
static bool hintEncoding(const unsigned char* sig, int sigLen, EVP_PKEY* key)
{
    const char* what = "the certificate's signature value";
    if (sigLen <= 0) {
        fprintf(stderr, "hint: %s is empty: an SM2 signature is a DER SEQUENCE of two INTEGERs, r and s.\n", what);
        return true;
    }
    const unsigned char* p = sig;
    ECDSA_SIG* parsed = d2i_ECDSA_SIG(NULL, &p, sigLen);
    if (parsed == NULL) {
        if (sigLen == 2 * ((keyBits(key) + 7) / 8)) {
            fprintf(stderr,
                    "hint: %s (%d bytes) is not a DER SEQUENCE of two INTEGERs: %d bytes is r and s side by side; "
                    "encode them as a DER SEQUENCE of two INTEGERs.\n",
                    what, sigLen, sigLen);
        } else {
            fprintf(stderr, "hint: %s (%d bytes) is not a DER SEQUENCE of two INTEGERs, r and s, as it must be.\n",
                    what, sigLen);
        }
        return true;
    }
    long used = static_cast<long>(p - sig);
    unsigned char* der = NULL;
    int derLen = i2d_ECDSA_SIG(parsed, &der);
    ECDSA_SIG_free(parsed);
    bool canonical = derLen <= 0 || (derLen == used && memcmp(der, sig, static_cast<size_t>(used)) == 0);
    OPENSSL_free(der);
    if (!canonical) {
        fprintf(stderr,
                "hint: %s (%d bytes) is a SEQUENCE of two INTEGERs but not in DER, which takes %d bytes for it: "
                "re-encode it in DER.\n",
                what, sigLen, derLen);
        return true;
    }
    if (used < sigLen) {
        long extra = sigLen - used;
        fprintf(stderr,
                "hint: %s (%d bytes) has %ld %s after its DER SEQUENCE of two INTEGERs (%ld bytes): "
                "remove %s.\n",
                what, sigLen, extra, extra == 1 ? "byte" : "bytes", used, extra == 1 ? "it" : "them");
        return true;
    }
    return false;
}

// --- Inputs the program could not read. ---------------------------------

// What a file holds, or is expected to hold.
enum Kind { kUnknown, kCertificate, kPublicKey, kPrivateKey };

static const char* kindName(Kind kind)
{
    return kind == kCertificate ? "a certificate" : kind == kPublicKey ? "a public key" : "a private key";
}

// The kind of a PEM label, as the readers take them: PEM_read_X509 reads the
// two certificate labels, PEM_read_PUBKEY the one public key label.
static Kind labelKind(const char* label, size_t len, bool* read)
{
    struct Label {
        const char* text;
        Kind kind;
        bool read;
    };
    static const Label kLabels[] = {
        {"CERTIFICATE", kCertificate, true},     {"X509 CERTIFICATE", kCertificate, true},
        {"PUBLIC KEY", kPublicKey, true},        {"RSA PUBLIC KEY", kPublicKey, false},
        {"PRIVATE KEY", kPrivateKey, false},     {"ENCRYPTED PRIVATE KEY", kPrivateKey, false},
        {"EC PRIVATE KEY", kPrivateKey, false},  {"RSA PRIVATE KEY", kPrivateKey, false},
        {"DSA PRIVATE KEY", kPrivateKey, false},
    };
    for (const Label& l : kLabels) {
        if (strlen(l.text) == len && memcmp(l.text, label, len) == 0) {
            *read = l.read;
            return l.kind;
        }
    }
    *read = false;
    return kUnknown;
}

struct PemBlock {
    const char* label;  // into the file's bytes; null: none
    size_t len;
    Kind kind;
};

// The PEM block the reader for `expected` would take, else the first one of a
// known kind, else the first one: from the "-----BEGIN " lines alone.
static PemBlock findPemBlock(const unsigned char* buf, size_t size, Kind expected)
{
    static const char kBegin[] = "-----BEGIN ";
    const size_t beginLen = sizeof kBegin - 1;
    PemBlock first = {NULL, 0, kUnknown};
    PemBlock known = first;
    for (size_t i = 0; i + beginLen <= size; ++i) {
        if ((i > 0 && buf[i - 1] != '\n') || memcmp(buf + i, kBegin, beginLen) != 0) {
            continue;
        }
        const char* label = reinterpret_cast<const char*>(buf + i + beginLen);
        size_t len = 0;
        while (i + beginLen + len < size && label[len] != '-' && label[len] != '\n') {
            ++len;
        }
        bool read = false;
        PemBlock block = {label, len, labelKind(label, len, &read)};
        if (block.kind == expected && read) {
            return block;
        }
        if (first.label == NULL) {
            first = block;
        }
        if (known.label == NULL && block.kind != kUnknown) {
            known = block;
        }
    }
    return known.label != NULL ? known : first;
}

// What the bytes are in DER, when a whole certificate, public key or private
// key; else what they start with, if one of these, and its size (*used).
static Kind derKind(const unsigned char* buf, size_t size, long* used)
{
    const long len = static_cast<long>(size);
    Kind start = kUnknown;
    *used = 0;
    const unsigned char* p = buf;
    X509* cert = d2i_X509(NULL, &p, len);
    X509_free(cert);
    if (cert != NULL) {
        start = kCertificate;
        *used = static_cast<long>(p - buf);
    }
    if (*used != len) {
        p = buf;
        EVP_PKEY* key = d2i_PUBKEY(NULL, &p, len);
        EVP_PKEY_free(key);
        if (key != NULL && (start == kUnknown || p == buf + size)) {
            start = kPublicKey;
            *used = static_cast<long>(p - buf);
        }
    }
    if (*used != len) {
        p = buf;
        EVP_PKEY* key = d2i_AutoPrivateKey(NULL, &p, len);
        EVP_PKEY_free(key);
        if (key != NULL && (start == kUnknown || p == buf + size)) {
            start = kPrivateKey;
            *used = static_cast<long>(p - buf);
        }
    }
    return start;
}

// The file as the reader for `expected` would take it now, when it does; what
// it then holds that the program cannot use is named.
static bool hintReadsNow(const char* what, const char* path, const unsigned char* buf, size_t size, Kind expected,
                         bool issuer)
{
    BIO* bio = BIO_new_mem_buf(buf, static_cast<int>(size));
    if (bio == NULL) {
        return false;
    }
    bool reads = false;
    if (expected == kPublicKey) {
        EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, NULL, NULL, NULL);
        reads = key != NULL;
        EVP_PKEY_free(key);
    } else {
        X509* cert = PEM_read_bio_X509(bio, NULL, NULL, NULL);
        reads = cert != NULL;
        ASN1_OBJECT* alg = NULL;
        if (cert != NULL && issuer && X509_get0_pubkey(cert) == NULL &&
            X509_PUBKEY_get0_param(&alg, NULL, NULL, NULL, X509_get_X509_PUBKEY(cert)) == 1 &&
            OBJ_obj2nid(alg) == NID_undef) {
            char oid[128];
            OBJ_obj2txt(oid, sizeof oid, alg, 1);
            fprintf(stderr,
                    "hint: %s %s holds a certificate whose public key is of an algorithm unknown to the library "
                    "(%s).\n",
                    what, path, oid);
            X509_free(cert);
            BIO_free(bio);
            return true;
        }
        X509_free(cert);
    }
    BIO_free(bio);
    if (!reads) {
        return false;
    }
    fprintf(stderr,
            "hint: %s %s reads now, but did not when it was read for the check: it may have changed during the run, "
            "or memory ran short.\n",
            what, path);
    return true;
}

// The file's whole bytes, up to a limit no certificate or key comes near.
static const size_t kReadLimit = 1 << 20;

// After the program could not read `what` at `path` as `expected`: why, as
// far as the file tells, with nothing claimed that the file does not show.
static void hintUnreadable(const char* what, const char* path, Kind expected, bool issuer)
{
    FILE* fp = fopen(path, "rb");
    if (fp == NULL) {
        int err = errno;
        fprintf(stderr, "hint: %s %s cannot be opened: %s.\n", what, path, strerror(err));
        return;
    }
    struct stat st;
    if (fstat(fileno(fp), &st) == 0 && S_ISDIR(st.st_mode)) {
        fprintf(stderr, "hint: %s %s is a directory.\n", what, path);
        fclose(fp);
        return;
    }
    unsigned char* buf = static_cast<unsigned char*>(malloc(kReadLimit));
    if (buf == NULL) {
        fclose(fp);
        return;
    }
    size_t size = fread(buf, 1, kReadLimit, fp);
    int err = ferror(fp) ? errno : 0;
    fclose(fp);
    const char* noun = kindName(expected);
    if (err != 0) {
        fprintf(stderr, "hint: %s %s cannot be read: %s.\n", what, path, strerror(err));
    } else if (size == 0) {
        fprintf(stderr, "hint: %s %s is empty.\n", what, path);
    } else {
        PemBlock block = findPemBlock(buf, size, expected);
        if (block.label == NULL) {
            long used = 0;
            Kind der = derKind(buf, size, &used);
            if (der != kUnknown && used != static_cast<long>(size)) {
                long extra = static_cast<long>(size) - used;
                fprintf(stderr,
                        "hint: %s %s is not PEM: no line of it starts with \"-----BEGIN \"; nor is it DER: it holds %s "
                        "in DER (%ld bytes) with %ld %s after it.\n",
                        what, path, kindName(der), used, extra, extra == 1 ? "byte" : "bytes");
            } else if (der == expected) {
                fprintf(stderr, "hint: %s %s holds %s in DER, not PEM: convert it with openssl %s -inform DER.\n", what,
                        path, noun, expected == kCertificate ? "x509" : "pkey -pubin");
            } else if (der != kUnknown) {
                fprintf(stderr, "hint: %s %s holds %s in DER, not %s in PEM.\n", what, path, kindName(der), noun);
            } else {
                fprintf(stderr, "hint: %s %s is not PEM: no line of it starts with \"-----BEGIN \".\n", what, path);
            }
        } else if (block.kind == expected) {
            if (!hintReadsNow(what, path, buf, size, expected, issuer)) {
                fprintf(stderr, "hint: %s %s holds a PEM \"%.*s\" block that does not parse as %s.\n", what, path,
                        static_cast<int>(block.len), block.label, noun);
            }
        } else if (block.kind == kCertificate) {
            fprintf(stderr,
                    "hint: %s %s holds %s (PEM \"%.*s\"), not %s: give its public key (openssl x509 -pubkey "
                    "-noout).\n",
                    what, path, kindName(block.kind), static_cast<int>(block.len), block.label, noun);
        } else if (block.kind != kUnknown) {
            fprintf(stderr, "hint: %s %s holds %s (PEM \"%.*s\"), not %s.\n", what, path, kindName(block.kind),
                    static_cast<int>(block.len), block.label, noun);
        } else {
            fprintf(stderr, "hint: %s %s holds a PEM \"%.*s\" block, which is not read as %s.\n", what, path,
                    static_cast<int>(block.len), block.label, noun);
        }
    }
    free(buf);
}

// --- The to-be-signed part as it stands in the file. ------------------------

// The length of the TLV at p (at most `left` bytes), BER definite lengths
// included; 0 when it is not one.
static long tlvSize(const unsigned char* p, long left)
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
static unsigned char* tbsAsRead(X509* cert, long* len)
{
    unsigned char* der = NULL;
    int derLen = i2d_X509(cert, &der);
    long outer = derLen > 0 ? tlvSize(der, derLen) : 0;
    unsigned char* tbs = NULL;
    if (outer == derLen) {
        // The outer SEQUENCE's header, then the to-be-signed part.
        long header = der[1] > 0x80 ? 2 + (der[1] - 0x80) : 2;
        *len = tlvSize(der + header, derLen - header);
        if (*len > 0) {
            tbs = static_cast<unsigned char*>(OPENSSL_malloc(static_cast<size_t>(*len)));
        }
        if (tbs != NULL) {
            memcpy(tbs, der + header, static_cast<size_t>(*len));
        }
    }
    OPENSSL_free(der);
    return tbs;
}

// The library's own check of the certificate, as X509_verify makes it, under
// the key and the identifier (null: none set, its default).
static int libraryVerifies(X509* cert, EVP_PKEY* key, const char* id)
{
    if (id != NULL) {
        ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
        if (octets == NULL || ASN1_OCTET_STRING_set(octets, reinterpret_cast<const unsigned char*>(id),
                                                    static_cast<int>(strlen(id))) != 1) {
            ASN1_OCTET_STRING_free(octets);
            return -1;
        }
        X509_set0_distinguishing_id(cert, octets);
    }
    int verified = X509_verify(cert, key);
    X509_set0_distinguishing_id(cert, NULL);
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
static DerOutcome signedNotInDer(X509* cert, EVP_PKEY* key, const IdTry* tries, int n, const unsigned char* sig,
                                 int sigLen, const unsigned char* data, int dataLen, NotInDer* found)
{
    long len = 0;
    unsigned char* tbs = tbsAsRead(cert, &len);
    if (tbs == NULL) {
        return kDerUnknown;
    }
    long i = 0;
    while (i < len && i < dataLen && tbs[i] == data[i]) {
        ++i;
    }
    if (i == len && len == dataLen) {
        OPENSSL_free(tbs);
        return kSignedInDer;
    }
    *found = {i, len, dataLen, NULL};
    DerOutcome outcome = kSignedInDer;
    // The identifier this build checks with first.
    for (int pass = 0; pass < 2 && found->verifiesWith == NULL; ++pass) {
        for (int t = 0; t < n && found->verifiesWith == NULL; ++t) {
            if (tries[t].checked != (pass == 0)) {
                continue;
            }
            int verified = libraryVerifies(cert, key, tries[t].id);
            if (verified == 1) {
                found->verifiesWith = &tries[t];
            } else if (tryIdentifier(key, tries[t].id, sig, sigLen, tbs, len) != 0) {
                // Not a plain "no" (its own failure, or one of the library's in either check).
                outcome = kDerUnknown;
            }
        }
    }
    OPENSSL_free(tbs);
    return found->verifiesWith != NULL ? kSignedNotInDer : outcome;
}

static void hintNotInDer(const NotInDer& found)
{
    fprintf(stderr,
            "hint: the certificate is signed over its to-be-signed part as it stands in the file (%ld bytes), which "
            "is not in DER: it first differs from its DER encoding (%ld bytes, the bytes this check verifies, as RFC "
            "5280 asks) at byte %ld of that part; the library's own certificate check (X509_verify) accepts it",
            found.asRead, found.der, found.offset);
    const char* id = found.verifiesWith->id;
    if (id == NULL) {
        fputs(" with its default identifier", stderr);
    } else {
        fprintf(stderr, " with the %sSM2 identifier \"%s\"", *id == '\0' ? "empty " : "", id);
    }
    fputs(": re-issue the certificate in DER.\n", stderr);
}

static X509* readCertificate(const char* path)
{
    FILE* fp = fopen(path, "rb");
    if (fp == NULL) {
        return NULL;
    }
    X509* cert = PEM_read_X509(fp, NULL, NULL, NULL);
    fclose(fp);
    return cert;
}

#if CERTCHECK_ISSUER_KEY_FROM_CERT
// A key identifier as colon-separated hex.
static void printKeyId(const ASN1_OCTET_STRING* id)
{
    const unsigned char* p = ASN1_STRING_get0_data(id);
    for (int i = 0; i < ASN1_STRING_length(id); ++i) {
        fprintf(stderr, "%s%02X", i > 0 ? ":" : "", p[i]);
    }
}

static bool hintIssuer(X509* cert)
{
    X509* issuerCert = readCertificate(CERTCHECK_ISSUER_KEY_PATH);
    bool named = false;
    // UTF-8 as it is: the names of SM2 CAs are often Chinese.
    const unsigned long flags = XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB;
    if (issuerCert != NULL && X509_NAME_cmp(X509_get_subject_name(issuerCert), X509_get_issuer_name(cert)) != 0) {
        fputs("hint: the issuer certificate's subject \"", stderr);
        X509_NAME_print_ex_fp(stderr, X509_get_subject_name(issuerCert), 0, flags);
        fputs("\" is not the certificate's issuer \"", stderr);
        X509_NAME_print_ex_fp(stderr, X509_get_issuer_name(cert), 0, flags);
        fputs("\": give the certificate of the CA it names as its issuer.\n", stderr);
        named = true;
    } else if (issuerCert != NULL) {
        // The same name, and where both carry them, key identifiers that differ:
        // another key of that CA (renewed, or another CA of the same name).
        const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(issuerCert);
        const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(cert);
        if (ski != NULL && aki != NULL && ASN1_OCTET_STRING_cmp(ski, aki) != 0) {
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
    X509_free(issuerCert);
    return named;
}
#endif

static void hintLibraryFailed()
{
    fputs("hint: the library failed while checking the signature again with the SM2 identifiers, so no cause is named: "
          "it may have run short of memory.\n",
          stderr);
}

static void hintLastResort(const IdTry* tries, int n)
{
    fputs("hint: none of the SM2 identifiers tried (", stderr);
    const char* sep = "";
    for (int i = 0; i < n; ++i) {
        if (tries[i].id != NULL) {
            fprintf(stderr, "%s\"%s\"", sep, tries[i].id);
            sep = ", ";
        }
    }
    fputs(") makes the signature verify: the certificate was changed after it was signed, or the issuer key is "
          "not the one it was signed with.\n",
          stderr);
}

// Whether the certificate read again is the one checked: the same
// to-be-signed part, encoded as the check encoded it, and the same signature
// value. A file changed during the run, or a read that failed, leaves it
// another, and nothing is then claimed about it.
static bool isTheOneChecked(X509* cert, const unsigned char* sig, int sigLen, const unsigned char* data, int dataLen)
{
    const ASN1_BIT_STRING* bits = NULL;
    X509_get0_signature(&bits, NULL, cert);
    if (ASN1_STRING_length(bits) != sigLen ||
        (sigLen > 0 && memcmp(ASN1_STRING_get0_data(bits), sig, static_cast<size_t>(sigLen)) != 0)) {
        return false;
    }
    unsigned char* der = NULL;
    int len = i2d_re_X509_tbs(cert, &der);
    bool same = len == dataLen && der != NULL && memcmp(der, data, static_cast<size_t>(len)) == 0;
    OPENSSL_free(der);
    return same;
}

void explainFailure(EVP_PKEY* key, const unsigned char* sig, int sigLen, const unsigned char* data, int dataLen)
{
    fflush(stdout);
    IdTry tries[3];
    int n = idTries(tries);
    IdOutcome ids = kNoIdVerifies;
    bool named = false;
    bool sm2 = isSm2Key(key);
    X509* cert = NULL;
    bool checked = true;
    DerOutcome der = kDerUnknown;
    NotInDer notInDer = {0, 0, 0, NULL};
    if (data == NULL) {
        // The check had no certificate: nothing about a signature holds.
        hintUnreadable("the certificate file", CERTCHECK_CERT_PATH, kCertificate, false);
        checked = false;
    } else {
        cert = readCertificate(CERTCHECK_CERT_PATH);
        if (cert != NULL && sm2) {
            // Before the comparison below encodes it afresh.
            der = signedNotInDer(cert, key, tries, n, sig, sigLen, data, dataLen, &notInDer);
        }
        if (cert == NULL || !isTheOneChecked(cert, sig, sigLen, data, dataLen)) {
            fprintf(stderr,
                    "hint: the certificate file %s, read again for these hints, is not what the check read: it may "
                    "have changed during the run, or a read failed; nothing is claimed about it.\n",
                    CERTCHECK_CERT_PATH);
            checked = false;
        }
    }
    if (!checked) {
        if (!sm2) {
            hintKey(key);
        }
        X509_free(cert);
        ERR_clear_error();
        return;
    }
    if (sm2) {
        ids = hintIdentifier(tries, n, key, sig, sigLen, data, dataLen);
    } else {
        hintKey(key);
        named = true;
    }
    if (hintAlgorithm(cert)) {
        named = true;
    }
    if ((sm2 || isEcKey(key)) && hintEncoding(sig, sigLen, key)) {
        named = true;
    }
#if CERTCHECK_ISSUER_KEY_FROM_CERT
    if (hintIssuer(cert)) {
        named = true;
    }
#endif
    if (der == kSignedNotInDer) {
        hintNotInDer(notInDer);
        named = true;
    }
    if (!named && ids == kIdsUnsure) {
        hintLibraryFailed();
    }
    if (!named && ids == kNoIdVerifies && der == kSignedInDer) {
        hintLastResort(tries, n);
    }
    X509_free(cert);
    // What the checks queued is not the run's to report.
    ERR_clear_error();
}

void explainUnreadableIssuerKey(bool certificateRead)
{
    fflush(stdout);
    // The certificate's error lines came first, and so does its hint.
    if (!certificateRead) {
        hintUnreadable("the certificate file", CERTCHECK_CERT_PATH, kCertificate, false);
    }
#if CERTCHECK_ISSUER_KEY_FROM_CERT
    hintUnreadable("the issuer certificate file", CERTCHECK_ISSUER_KEY_PATH, kCertificate, true);
#else
    hintUnreadable("the issuer key file", CERTCHECK_ISSUER_KEY_PATH, kPublicKey, true);
#endif
    ERR_clear_error();
}

// --- After a check that verifies. -------------------------------------------

// Names an algorithm field for the note: its short name and object identifier.
static void printAlgorithm(const X509_ALGOR* alg)
{
    const ASN1_OBJECT* obj = NULL;
    X509_ALGOR_get0(&obj, NULL, NULL, alg);
    char oid[128];
    OBJ_obj2txt(oid, sizeof oid, obj, 1);
    int nid = OBJ_obj2nid(obj);
    if (nid != NID_undef) {
        fprintf(stderr, "%s (%s)", OBJ_nid2sn(nid), oid);
    } else {
        fputs(oid, stderr);
    }
}

static bool isSm2WithSm3(const X509_ALGOR* alg)
{
    const ASN1_OBJECT* obj = NULL;
    X509_ALGOR_get0(&obj, NULL, NULL, alg);
    return OBJ_obj2nid(obj) == NID_SM2_with_SM3;
}

void explainVerified(EVP_PKEY* key, const unsigned char* sig, int sigLen, const unsigned char* data, int dataLen)
{
    X509* cert = readCertificate(CERTCHECK_CERT_PATH);
    if (cert == NULL) {
        ERR_clear_error();
        return;
    }
    // Byte and object comparisons only: a certificate that shows none of
    // these costs no second verification.
    long asReadLen = 0;
    unsigned char* asRead = tbsAsRead(cert, &asReadLen);
    long offset = 0;
    while (asRead != NULL && offset < asReadLen && offset < dataLen && asRead[offset] == data[offset]) {
        ++offset;
    }
    OPENSSL_free(asRead);
    bool notDer = asRead != NULL && (offset != asReadLen || asReadLen != dataLen);
    const X509_ALGOR* outer = NULL;
    X509_get0_signature(NULL, &outer, cert);
    const X509_ALGOR* inner = X509_get0_tbs_sigalg(cert);
    bool outerOther = !isSm2WithSm3(outer);
    bool innerOther = !isSm2WithSm3(inner);
    bool disagree = X509_ALGOR_cmp(outer, inner) != 0;
    int library = 1;
    if (notDer || outerOther || innerOther || disagree) {
#ifdef CERTCHECK_SM2_ID
        library = libraryVerifies(cert, key, CERTCHECK_SM2_ID);
#else
        library = libraryVerifies(cert, key, NULL);
#endif
    }
    // Only about the certificate checked, once the library has its bytes as read.
    if (library != 1 && isTheOneChecked(cert, sig, sigLen, data, dataLen)) {
        fflush(stdout);
        fputs("note: the library's own certificate check (X509_verify, as openssl verify makes it) rejects this "
              "certificate, which this check verifies: ",
              stderr);
        const char* sep = "";
        if (notDer) {
            fprintf(stderr,
                    "its to-be-signed part as it stands in the file (%ld bytes) is not in DER and first differs from "
                    "the DER encoding this check verifies (%d bytes) at byte %ld, while the library verifies the "
                    "bytes as they stand",
                    asReadLen, dataLen, offset);
            sep = "; ";
        }
        if (outerOther) {
            fprintf(stderr, "%sits signatureAlgorithm is ", sep);
            printAlgorithm(outer);
            fputs(", not SM2-with-SM3 (1.2.156.10197.1.501)", stderr);
            sep = "; ";
        }
        if (innerOther) {
            fprintf(stderr, "%sthe signature field of its to-be-signed part is ", sep);
            printAlgorithm(inner);
            fputs(", not SM2-with-SM3 (1.2.156.10197.1.501)", stderr);
            sep = "; ";
        }
        if (disagree) {
            fprintf(stderr, "%sits signatureAlgorithm and the signature field of its to-be-signed part differ", sep);
        }
        fputs(".\n", stderr);
    }
    X509_free(cert);
    ERR_clear_error();
}
