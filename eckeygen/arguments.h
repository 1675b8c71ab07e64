// eckeygen's command line: --private and --public each override one of the
// build's paths for the run; a run without arguments is the build's own.
#pragma once

#include "common/arguments.h"

using sm2tools::kStatusOutputLost;

struct Settings {
    const char* privatePath;
    const char* publicPath;
};

// Fills *settings from the build's paths and the command line and returns
// sm2tools::kRunGoesOn; or returns the exit status of a run that ends here:
// 0 after the help or the version, kStatusOutputLost when that answer could
// not be written, sm2tools::kStatusUsage (after one line on standard error)
// for a command line it does not take, the same file for both keys among
// them. No file is read or written but the answer.
int readCommandLine(int argc, char** argv, Settings* settings);
