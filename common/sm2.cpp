#include "sm2.h"

#include <cstdio>
#include <cstring>

#include <openssl/ec.h>
#include <openssl/err.h>

#include "owned.h"
#include "series.h"

namespace sm2tools {

const char kGmId[] = "1234567812345678";

int idTries(IdTry* tries, const char* configured, bool checksWithoutId)
{
    int n = 0;
    tries[n++] = {"", false, false};
    tries[n++] = {kGmId, false, false};
    if (configured != nullptr) {
        int same = strcmp(configured, "") == 0 ? 0 : strcmp(configured, kGmId) == 0 ? 1 : -1;
        if (same >= 0) {
            tries[same].checked = true;
        } else {
            tries[n++] = {configured, true, false};
        }
    } else if (checksWithoutId) {
        tries[n++] = {nullptr, true, false};
    }
    return n;
}

void printShellWord(const char* word)
{
    if (strspn(word, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._+,:@%/-") == strlen(word)) {
        fputs(word, stderr);
        return;
    }
    fputc('\'', stderr);
    for (const char* p = word; *p != '\0'; ++p) {
        if (*p == '\'') {
            fputs("'\\''", stderr);
        } else {
            fputc(*p, stderr);
        }
    }
    fputc('\'', stderr);
}

bool libraryFailed()
{
    bool failed = false;
    for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
        failed = failed || isCommonReason(ERR_GET_REASON(e));
    }
    return failed;
}

IdOutcome nameVerifyingId(const IdTry* tries, int n, bool unsure, const char* option)
{
    for (int i = 0; i < n; ++i) {
        if (tries[i].checked && tries[i].verifies) {
            return kIdsInconclusive;
        }
    }
    for (int i = 0; i < n; ++i) {
        if (tries[i].verifies) {
            const char* id = tries[i].id;
            fprintf(stderr,
                    "hint: the signature verifies with the %sSM2 identifier \"%s\", which this run does not "
                    "check with: run with --id=",
                    *id == '\0' ? "empty " : "", id);
            printShellWord(id);
            fprintf(stderr, ", or build with -D%s=\"%s\".\n", option, id);
            return kOtherIdVerifies;
        }
    }
    return unsure ? kIdsUnsure : kNoIdVerifies;
}

namespace {

// A signature value read as a SEQUENCE of two INTEGERs, r and s, in DER or in
// any of the other forms BER allows (long-form lengths of up to four octets,
// an indefinite SEQUENCE, INTEGERs with octets to spare). The library's
// reader is not asked: from 3.0 on it takes a value with a negative INTEGER,
// or one with octets to spare, for no SEQUENCE of two INTEGERs at all.
struct SignatureReading {
    bool sequence;  // a SEQUENCE of two INTEGERs, and nothing else in it
    bool der;       // every length and INTEGER in its shortest form
    size_t used;    // the SEQUENCE's octets
    size_t derLen;  // what DER takes for the same r and s
    int sign[2];    // r's and s's: -1, 0 or 1
};

// The octets of a length in DER: a short form, or a long one of the fewest octets.
size_t derLengthOctets(size_t len)
{
    size_t n = 1;
    for (size_t rest = len; len >= 0x80 && rest > 0; rest >>= 8) {
        ++n;
    }
    return n;
}

// The length octets at p, no more than avail: how many (0: none can be read).
size_t readLength(const unsigned char* p, size_t avail, size_t* len, bool* indefinite, bool* minimal)
{
    *len = 0;
    *indefinite = false;
    *minimal = true;
    if (avail == 0) {
        return 0;
    }
    if (p[0] < 0x80) {
        *len = p[0];
        return 1;
    }
    if (p[0] == 0x80) {
        *indefinite = true;
        *minimal = false;
        return 1;
    }
    size_t n = p[0] & 0x7fU;
    if (n > 4 || n >= avail) {
        return 0;
    }
    for (size_t i = 1; i <= n; ++i) {
        *len = (*len << 8) | p[i];
    }
    *minimal = p[1] != 0 && *len >= 0x80;
    return n + 1;
}

// One INTEGER at *p, before end: its sign, whether it is in DER and the
// octets DER takes for it; *p moves past it. False when there is none.
bool readInteger(const unsigned char** p, const unsigned char* end, int* sign, bool* der, size_t* derLen)
{
    const unsigned char* q = *p;
    size_t avail = static_cast<size_t>(end - q);
    if (avail < 2 || q[0] != 0x02) {
        return false;
    }
    size_t len = 0;
    bool indefinite = false;
    bool minimal = false;
    size_t octets = readLength(q + 1, avail - 1, &len, &indefinite, &minimal);
    if (octets == 0 || indefinite || len == 0 || len > avail - 1 - octets) {
        return false;
    }
    const unsigned char* c = q + 1 + octets;
    bool zero = true;
    for (size_t i = 0; i < len; ++i) {
        zero = zero && c[i] == 0;
    }
    *sign = (c[0] & 0x80) != 0 ? -1 : zero ? 0 : 1;
    // Octets that only repeat the sign bit of the next one.
    size_t shortest = len;
    const unsigned char* first = c;
    while (shortest > 1 && ((first[0] == 0x00 && first[1] < 0x80) || (first[0] == 0xff && first[1] >= 0x80))) {
        ++first;
        --shortest;
    }
    *der = minimal && shortest == len;
    *derLen = 1 + derLengthOctets(shortest) + shortest;
    *p = c + len;
    return true;
}

SignatureReading readSignature(const unsigned char* sig, size_t sigLen)
{
    SignatureReading r = {false, false, 0, 0, {0, 0}};
    if (sigLen < 2 || sig[0] != 0x30) {
        return r;
    }
    size_t len = 0;
    bool indefinite = false;
    bool minimal = false;
    size_t octets = readLength(sig + 1, sigLen - 1, &len, &indefinite, &minimal);
    if (octets == 0 || (!indefinite && len > sigLen - 1 - octets)) {
        return r;
    }
    const unsigned char* p = sig + 1 + octets;
    const unsigned char* end = indefinite ? sig + sigLen : p + len;
    bool der[2] = {false, false};
    size_t derLen[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        if (!readInteger(&p, end, &r.sign[i], &der[i], &derLen[i])) {
            return r;
        }
    }
    if (indefinite) {
        // The end-of-contents octets.
        if (end - p < 2 || p[0] != 0 || p[1] != 0) {
            return r;
        }
        p += 2;
    } else if (p != end) {
        return r;
    }
    r.sequence = true;
    r.der = minimal && der[0] && der[1];
    r.used = static_cast<size_t>(p - sig);
    size_t content = derLen[0] + derLen[1];
    r.derLen = 1 + derLengthOctets(content) + content;
    return r;
}

// One INTEGER in DER for the unsigned big-endian value v of n octets, at out.
size_t putInteger(unsigned char* out, const unsigned char* v, size_t n)
{
    while (n > 1 && v[0] == 0) {
        ++v;
        --n;
    }
    size_t pad = (v[0] & 0x80) != 0 ? 1 : 0;
    out[0] = 0x02;
    out[1] = static_cast<unsigned char>(n + pad);
    out[2] = 0;
    memcpy(out + 2 + pad, v, n);
    return 2 + pad + n;
}

// The largest r or s put side by side that is checked: a 571-bit curve's.
enum { kMostHalf = 72 };

// A value of twice the key's size in bytes, read as r and s side by side and
// encoded as DER, checked with each identifier tried, the one the run checks
// with first: the try it verifies with, or null.
const IdTry* sideBySideVerifies(const unsigned char* sig, long sigLen, EVP_PKEY* key, const DerVerifier* verifier)
{
    long half = (keyBits(key) + 7) / 8;
    if (verifier == nullptr || half <= 0 || half > kMostHalf || sigLen != 2 * half) {
        return nullptr;
    }
    const size_t h = static_cast<size_t>(half);
    unsigned char integers[2 * (3 + kMostHalf)];
    size_t len = putInteger(integers, sig, h);
    len += putInteger(integers + len, sig + h, h);
    unsigned char der[3 + sizeof integers];
    size_t header = 0;
    der[header++] = 0x30;
    if (len >= 0x80) {
        der[header++] = 0x81;
    }
    der[header++] = static_cast<unsigned char>(len);
    memcpy(der + header, integers, len);
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < verifier->n; ++i) {
            if (verifier->tries[i].checked == (pass == 0) &&
                verifier->verify(verifier->arg, i, der, header + len) == 1) {
                return &verifier->tries[i];
            }
        }
    }
    return nullptr;
}

