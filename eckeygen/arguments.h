// The two arguments eckeygen answers, --help and --version; a run without
// arguments never comes here, and a run with any never makes a key.
#pragma once

#include "common/arguments.h"

using sm2tools::kStatusOutputLost;

// Answers the arguments of a run that has any and returns its exit status:
// 0 after the help or the version, kStatusUsage (after one line on standard
// error) for anything else, kStatusOutputLost when the answer could not be
// written. Nothing is read or written but the answer.
int answerArguments(int argc, char** argv);
