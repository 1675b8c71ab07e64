// sigverify's hints: after a check that did not verify, "hint: " lines on
// standard error name the causes that apply, in this order: another SM2
// identifier, a key that is not SM2, a signature file that is not DER (or
// is base64 or hex text of DER); failing these, that the signed bytes or the
// key differ. The identifiers
// are checked in the check's own pass over the data, one context each, so a
// run that explains reads its data once, as one that does not.

#include "explain.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/err.h>

#include "common/owned.h"
#include "common/unreadable.h"

using sm2tools::IdOutcome;

void startIdTries(IdTries* t, EVP_PKEY* key, const char* configuredId)
{
    t->n = sm2tools::idTries(t->tries, configuredId, sm2tools::kChecksSm2WithoutId);
    // As a run with an identifier does: only as SM2 does 1.1.1 check it.
    sm2tools::checkAsSm2(key);
    for (int i = 0; i < t->n; ++i) {
        t->contexts[i] = sm2tools::verifyContext(key, t->tries[i].id);
    }
}

void hashIdTries(IdTries* t, const unsigned char* bytes, size_t len)
{
    for (int i = 0; i < t->n; ++i) {
        sm2tools::VerifyContext& v = t->contexts[i];
        if (v.ctx != nullptr && EVP_DigestUpdate(v.ctx.get(), bytes, len) <= 0) {
            v.ctx.reset();
        }
    }
}

namespace {

// Finishes each try and names one that verifies. Should the data not have
// been read in full, or the one this run checks with verify now, no
// identifier is named.
IdOutcome hintIdentifier(IdTries* t, const unsigned char* sig, long sigLen, bool keepSpares)
{
    bool unsure = !t->dataRead;
    for (int i = 0; i < t->n; ++i) {
        sm2tools::VerifyContext& v = t->contexts[i];
        int verified = -1;
        if (t->dataRead && v.ctx != nullptr) {
            ERR_clear_error();
            if (keepSpares) {
                // A copy that fails leaves that try unchecked.
                t->spares[i].reset(EVP_MD_CTX_new());
                if (t->spares[i] != nullptr && EVP_MD_CTX_copy_ex(t->spares[i].get(), v.ctx.get()) <= 0) {
                    t->spares[i].reset();
                }
            }
            // Finalised in place: the copy it otherwise makes answers 0, with
            // nothing queued, when its allocation fails, which reads as a "no".
            EVP_MD_CTX_set_flags(v.ctx.get(), EVP_MD_CTX_FLAG_FINALISE);
            verified = EVP_DigestVerifyFinal(v.ctx.get(), sig, static_cast<size_t>(sigLen));
        }
        t->tries[i].verifies = verified == 1;
        // Only a plain "no" says that the identifier does not verify: a try
        // that could not be made, or in which the library itself failed (an
        // allocation among them), says nothing.
        unsure = unsure || (verified != 1 && (verified != 0 || sm2tools::libraryFailed()));
        // The digest context before the key context handed over to it.
        v.ctx.reset();
        v.handedOver.reset();
    }
    if (!t->dataRead) {
        fputs("hint: the data file could not be read again in full, so no identifier is named: it may have changed "
              "during the check.\n",
              stderr);
        return sm2tools::kIdsInconclusive;
    }
    return sm2tools::nameVerifyingId(t->tries, t->n, unsure, "SIGVERIFY_SM2_ID");
}

// r and s side by side, encoded as DER, finalised on the try's copy.
int verifiesOnSpare(void* arg, int i, const unsigned char* der, size_t derLen)
{
    IdTries* t = static_cast<IdTries*>(arg);
    EVP_MD_CTX* spare = t->spares[i].get();
    if (spare == nullptr) {
        return -1;
    }
    ERR_clear_error();
    EVP_MD_CTX_set_flags(spare, EVP_MD_CTX_FLAG_FINALISE);
    int verified = EVP_DigestVerifyFinal(spare, der, derLen);
    t->spares[i].reset();
    if (verified == 1) {
        return 1;
    }
    return verified == 0 && !sm2tools::libraryFailed() ? 0 : -1;
}

// A digit's value in base64 or hex (either case); -1 for none.
int digitValue(int c, bool hex)
{
    static const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    static const char kHex[] = "0123456789abcdef";
    const char* digits = hex ? kHex : kBase64;
    const char* at = c != 0 ? strchr(digits, hex ? tolower(c) : c) : nullptr;
    return at != nullptr ? static_cast<int>(at - digits) : -1;
}

// Base64 or hex text of a signature: the octets it stands for, at out
// (room for room), and how many; 0 for text of neither kind, or of more.
// Only what the command the hint gives decodes: base64 with its padding, or
// hex digits, each in lines.
size_t decodeText(const unsigned char* text, size_t len, bool hex, unsigned char* out, size_t room)
{
    const int width = hex ? 4 : 6;
    unsigned long bits = 0;
    int held = 0;
    size_t n = 0;
    size_t digits = 0;
    size_t padding = 0;
    for (size_t i = 0; i < len; ++i) {
        if (text[i] == '\n') {
            continue;
        }
        ++digits;
        if (!hex && text[i] == '=') {
            ++padding;
            continue;
        }
        int value = digitValue(text[i], hex);
        if (value < 0 || padding > 0) {
            return 0;
        }
        bits = (bits << width) | static_cast<unsigned long>(value);
        held += width;
        if (held >= 8) {
            if (n == room) {
                return 0;
            }
            held -= 8;
            out[n++] = static_cast<unsigned char>(bits >> held);
            bits &= (1UL << held) - 1;
        }
    }
    const bool whole = hex ? digits % 2 == 0 : digits % 4 == 0 && padding <= 2;
    return whole ? n : 0;
}

// A signature file that holds base64 or hex text of a DER signature: named
// as such, with a command that decodes it (coreutils alone).
bool hintSignatureText(const char* sigPath, const unsigned char* sig, long sigLen)
{
    if (sigLen <= 0) {
        return false;
    }
    // r and s of the largest curves take less in DER.
    unsigned char decoded[256];
    for (int kind = 0; kind < 2; ++kind) {
        const bool hex = kind == 0;
        size_t n = decodeText(sig, static_cast<size_t>(sigLen), hex, decoded, sizeof decoded);
        if (n == 0 || !sm2tools::isDerSequenceOfTwoIntegers(decoded, n)) {
            continue;
        }
        // The decoded file beside it: "x.der" gives "x.decoded.der".
        const size_t pathLen = strlen(sigPath);
        const size_t stem = pathLen >= 4 && strcmp(sigPath + pathLen - 4, ".der") == 0 ? pathLen - 4 : pathLen;
        static const char kSuffix[] = ".decoded.der";
        sm2tools::OwnedBytes out(static_cast<unsigned char*>(malloc(stem + sizeof kSuffix)));
        if (out == nullptr) {
            return false;
        }
        char* outPath = reinterpret_cast<char*>(out.get());
        memcpy(outPath, sigPath, stem);
        memcpy(outPath + stem, kSuffix, sizeof kSuffix);
        fprintf(stderr,
                "hint: the signature file (%ld bytes) holds %s text of a DER SEQUENCE of two INTEGERs (%zu bytes), "
                "not the DER itself: decode it with %s < ",
                sigLen, hex ? "hex" : "base64", n, hex ? "tr a-f A-F" : "base64 -d");
        sm2tools::printShellWord(sigPath);
        fputs(hex ? " | basenc --base16 -d > " : " > ", stderr);
        sm2tools::printShellWord(outPath);
        fputs(", and run with --signature=", stderr);
        sm2tools::printShellWord(outPath);
        fputs(".\n", stderr);
        return true;
    }
    return false;
}

void hintKey(EVP_PKEY* key)
{
    fputs("hint: the key is ", stderr);
    sm2tools::printKeyType(key);
    fputs(", not an SM2 key: for an SM2 signature, give the signer's SM2 public key.\n", stderr);
}

}  // namespace

