#include "arguments.h"

#include <cstdio>

#include <openssl/crypto.h>
#include <openssl/opensslv.h>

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
    printf("  SM2 identifier:  \"%s\"\n", SIGVERIFY_SM2_ID);
#else
    printf("  SM2 identifier:  the library's default\n");
#endif
    printf("  explain build:   %s\n"
           "  built with:      %s\n"
           "\n"
           "Manual page: sigverify(1), \"man sigverify\".\n",
           SIGVERIFY_EXPLAIN ? "yes, hints on standard error when a signature does not verify" : "no",
           OPENSSL_VERSION_TEXT);
}

void printVersion()
{
    printf("sigverify (sm2tools) %s\n"
           "built with:   %s\n"
           "running with: %s\n",
           SIGVERIFY_VERSION, OPENSSL_VERSION_TEXT, OpenSSL_version(OPENSSL_VERSION));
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
