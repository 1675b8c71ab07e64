// eckeygen's table of options, in the order its help lists them; the tests
// read it too, to hold the help and the manual page to it.
#pragma once

#include <array>

#include "common/arguments.h"

namespace eckeygen {

enum { kPrivate, kPublic, kOptionCount };

constexpr std::array<sm2tools::Option, kOptionCount> kOptions = {{
    {"private", sm2tools::kFileName, "FILE"},
    {"public", sm2tools::kFileName, "FILE"},
}};
static_assert(static_cast<int>(kOptionCount) <= static_cast<int>(sm2tools::kMostOptions),
              "a command line holds kMostOptions values");

// It takes no operand.
constexpr const char* kOperand = nullptr;

}  // namespace eckeygen
