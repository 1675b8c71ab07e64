// Owning handles for what the library and the C library hand out: each is
// a std::unique_ptr whose deleter is the matching free, so that the object
// is released once, by its owner, at whatever exit the owner leaves by.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace sm2tools {

// The deleter of one type: the library's free function, as a constant.
template <typename T, void (*Free)(T*)> struct FreeWith {
    void operator()(T* p) const
    {
        Free(p);
    }
};

namespace detail {
// BIO_free and fclose return a status, OPENSSL_free is a macro: each gets a
// function of the deleter's shape.
inline void freeBio(BIO* bio)
{
    BIO_free(bio);
}
inline void closeFile(FILE* fp)
{
    fclose(fp);
}
inline void freeOpenSslBytes(unsigned char* p)
{
    OPENSSL_free(p);
}
inline void freeBytes(unsigned char* p)
{
    free(p);
}
}  // namespace detail

using OwnedX509 = std::unique_ptr<X509, FreeWith<X509, X509_free>>;
using OwnedPkey = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY, EVP_PKEY_free>>;
using OwnedMdCtx = std::unique_ptr<EVP_MD_CTX, FreeWith<EVP_MD_CTX, EVP_MD_CTX_free>>;
using OwnedPkeyCtx = std::unique_ptr<EVP_PKEY_CTX, FreeWith<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using OwnedBio = std::unique_ptr<BIO, FreeWith<BIO, detail::freeBio>>;
#ifdef OPENSSL_SUPPRESS_DEPRECATED
// The EC_KEY calls are deprecated from 3.0 on: only a build that says it
// uses them (eckeygen) has the handle.
using OwnedEcKey = std::unique_ptr<EC_KEY, FreeWith<EC_KEY, EC_KEY_free>>;
#endif
using OwnedEcdsaSig = std::unique_ptr<ECDSA_SIG, FreeWith<ECDSA_SIG, ECDSA_SIG_free>>;
using OwnedOctets = std::unique_ptr<ASN1_OCTET_STRING, FreeWith<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
// Bytes from OPENSSL_malloc, or written by an i2d_ call that allocates.
using OwnedOpenSslBytes = std::unique_ptr<unsigned char, FreeWith<unsigned char, detail::freeOpenSslBytes>>;
// Bytes from malloc.
using OwnedBytes = std::unique_ptr<unsigned char, FreeWith<unsigned char, detail::freeBytes>>;
// A stream from fopen, closed without a look at the status: for files only
// read. A file written is closed by hand, where the close's failure counts.
using OwnedFile = std::unique_ptr<FILE, FreeWith<FILE, detail::closeFile>>;

}  // namespace sm2tools
