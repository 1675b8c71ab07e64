// The explain build's hints: after a check that did not verify, "hint: "
// lines on standard error name why; after one that verifies, a "note: " line
// says where the library's own certificate check would not. Without the
// option these do nothing and none of the hint code is compiled in.
#pragma once

#include <openssl/evp.h>

#include "certcheck_config.h"

#if CERTCHECK_EXPLAIN
// Called once the verdict line is out, with the inputs the check had.
void explainFailure(EVP_PKEY* key, const unsigned char* sig, int sigLen, const unsigned char* data, int dataLen);
// Called once "ret = 1" is out: a "note: " line where the library's own
// certificate check would not verify the certificate, and why.
void explainVerified(EVP_PKEY* key, const unsigned char* sig, int sigLen, const unsigned char* data, int dataLen);
// Called once the issuer key's failure line is out: which file, and why;
// the certificate's too when the check could not read it either.
void explainUnreadableIssuerKey(bool certificateRead);
#else
inline void explainFailure(EVP_PKEY* /*key*/, const unsigned char* /*sig*/, int /*sigLen*/,
                           const unsigned char* /*data*/, int /*dataLen*/)
{
}
inline void explainVerified(EVP_PKEY* /*key*/, const unsigned char* /*sig*/, int /*sigLen*/,
                            const unsigned char* /*data*/, int /*dataLen*/)
{
}
inline void explainUnreadableIssuerKey(bool /*certificateRead*/)
{
}
#endif
