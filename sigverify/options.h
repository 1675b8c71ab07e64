// sigverify's table of options, in the order its help lists them; the tests
// read it too, to hold the help and the manual page to it.
#pragma once

#include "common/arguments.h"

namespace sigverify {

enum { kKey, kSignature, kOwnOptionCount };

constexpr auto kOptions = sm2tools::verifierOptions<kOwnOptionCount>({{
    {"key", sm2tools::kFileName, "FILE"},
    {"signature", sm2tools::kFileName, "FILE"},
}});
constexpr int kOptionCount = static_cast<int>(kOptions.size());

// What the one operand is.
constexpr const char* kOperand = "DATA";

}  // namespace sigverify
