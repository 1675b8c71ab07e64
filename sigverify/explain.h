// The hints of a run with --explain (the default of an explain build): after
// a check that did not verify, "hint: " lines on standard error name why.
// The identifiers are tried side by side with the check, over the same chunks
// of data, so that nothing is read twice and a pipe can be explained too.
#pragma once

#include <cstddef>

#include <openssl/evp.h>

#include "common/input.h"
#include "common/series.h"
#include "common/sm2.h"

// The identifier tries of one run, each with a context of its own that the
// data is hashed into beside the check's.
struct IdTries {
    sm2tools::IdTry tries[sm2tools::kMostIdTries];
    sm2tools::VerifyContext contexts[sm2tools::kMostIdTries];
    // Copies of the contexts before their final, kept for a signature that
    // may be r and s side by side: checked again once encoded as DER.
    sm2tools::OwnedMdCtx spares[sm2tools::kMostIdTries];
    int n = 0;
    // False when the data came up short in a pass made for the tries alone
    // (the check's init failed, so it read none itself).
    bool dataRead = true;
};

// Sets up the tries for an SM2 key before the data is hashed; configuredId is
// the identifier the run checks with (null: none set). Called after the
// check's own init: on 1.1.1 the tries take the key as SM2, which the check
// must not.
void startIdTries(IdTries* tries, EVP_PKEY* key, const char* configuredId);

// One chunk of the data into every try still open (one whose update fails
// is closed).
void hashIdTries(IdTries* tries, const unsigned char* bytes, size_t len);

// Called once the verdict (or the init's failure) is out, with the inputs
// the check had; tries: as set up and fed, for an SM2 key; sigPath: the
// signature file as the run named it.
void explainFailure(IdTries* tries, EVP_PKEY* key, const unsigned char* sig, long sigLen, const char* sigPath);

// Called once the key's failure line is out, with the bytes read: which
// file, and why.
void explainUnreadableKey(const sm2tools::InputFile& keyFile);