void explainFailure(IdTries* tries, EVP_PKEY* key, const unsigned char* sig, long sigLen, const char* sigPath)
{
    fflush(stdout);
    IdOutcome ids = sm2tools::kNoIdVerifies;
    bool named = false;
    bool sm2 = sm2tools::isSm2Key(key);
    if (sm2) {
        // Of a value of r and s's size, copies are kept to check it as r and s.
        ids = hintIdentifier(tries, sig, sigLen, sigLen == 2L * ((sm2tools::keyBits(key) + 7) / 8));
    } else {
        hintKey(key);
        named = true;
    }
    const sm2tools::DerVerifier verifier = {tries->tries, tries->n, verifiesOnSpare, tries};
    if ((sm2 || sm2tools::isEcKey(key)) &&
        (hintSignatureText(sigPath, sig, sigLen) ||
         sm2tools::hintEncoding("the signature file", sig, sigLen, key, sm2 ? &verifier : nullptr))) {
        named = true;
    }
    if (!named && ids == sm2tools::kIdsUnsure) {
        sm2tools::hintLibraryFailed();
    }
    if (!named && ids == sm2tools::kNoIdVerifies) {
        sm2tools::hintLastResort(
            tries->tries, tries->n,
            "the data differs from what was signed, the signature file was not made over it, or the key is not "
            "the signer's");
    }
    // What the checks queued is not the run's to report.
    ERR_clear_error();
}

void explainUnreadableKey(const sm2tools::InputFile& keyFile)
{
    fflush(stdout);
    sm2tools::hintUnreadable("the key file", keyFile, sm2tools::kPublicKey, false);
    ERR_clear_error();
}
