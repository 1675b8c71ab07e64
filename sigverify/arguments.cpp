/*
 * Turns the command line of a sigverify run into the Settings that the run works from.
 * readCommandLine hands the shared sm2tools reader three things: the Program record, the build's
 * own settings to start from, and takeLine, which lays the parsed values over them. The caller
 * goes on with the run when the status is kRunGoesOn and otherwise exits with it.
 * checkStandardOutput belongs after the last print, since it can replace the run's exit status.
 */
#include "arguments.h"

#include <cstdio>

#include "options.h"
#include "sigverify_config.h"

namespace {

using sigverify::kKey;
using sigverify::kOperand;
using sigverify::kOptionCount;
using sigverify::kOptions;
using sigverify::kSignature;

// The arguments after the text fill its %s and %lu in order, so a line added or moved there needs
// its macro moved too. The cast makes the bound match %lu whatever type the macro has.
void printHelp()
{
    printf("Usage: sigverify [--key=FILE] [--signature=FILE] [--id=ID | --default-id]\n"
           "                 [--explain] [--exit-code] [DATA | -]\n"
           "       sigverify --help | --version\n"
           "\n"
           "Checks a detached signature file over a data file under a PEM public key,\n"
           "with the SM3 digest; prints the key's type, then \"ret = 1 ;\" when the\n"
           "signature verifies, \"ret = 0 ;\" when it does not. What is not given on the\n"
           "command line is this build's own; without arguments it reads this build's\n"
           "files.\n"
           "\n"
           "  DATA                the signed data (\"-\": standard input)\n"
           "  --key=FILE          the signer's PEM public key\n"
           "  --signature=FILE    the signature, DER\n"
           "  --id=ID             check with this SM2 identifier (\"--id=\": the empty one)\n"
           "  --default-id        set no SM2 identifier: the library's default\n"
           "  --explain           hints on standard error when the signature does not\n"
           "                      verify\n"
           "  --exit-code         exit 0 when it verifies, 1 otherwise\n"
           "\n"
           "This build reads, unless told otherwise:\n"
           "  public key:      %s\n"
           "  signature:       %s\n"
           "                   (at most %lu bytes are read; a larger one does not verify)\n"
           "  signed data:     %s\n",
           SIGVERIFY_PUBLIC_KEY_PATH, SIGVERIFY_SIGNATURE_PATH, static_cast<unsigned long>(SIGVERIFY_SIGNATURE_MAX),
           SIGVERIFY_DATA_PATH);
    sm2tools::printVerifierHelpEnd("sigverify", SM2TOOLS_BUILD_SM2_ID, SIGVERIFY_EXPLAIN);
}

void printVersion()
{
    sm2tools::printVersionLines("sigverify", SIGVERIFY_VERSION);
}

// The table pointer and the count must describe the same array: kOptionCount is the size of the
// whole table, the shared verifier options included, while kOwnOptionCount is 2.
const sm2tools::Program kProgram = {"sigverify",     printHelp,    printVersion, nullptr,
                                    kOptions.data(), kOptionCount, kOperand};

// The build's own settings, for a run without options.
const Settings kBuilt = {
    {SM2TOOLS_BUILD_SM2_ID, SM2TOOLS_BUILD_SM2_ID_LEN, SIGVERIFY_EXPLAIN != 0, false},
    SIGVERIFY_PUBLIC_KEY_PATH,
    SIGVERIFY_SIGNATURE_PATH,
    SIGVERIFY_DATA_PATH,
};

// The shared options go first, and a status other than kRunGoesOn leaves before any path is
// changed.
int takeLine(const sm2tools::CommandLine& line, Settings* settings)
{
    const int status = sm2tools::takeVerifierOptions(kProgram, line, sigverify::kOwnOptionCount, settings);
    if (status != sm2tools::kRunGoesOn) {
        return status;
    }
    const char* const* v = line.values;
    // Values are indexed by the enum of options.h, whose order must stay that of the table. A null
    // value means the option was not given, so the path already in settings stays.
    settings->keyPath = v[kKey] != nullptr ? v[kKey] : settings->keyPath;
    settings->signaturePath = v[kSignature] != nullptr ? v[kSignature] : settings->signaturePath;
    settings->dataPath = line.operand != nullptr ? line.operand : settings->dataPath;
    return sm2tools::kRunGoesOn;
}

}  // namespace

int readCommandLine(int argc, char** argv, Settings* settings)
{
    return sm2tools::readCommandLine(argc, argv, kProgram, kBuilt, settings, takeLine);
}

int checkStandardOutput(int status)
{
    return sm2tools::checkStandardOutput(kProgram.name, status);
}
