// The explain build's hints: after a check that did not verify, "hint: "
// lines on standard error name why. Without the option explainFailure does
// nothing and none of the hint code is compiled in.
#pragma once

#include <openssl/evp.h>

#include "certcheck_config.h"

#if CERTCHECK_EXPLAIN
// Called once the verdict line is out, with the inputs the check had.
void explainFailure(EVP_PKEY* key, const unsigned char* sig, int sigLen, const unsigned char* data, int dataLen);
// Called once the issuer key's failure line is out: which file, and why.
void explainUnreadableIssuerKey();
#else
inline void explainFailure(EVP_PKEY* /*key*/, const unsigned char* /*sig*/, int /*sigLen*/,
                           const unsigned char* /*data*/, int /*dataLen*/)
{
}
inline void explainUnreadableIssuerKey()
{
}
#endif
