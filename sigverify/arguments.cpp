#include "arguments.h"

#include <cstdio>

#include "sigverify_config.h"

namespace {

void printHelp()
{
    printf("Usage: sigverify\n"
           "       sigverify --help | --version\n"
           "\n"
           "Checks a detached signature file over a data file under a PEM public key,\n"
           "with the SM3 digest; prints the key's type, then \"ret = 1 ;\" when the\n"
           "signature verifies, \"ret = 0 ;\" when it does not. It takes no other\n"
           "arguments: its files are fixed when it is built.\n"
           "\n"
           "This build reads:\n"
           "  public key:      %s\n"
           "  signature:       %s\n"
           "                   (at most %lu bytes are read; a larger one does not verify)\n"
           "  signed data:     %s\n",
           SIGVERIFY_PUBLIC_KEY_PATH, SIGVERIFY_SIGNATURE_PATH, static_cast<unsigned long>(SIGVERIFY_SIGNATURE_MAX),
           SIGVERIFY_DATA_PATH);
#ifdef SIGVERIFY_SM2_ID
    sm2tools::printVerifierHelpEnd("sigverify", SIGVERIFY_SM2_ID, SIGVERIFY_EXPLAIN);
#else
    sm2tools::printVerifierHelpEnd("sigverify", nullptr, SIGVERIFY_EXPLAIN);
#endif
}

void printVersion()
{
    sm2tools::printVersionLines("sigverify", SIGVERIFY_VERSION);
}

const sm2tools::Program kProgram = {"sigverify", printHelp, printVersion, nullptr};

}  // namespace

int answerArguments(int argc, char** argv)
{
    return sm2tools::answerArguments(argc, argv, kProgram);
}

int checkStandardOutput(int status)
{
    return sm2tools::checkStandardOutput(kProgram.name, status);
}
