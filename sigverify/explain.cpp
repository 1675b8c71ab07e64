// sigverify's explain build: after a check that did not verify, "hint: "
// lines on standard error name the causes that apply, in this order: another
// SM2 identifier, a key that is not SM2, a signature file that is not DER;
// failing these, that the signed bytes or the key differ. The work, another
// pass over the data among it, is done only then, so a check that verifies
// costs what it costs without them.

#include "explain.h"

#include <cstdio>

#include <openssl/err.h>

#include "common/owned.h"
#include "common/series.h"
#include "common/sm2.h"
#include "common/unreadable.h"

using sm2tools::IdOutcome;
using sm2tools::IdTry;
using sm2tools::VerifyContext;

namespace {

#ifdef SIGVERIFY_SM2_ID
const char* const kConfiguredId = SIGVERIFY_SM2_ID;
#else
const char* const kConfiguredId = nullptr;
#endif

// The data file read again from its start, exactly the size the check read,
// a chunk at a time into each context still open (one whose update fails is
// closed); false when it does not read as before.
bool hashDataAgain(VerifyContext* v, int n, const DataFile& data)
{
    const size_t total = static_cast<size_t>(data.size);
    size_t done = 0;
    bool read = fseek(data.stream.get(), 0, SEEK_SET) == 0;
    while (read) {
        size_t want = total - done < data.chunkSize ? total - done : data.chunkSize;
        read = fread(data.chunk.get(), 1, want, data.stream.get()) == want;
        for (int i = 0; read && i < n; ++i) {
            if (v[i].ctx != nullptr && EVP_DigestUpdate(v[i].ctx.get(), data.chunk.get(), want) <= 0) {
                v[i].ctx.reset();
            }
        }
        done += want;
        if (done >= total) {
            break;
        }
    }
    return read;
}

// Checks again with each identifier, all in one more pass over the data (the
// digest starts with a value made from the identifier), and names one that
// verifies. Should the data not read as before, or the one this build checks
// with verify now, no identifier is named.
IdOutcome hintIdentifier(IdTry* tries, int n, EVP_PKEY* key, const unsigned char* sig, long sigLen,
                         const DataFile& data)
{
    // As the identifier build does: only as SM2 does 1.1.1 check it.
    sm2tools::checkAsSm2(key);
    VerifyContext v[sm2tools::kMostIdTries];
    for (int i = 0; i < n; ++i) {
        v[i] = sm2tools::verifyContext(key, tries[i].id);
    }
    const bool read = hashDataAgain(v, n, data);
    bool unsure = !read;
    for (int i = 0; i < n; ++i) {
        int verified = -1;
        if (read && v[i].ctx != nullptr) {
            ERR_clear_error();
            // Finalised in place: the copy it otherwise makes answers 0, with
            // nothing queued, when its allocation fails, which reads as a "no".
            EVP_MD_CTX_set_flags(v[i].ctx.get(), EVP_MD_CTX_FLAG_FINALISE);
            verified = EVP_DigestVerifyFinal(v[i].ctx.get(), sig, static_cast<size_t>(sigLen));
        }
        tries[i].verifies = verified == 1;
        // Only a plain "no" says that the identifier does not verify: a try
        // that could not be made, or in which the library itself failed (an
        // allocation among them), says nothing.
        unsure = unsure || (verified != 1 && (verified != 0 || sm2tools::libraryFailed()));
        // The digest context before the key context handed over to it.
        v[i].ctx.reset();
        v[i].handedOver.reset();
    }
    if (!read) {
        fputs("hint: the data file could not be read again in full, so no identifier is named: it may have changed "
              "during the check.\n",
              stderr);
        return sm2tools::kIdsInconclusive;
    }
    return sm2tools::nameVerifyingId(tries, n, unsure, "SIGVERIFY_SM2_ID");
}

void hintKey(EVP_PKEY* key)
{
    fputs("hint: the key is ", stderr);
    sm2tools::printKeyType(key);
    fputs(", not an SM2 key: for an SM2 signature, give the signer's SM2 public key.\n", stderr);
}

}  // namespace

void explainFailure(EVP_PKEY* key, const unsigned char* sig, long sigLen, const DataFile& data)
{
    fflush(stdout);
    IdTry tries[sm2tools::kMostIdTries];
    int n = sm2tools::idTries(tries, kConfiguredId, sm2tools::kChecksSm2WithoutId);
    IdOutcome ids = sm2tools::kNoIdVerifies;
    bool named = false;
    bool sm2 = sm2tools::isSm2Key(key);
    if (sm2) {
        ids = hintIdentifier(tries, n, key, sig, sigLen, data);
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
        sm2tools::hintLastResort(tries, n, "the data differs from what was signed, or the key is not the signer's");
    }
    // What the checks queued is not the run's to report.
    ERR_clear_error();
}

void explainUnreadableKey()
{
    fflush(stdout);
    sm2tools::hintUnreadable("the key file", SIGVERIFY_PUBLIC_KEY_PATH, sm2tools::kPublicKey, false);
    ERR_clear_error();
}
