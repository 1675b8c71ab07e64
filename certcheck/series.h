// What differs between the OpenSSL 3.x and 4.x series certcheck is built
// with, and what both main.cpp and the explain build ask of the library in
// the one way that holds under a failed allocation.
#pragma once

#include <cstring>

#include <openssl/err.h>
#include <openssl/evp.h>

// From the name of the key's own type first: the name lookup of
// EVP_PKEY_is_a answers "no" when one of its allocations fails, which would
// leave the identifier out and check with the library's default instead.
inline bool isSm2Key(EVP_PKEY* key)
{
    const char* type = EVP_PKEY_get0_type_name(key);
    return (type != NULL && strcmp(type, "SM2") == 0) || EVP_PKEY_is_a(key, "SM2");
}

// Whether an error reason is one of the library's common ones (an
// allocation, an internal error, a failure passed up from one of its parts).
inline bool isCommonReason(int reason)
{
#ifdef ERR_RFLAG_COMMON
    return (reason & ERR_RFLAG_COMMON) != 0;
#else
    // Before ERR_RFLAG_COMMON, the reasons below 100 are the common ones.
    return reason < 100;
#endif
}