// What the signs of r and s are, as a hint words it; null when both are above zero.
const char* badSigns(const int sign[2])
{
    static const char* const kWords[3][3] = {
        {"r and s are negative", "r is negative and its s is zero", "r is negative"},
        {"r is zero and its s is negative", "r and s are zero", "r is zero"},
        {"s is negative", "s is zero", nullptr},
    };
    return kWords[sign[0] + 1][sign[1] + 1];
}

void hintSigns(const char* what, long sigLen, bool der, const char* signs)
{
    fprintf(stderr,
            "hint: %s (%ld bytes) is a %s its %s: r and s of an SM2 or ECDSA signature are above zero and below "
            "the order of the curve, so it verifies under no key.\n",
            what, sigLen, der ? "DER SEQUENCE of two INTEGERs, but" : "SEQUENCE of two INTEGERs not in DER, and",
            signs);
}

// A value that is not a SEQUENCE of two INTEGERs: r and s side by side only
// where that verifies.
void hintNotSequence(const char* what, const unsigned char* sig, long sigLen, EVP_PKEY* key,
                     const DerVerifier* verifier)
{
    const IdTry* t = sideBySideVerifies(sig, sigLen, key, verifier);
    if (t == nullptr) {
        fprintf(stderr, "hint: %s (%ld bytes) is not a DER SEQUENCE of two INTEGERs, r and s, as it must be.\n", what,
                sigLen);
        return;
    }
    fprintf(stderr,
            "hint: %s (%ld bytes) is not a DER SEQUENCE of two INTEGERs: it is r and s side by side, which verify "
            "encoded as one",
            what, sigLen);
    if (t->checked) {
        fputs("; encode them as a DER SEQUENCE of two INTEGERs.\n", stderr);
        return;
    }
    fprintf(stderr,
            " with the %sSM2 identifier \"%s\", which this run does not check with; encode them as a DER SEQUENCE "
            "of two INTEGERs, and run with --id=",
            *t->id == '\0' ? "empty " : "", t->id);
    printShellWord(t->id);
    fputs(".\n", stderr);
}

}  // namespace

