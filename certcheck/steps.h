// certcheck's steps, in the order main takes them. The readers hand what
// they read to the caller, who releases it: the buffers with OPENSSL_free,
// the key with EVP_PKEY_free. Each reader works from a file read whole into
// memory once (common/input.h); the certificate's two readers share one parse
// of it (null when it did not parse).
#pragma once

#include <cstddef>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/input.h"
#include "common/owned.h"

// The certificate's signature value (the BIT STRING's content octets) in a
// new buffer, dumped; *sig left alone after the error line.
void getSignatureValueFromPEM(const sm2tools::InputFile& file, X509* cert, unsigned char** sig, int* sigLen);

// The certificate's to-be-signed part, freshly DER-encoded, in a new buffer,
// dumped; *data left alone after the error line.
void getSignatureDataFromPEM(const sm2tools::InputFile& file, X509* cert, unsigned char** data, int* dataLen);

// A PEM public key (SubjectPublicKeyInfo), dumped; null when it cannot be read.
EVP_PKEY* getPublicKeyFromfile(const sm2tools::InputFile& file);

// The subject public key of the first PEM certificate, dumped; null when it
// cannot be read. The certificate goes to *issuerCert where one is given.
EVP_PKEY* getPublicKeyFromCertPem(const sm2tools::InputFile& file, sm2tools::OwnedX509* issuerCert);

// Whether sig verifies over data under key with SM3 and the SM2 identifier
// (null: none set); despite the name it only verifies.
bool doSM2Sign(const unsigned char* data, int dataLen, const unsigned char* sig, int sigLen, EVP_PKEY* key,
               const char* sm2Id, size_t sm2IdLen);
