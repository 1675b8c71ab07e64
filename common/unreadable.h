// The explain builds' hint for an input the program could not read: what
// the file holds instead, as far as its bytes tell, with nothing claimed that
// the file does not show.
#pragma once

#include "input.h"

namespace sm2tools {

// What a file holds, or is expected to hold.
enum InputKind { kUnknownInput, kCertificate, kPublicKey, kPrivateKey };

// After the program could not read `what` from the bytes of `in` as
// `expected` (PEM, as PEM_read_X509 or PEM_read_PUBKEY reads it): why. For the
// issuer's certificate, a public key of an algorithm the library does not
// know is named too.
void hintUnreadable(const char* what, const InputFile& in, InputKind expected, bool issuer);

}  // namespace sm2tools
