// certcheck's hints, on with --explain (the default of a build configured
// with -DSM2TOOLS_EXPLAIN=ON): after a check that did not verify, "hint: "
// lines on standard error name why; after one that verifies, a "note: " line
// says where the library's own certificate check would not. They work from
// what the check read: the same bytes, the same parse; no file is read again.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "arguments.h"
#include "common/input.h"
#include "common/owned.h"

// What the hints look at besides the check's buffers and key.
struct Explanation {
    const Settings* settings = nullptr;
    const sm2tools::InputFile* certificate = nullptr;
    const sm2tools::InputFile* issuer = nullptr;
    // The certificate written out before its to-be-signed part was
    // re-encoded: that part as it came in the file, the rest in DER. Bytes
    // only, parsed again only where a hint or note needs the library's own
    // check of it; null when there was none, or writing it failed.
    sm2tools::OwnedOpenSslBytes asRead;
    long asReadLen = 0;
    // The certificate as the check parsed it: its names and extensions as
    // read, its to-be-signed part re-encoded.
    sm2tools::OwnedX509 checked;
    // The issuer's certificate as the key was taken from it (keyFromCert).
    sm2tools::OwnedX509 issuerCert;
};

// Called after the signature value's step and before the to-be-signed
// part's, with the certificate they share (null: it did not parse).
Explanation keepForExplaining(const Settings& settings, const sm2tools::InputFile& certificate, X509* cert);
// Called once the verdict line is out, with the inputs the check had.
void explainFailure(const Explanation& e, EVP_PKEY* key, const unsigned char* sig, int sigLen,
                    const unsigned char* data, int dataLen);
// Called once "ret = 1" is out: a "note: " line where the library's own
// certificate check would not verify the certificate, and why.
void explainVerified(const Explanation& e, EVP_PKEY* key, const unsigned char* data, int dataLen);
// Called once the issuer key's failure line is out: which file, and why;
// the certificate's too when the check could not read it either.
void explainUnreadableIssuerKey(const Explanation& e, bool certificateRead);
