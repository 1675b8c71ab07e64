// certcheck's command line: each option overrides one of the build's
// constants for the run; a run without arguments is the build's own.
#pragma once

#include "common/arguments.h"

// With the identifier, --explain (hints and notes) and --exit-code.
struct Settings : sm2tools::VerifierSettings {
    const char* certPath;    // "-": standard input
    const char* issuerPath;  // a PEM public key, or a PEM certificate when keyFromCert
    bool keyFromCert;
};

// Fills *settings from the build's constants and the command line and returns
// sm2tools::kRunGoesOn; or returns the exit status of a run that ends here:
// --help, --version, or a command line it does not take (after one line on
// standard error). Nothing is read or written but that answer.
int readCommandLine(int argc, char** argv, Settings* settings);

// The run's exit status once everything is printed: kStatusOutputLost, after
// one line on standard error, when standard output could not take it all.
int checkStandardOutput(int status);
