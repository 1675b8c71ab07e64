// The explain builds' SM2 hints that certcheck and sigverify give alike: the
// identifiers tried again, the signature's encoding, the library's own
// failure and the last resort. Each program words what only it checks.
#pragma once

#include <openssl/evp.h>

namespace sm2tools {

// GM/T 0009's identifier, the one real SM2 CAs sign with.
extern const char kGmId[];

// An identifier to check again with; a null id sets none (the library's default).
struct IdTry {
    const char* id;
    bool checked;  // the one this build checks with
    bool verifies;
};

// The most tries idTries makes.
enum { kMostIdTries = 3 };

// The empty identifier, GM/T 0009's and the one the build checks with
// (configured; null when it sets none, and then only if checksWithoutId: on
// 1.1.1 such a build checks no SM2 signature at all). Returns how many.
int idTries(IdTry* tries, const char* configured, bool checksWithoutId);

// Whether the errors queued tell of the library's own failure (an
// allocation, an internal error, a failure passed up from one of its parts)
// rather than of the signature; the queue is left empty.
bool libraryFailed();

// kIdsUnsure: a try came to no plain answer, for the library's own failure.
enum IdOutcome { kNoIdVerifies, kOtherIdVerifies, kIdsInconclusive, kIdsUnsure };

// What the tries came to. Should the one this build checks with verify now,
// the check failed for another reason and nothing is named; else the first
// that verifies is, with the option that checks with it and the build
// option (such as "CERTCHECK_SM2_ID") that makes it the default.
IdOutcome nameVerifyingId(const IdTry* tries, int n, bool unsure, const char* option);

// How hintEncoding finds out whether a value is r and s side by side: encoded
// as DER, it is checked under the run's key over the run's data with each
// identifier tried. verify answers for tries[i]: 1 it verifies, 0 it does
// not, -1 no answer.
struct DerVerifier {
    const IdTry* tries;
    int n;
    int (*verify)(void* arg, int i, const unsigned char* der, size_t derLen);
    void* arg;
};

// An SM2 (or ECDSA) signature is the DER SEQUENCE of two INTEGERs, r and s,
// both above zero, and nothing after it: a hint naming `what` when the
// signature is not. verifier: null where r and s cannot be checked.
bool hintEncoding(const char* what, const unsigned char* sig, long sigLen, EVP_PKEY* key, const DerVerifier* verifier);

// Whether the bytes are a DER SEQUENCE of two INTEGERs and nothing else.
bool isDerSequenceOfTwoIntegers(const unsigned char* bytes, size_t len);

// A word as a shell takes it back: as it stands where nothing in it is
// special to the shell, else in single quotes.
void printShellWord(const char* word);

// The tries could not all come to a plain answer.
void hintLibraryFailed();

// No identifier verifies: `cause` says what else differs.
void hintLastResort(const IdTry* tries, int n, const char* cause);

}  // namespace sm2tools
