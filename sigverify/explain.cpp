// sigverify's hints: after a check that did not verify, "hint: " lines on
// standard error name the causes that apply, in this order: another SM2
// identifier, a key that is not SM2, a signature file that is not DER;
// failing these, that the signed bytes or the key differ. The identifiers
// are checked in the check's own pass over the data, one context each, so a
// run that explains reads its data once, as one that does not.

#include "explain.h"

#include <cstdio>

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
IdOutcome hintIdentifier(IdTries* t, const unsigned char* sig, long sigLen)
{
    bool unsure = !t->dataRead;
    for (int i = 0; i < t->n; ++i) {
        sm2tools::VerifyContext& v = t->contexts[i];
        int verified = -1;
        if (t->dataRead && v.ctx != nullptr) {
            ERR_clear_error();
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

void hintKey(EVP_PKEY* key)
{
    fputs("hint: the key is ", stderr);
    sm2tools::printKeyType(key);
    fputs(", not an SM2 key: for an SM2 signature, give the signer's SM2 public key.\n", stderr);
}

}  // namespace

void explainFailure(IdTries* tries, EVP_PKEY* key, const unsigned char* sig, long sigLen)
{
    fflush(stdout);
    IdOutcome ids = sm2tools::kNoIdVerifies;
    bool named = false;
    bool sm2 = sm2tools::isSm2Key(key);
    if (sm2) {
        ids = hintIdentifier(tries, sig, sigLen);
    } else {
        hintKey(key);
        named = true;
    }
    if ((sm2 || sm2tools::isEcKey(key)) && sm2tools::hintEncoding("the signature file", sig, sigLen, key)) {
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
