// The explain builds' hint for an input the program could not read: what
// the file holds instead, as far as its bytes tell, with nothing claimed that
// the file does not show.
#pragma once

namespace sm2tools {

// What a file holds, or is expected to hold.
enum InputKind { kUnknownInput, kCertificate, kPublicKey, kPrivateKey };

// After the program could not read `what` at `path` as `expected` (PEM, by
// PEM_read_X509 or PEM_read_PUBKEY): why. For the issuer's certificate, a
// public key of an algorithm the library does not know is named too.
void hintUnreadable(const char* what, const char* path, InputKind expected, bool issuer);

}  // namespace sm2tools
