// sigverify's explain build: after a check that did not verify, "hint: "
// lines on standard error name the causes that apply, in this order: another
// SM2 identifier, a key that is not SM2, a signature file that is not DER;
// failing these, that the signed bytes or the key differ. The work, another
// pass over the data among it, is done only then, so a check that verifies
// costs what it costs without them.

#include "explain.h"
#include "series.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

// GM/T 0009's identifier, the one real SM2 CAs sign with.
static const char kGmId[] = "1234567812345678";

// An identifier to check again with; a null id sets none (the library's default).
struct IdTry {
    const char* id;
    bool checked;  // the one this build checks with
    bool verifies;
};

// The empty identifier, GM/T 0009's and the one this build checks with. On
// 1.1.1 a build without an identifier checks no SM2 signature at all, so it
// has none of its own to try.
static int idTries(IdTry* tries)
{
    int n = 0;
    tries[n++] = {"", false, false};
    tries[n++] = {kGmId, false, false};
#ifdef SIGVERIFY_SM2_ID
    int same = strcmp(SIGVERIFY_SM2_ID, "") == 0 ? 0 : strcmp(SIGVERIFY_SM2_ID, kGmId) == 0 ? 1 : -1;
    if (same >= 0) {
        tries[same].checked = true;
    } else {
        tries[n++] = {SIGVERIFY_SM2_ID, true, false};
    }
#else
    if (kChecksSm2WithoutId) {
        tries[n++] = {NULL, true, false};
    }
#endif
    return n;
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

// kIdsUnsure: a try came to no plain answer, for the library's own failure.
enum IdOutcome { kNoIdVerifies, kOtherIdVerifies, kIdsInconclusive, kIdsUnsure };

// Checks again with each identifier, all in one more pass over the data (the
// digest starts with a value made from the identifier), and names one that
// verifies. Should the data not read as before, or the one this build checks
// with verify now, no identifier is named.
static IdOutcome hintIdentifier(IdTry* tries, int n, EVP_PKEY* key, const unsigned char* sig, long sigLen,
                                const DataFile& data)
{
    // As the identifier build does: only as SM2 does 1.1.1 check it.
    checkAsSm2(key);
    EVP_MD_CTX* ctx[3] = {NULL, NULL, NULL};
    EVP_PKEY_CTX* own[3] = {NULL, NULL, NULL};
    for (int i = 0; i < n; ++i) {
        ctx[i] = verifyContext(key, tries[i].id, &own[i]);
    }
    // Exactly the size the check read.
    const size_t total = static_cast<size_t>(data.size);
    size_t done = 0;
    bool read = fseek(data.stream, 0, SEEK_SET) == 0;
    while (read) {
        size_t want = total - done < data.chunkSize ? total - done : data.chunkSize;
        read = fread(data.chunk, 1, want, data.stream) == want;
        for (int i = 0; read && i < n; ++i) {
            if (ctx[i] != NULL && EVP_DigestUpdate(ctx[i], data.chunk, want) <= 0) {
                EVP_MD_CTX_free(ctx[i]);
                ctx[i] = NULL;
            }
        }
        done += want;
        if (done >= total) {
            break;
        }
    }
    bool checkedVerifies = false;
    bool unsure = !read;
    for (int i = 0; i < n; ++i) {
        int verified = -1;
        if (read && ctx[i] != NULL) {
            ERR_clear_error();
            // Finalised in place: the copy it otherwise makes answers 0, with
            // nothing queued, when its allocation fails, which reads as a "no".
            EVP_MD_CTX_set_flags(ctx[i], EVP_MD_CTX_FLAG_FINALISE);
            verified = EVP_DigestVerifyFinal(ctx[i], sig, static_cast<size_t>(sigLen));
        }
        tries[i].verifies = verified == 1;
        // Only a plain "no" says that the identifier does not verify: a try
        // that could not be made, or in which the library itself failed (an
        // allocation among them), says nothing.
        unsure = unsure || (verified != 1 && (verified != 0 || libraryFailed()));
        checkedVerifies = checkedVerifies || (tries[i].checked && tries[i].verifies);
        EVP_MD_CTX_free(ctx[i]);
        EVP_PKEY_CTX_free(own[i]);
    }
    IdOutcome outcome = checkedVerifies || !read ? kIdsInconclusive : unsure ? kIdsUnsure : kNoIdVerifies;
    for (int i = 0; read && !checkedVerifies && outcome != kOtherIdVerifies && i < n; ++i) {
        if (tries[i].verifies) {
            const char* id = tries[i].id;
            fprintf(stderr,
                    "hint: the signature verifies with the %sSM2 identifier \"%s\", which this build does not check "
                    "with: build it with -DSIGVERIFY_SM2_ID=\"%s\".\n",
                    *id == '\0' ? "empty " : "", id, id);
            outcome = kOtherIdVerifies;
        }
    }
    if (!read) {
        fputs("hint: the data file could not be read again in full, so no identifier is named: it may have changed "
              "during the check.\n",
              stderr);
    }
    return outcome;
}

static void hintKey(EVP_PKEY* key)
{
    fputs("hint: the key is ", stderr);
    printKeyType(key);
    fputs(", not an SM2 key: for an SM2 signature, give the signer's SM2 public key.\n", stderr);
}

// An SM2 (or ECDSA) signature is the DER SEQUENCE of two INTEGERs, r and s,
// and nothing after it.
static bool hintEncoding(const unsigned char* sig, long sigLen, EVP_PKEY* key)
{
    const char* what = "the signature file";
    if (sigLen <= 0) {
        fprintf(stderr, "hint: %s is empty: an SM2 signature is a DER SEQUENCE of two INTEGERs, r and s.\n", what);
        return true;
    }
    const unsigned char* p = sig;
    ECDSA_SIG* parsed = d2i_ECDSA_SIG(NULL, &p, sigLen);
    if (parsed == NULL) {
        if (sigLen == 2L * ((keyBits(key) + 7) / 8)) {
            fprintf(stderr,
                    "hint: %s (%ld bytes) is not a DER SEQUENCE of two INTEGERs: %ld bytes is r and s side by side; "
                    "encode them as a DER SEQUENCE of two INTEGERs.\n",
                    what, sigLen, sigLen);
        } else {
            fprintf(stderr, "hint: %s (%ld bytes) is not a DER SEQUENCE of two INTEGERs, r and s, as it must be.\n",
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
                "hint: %s (%ld bytes) is a SEQUENCE of two INTEGERs but not in DER, which takes %d bytes for it: "
                "re-encode it in DER.\n",
                what, sigLen, derLen);
        return true;
    }
    if (used < sigLen) {
        long extra = sigLen - used;
        fprintf(stderr,
                "hint: %s (%ld bytes) has %ld %s after its DER SEQUENCE of two INTEGERs (%ld bytes): "
                "remove %s.\n",
                what, sigLen, extra, extra == 1 ? "byte" : "bytes", used, extra == 1 ? "it" : "them");
        return true;
    }
    return false;
}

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
    fputs(") makes the signature verify: the data differs from what was signed, or the key is not the signer's.\n",
          stderr);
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

// The key file as PEM_read_PUBKEY would take it now, when it does.
static bool hintReadsNow(const char* what, const char* path, const unsigned char* buf, size_t size)
{
    BIO* bio = BIO_new_mem_buf(buf, static_cast<int>(size));
    if (bio == NULL) {
        return false;
    }
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, NULL, NULL, NULL);
    bool reads = key != NULL;
    EVP_PKEY_free(key);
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
static void hintUnreadable(const char* what, const char* path, Kind expected)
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
                fprintf(stderr,
                        "hint: %s %s holds %s in DER, not PEM: convert it with openssl pkey -pubin -inform DER.\n",
                        what, path, noun);
            } else if (der != kUnknown) {
                fprintf(stderr, "hint: %s %s holds %s in DER, not %s in PEM.\n", what, path, kindName(der), noun);
            } else {
                fprintf(stderr, "hint: %s %s is not PEM: no line of it starts with \"-----BEGIN \".\n", what, path);
            }
        } else if (block.kind == expected) {
            if (!hintReadsNow(what, path, buf, size)) {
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

void explainFailure(EVP_PKEY* key, const unsigned char* sig, long sigLen, const DataFile& data)
{
    fflush(stdout);
    IdTry tries[3];
    int n = idTries(tries);
    IdOutcome ids = kNoIdVerifies;
    bool named = false;
    bool sm2 = isSm2Key(key);
    if (sm2) {
        ids = hintIdentifier(tries, n, key, sig, sigLen, data);
    } else {
        hintKey(key);
        named = true;
    }
    if ((sm2 || isEcKey(key)) && hintEncoding(sig, sigLen, key)) {
        named = true;
    }
    if (!named && ids == kIdsUnsure) {
        hintLibraryFailed();
    }
    if (!named && ids == kNoIdVerifies) {
        hintLastResort(tries, n);
    }
    // What the checks queued is not the run's to report.
    ERR_clear_error();
}

void explainUnreadableKey()
{
    fflush(stdout);
    hintUnreadable("the key file", SIGVERIFY_PUBLIC_KEY_PATH, kPublicKey);
    ERR_clear_error();
}
