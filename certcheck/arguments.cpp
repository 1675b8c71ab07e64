#include "arguments.h"

#include <cstdio>

#include "certcheck_config.h"

namespace {

void printHelp()
{
    printf("Usage: certcheck\n"
           "       certcheck --help | --version\n"
           "\n"
           "Checks the SM2-with-SM3 signature of a server certificate under its issuer's\n"
           "public key, prints the three inputs as hex and ends with \"ret = 1\" when the\n"
           "signature verifies, \"ret = 0\" when it does not. It takes no other arguments:\n"
           "its files are fixed when it is built.\n"
           "\n"
           "This build reads:\n"
           "  certificate:     %s\n"
           "  issuer key:      %s\n"
           "                   (%s)\n",
           CERTCHECK_CERT_PATH, CERTCHECK_ISSUER_KEY_PATH,
           CERTCHECK_ISSUER_KEY_FROM_CERT ? "a PEM certificate; the key of its first certificate is used"
                                          : "a PEM public key");
#ifdef CERTCHECK_SM2_ID
    sm2tools::printVerifierHelpEnd("certcheck", CERTCHECK_SM2_ID, CERTCHECK_EXPLAIN);
#else
    sm2tools::printVerifierHelpEnd("certcheck", nullptr, CERTCHECK_EXPLAIN);
#endif
}

void printVersion()
{
    sm2tools::printVersionLines("certcheck", CERTCHECK_VERSION);
}

const sm2tools::Program kProgram = {"certcheck", printHelp, printVersion, nullptr};

}  // namespace

int answerArguments(int argc, char** argv)
{
    return sm2tools::answerArguments(argc, argv, kProgram);
}

int checkStandardOutput(int status)
{
    return sm2tools::checkStandardOutput(kProgram.name, status);
}
