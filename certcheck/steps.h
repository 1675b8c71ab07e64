// certcheck's steps, in the order main takes them. The readers hand what
// they read to the caller, who releases it: the buffers with OPENSSL_free,
// the key with EVP_PKEY_free.
#pragma once

#include <openssl/evp.h>

// The first certificate's signature value (the BIT STRING's content octets)
// in a new buffer, dumped; *sig left alone after the error line.
void getSignatureValueFromPEM(const char* path, unsigned char** sig, int* sigLen);

// The first certificate's to-be-signed part, freshly DER-encoded, in a new
// buffer, dumped; *data left alone after the error line.
void getSignatureDataFromPEM(const char* path, unsigned char** data, int* dataLen);

// A PEM public key (SubjectPublicKeyInfo), dumped; null when it cannot be read.
EVP_PKEY* getPublicKeyFromfile(const char* path);

// The subject public key of the first PEM certificate, dumped; null when it
// cannot be read.
EVP_PKEY* getPublicKeyFromCertPem(const char* path);

// Whether sig verifies over data under key with SM3 (and the build's SM2
// identifier); despite the name it only verifies.
bool doSM2Sign(const unsigned char* data, int dataLen, const unsigned char* sig, int sigLen, EVP_PKEY* key);
