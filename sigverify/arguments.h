// The two arguments sigverify answers, --help and --version; a run without
// arguments never comes here.
#pragma once

#include "common/arguments.h"

// Answers the arguments of a run that has any and returns its exit status:
// 0 after the help or the version, kStatusUsage (after one line on standard
// error) for anything else, kStatusOutputLost when the answer could not be
// written. Nothing is read or written but the answer.
int answerArguments(int argc, char** argv);

// The run's exit status once everything is printed: kStatusOutputLost, after
// one line on standard error, when standard output could not take it all.
int checkStandardOutput(int status);
