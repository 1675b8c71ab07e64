// The explain build's hints: after a check that did not verify, "hint: "
// lines on standard error name why. Without the option explainFailure does
// nothing and none of the hint code is compiled in.
#pragma once

#include <cstddef>
#include <cstdio>

#include <openssl/evp.h>

#include "data_file.h"
#include "sigverify_config.h"

#if SIGVERIFY_EXPLAIN
// Called once the verdict (or the init's failure) is out, with the inputs the
// check had; the data file is read again from its start.
void explainFailure(EVP_PKEY* key, const unsigned char* sig, long sigLen, const DataFile& data);
// Called once the key's failure line is out: which file, and why.
void explainUnreadableKey();
#else
inline void explainFailure(EVP_PKEY* /*key*/, const unsigned char* /*sig*/, long /*sigLen*/, const DataFile& /*data*/)
{
}
inline void explainUnreadableKey()
{
}
#endif