bool isDerSequenceOfTwoIntegers(const unsigned char* bytes, size_t len)
{
    SignatureReading r = readSignature(bytes, len);
    return r.sequence && r.der && r.used == len;
}

bool hintEncoding(const char* what, const unsigned char* sig, long sigLen, EVP_PKEY* key, const DerVerifier* verifier)
{
    if (sigLen <= 0) {
        fprintf(stderr, "hint: %s is empty: an SM2 signature is a DER SEQUENCE of two INTEGERs, r and s.\n", what);
        return true;
    }
    SignatureReading r = readSignature(sig, static_cast<size_t>(sigLen));
    const char* signs = r.sequence ? badSigns(r.sign) : nullptr;
    if (!r.sequence) {
        hintNotSequence(what, sig, sigLen, key, verifier);
        return true;
    }
    if (!r.der) {
        if (signs != nullptr) {
            hintSigns(what, sigLen, false, signs);
        } else {
            fprintf(stderr,
                    "hint: %s (%ld bytes) is a SEQUENCE of two INTEGERs but not in DER, which takes %zu bytes for "
                    "it: re-encode it in DER.\n",
                    what, sigLen, r.derLen);
        }
        return true;
    }
    if (signs != nullptr) {
        hintSigns(what, sigLen, true, signs);
    }
    long used = static_cast<long>(r.used);
    if (used < sigLen) {
        long extra = sigLen - used;
        fprintf(stderr,
                "hint: %s (%ld bytes) has %ld %s after its DER SEQUENCE of two INTEGERs (%ld bytes): "
                "remove %s.\n",
                what, sigLen, extra, extra == 1 ? "byte" : "bytes", used, extra == 1 ? "it" : "them");
        return true;
    }
    return signs != nullptr;
}

void hintLibraryFailed()
{
    fputs("hint: the library failed while checking the signature again with the SM2 identifiers, so no cause is named: "
          "it may have run short of memory.\n",
          stderr);
}

void hintLastResort(const IdTry* tries, int n, const char* cause)
{
    fputs("hint: none of the SM2 identifiers tried (", stderr);
    const char* sep = "";
    for (int i = 0; i < n; ++i) {
        if (tries[i].id != nullptr) {
            fprintf(stderr, "%s\"%s\"", sep, tries[i].id);
            sep = ", ";
        }
    }
    // An identifier not tried fits as well as any other cause.
    fprintf(stderr,
            ") makes the signature verify: %s, unless it was signed with an SM2 identifier not tried: run with "
            "--id=ID to check with one.\n",
            cause);
}

}  // namespace sm2tools
