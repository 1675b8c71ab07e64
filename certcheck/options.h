// certcheck's table of options, in the order its help lists them; the tests
// read it too, to hold the help and the manual page to it.
#pragma once

#include "common/arguments.h"

namespace certcheck {

enum { kIssuerKey, kIssuerCert, kOwnOptionCount };

constexpr auto kOptions = sm2tools::verifierOptions<kOwnOptionCount>({{
    {"issuer-key", sm2tools::kFileName, "FILE"},
    {"issuer-cert", sm2tools::kFileName, "FILE"},
}});
constexpr int kOptionCount = static_cast<int>(kOptions.size());

// What the one operand is.
constexpr const char* kOperand = "CERTIFICATE";

}  // namespace certcheck
