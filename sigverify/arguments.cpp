#include "arguments.h"

#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/opensslv.h>

#include "sigverify_config.h"

// The argument as given, control bytes as \xNN, so that the message stays one line.
static void printArgument(const char* arg)
{
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(arg); *p != '\0'; ++p) {
        if (*p < 0x20 || *p == 0x7f) {
            fprintf(stderr, "\\x%02X", *p);
        } else {
            fputc(*p, stderr);
        }
    }
}

static void printHelp()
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

static void printVersion()
{
    printf("sigverify (sm2tools) %s\n"
           "built with:   %s\n"
           "running with: %s\n",
           SIGVERIFY_VERSION, OPENSSL_VERSION_TEXT, OpenSSL_version(OPENSSL_VERSION));
}

int answerArguments(int argc, char** argv)
{
    const char* first = argv[1];
    bool help = strcmp(first, "--help") == 0;
    bool version = strcmp(first, "--version") == 0;
    // One of the two, alone; otherwise the first argument not taken is named.
    const char* unknown = (help || version) ? (argc > 2 ? argv[2] : NULL) : first;
    if (unknown != NULL) {
        fputs("sigverify: unknown argument \"", stderr);
        printArgument(unknown);
        fputs("\"; it takes none (see sigverify --help)\n", stderr);
        return kStatusUsage;
    }
    if (help) {
        printHelp();
    } else {
        printVersion();
    }
    return checkStandardOutput(0);
}

int checkStandardOutput(int status)
{
    if (fflush(stdout) == 0 && ferror(stdout) == 0) {
        return status;
    }
    // No reason: a write that failed before the last one (a flush ahead of a
    // line on standard error) leaves none behind.
    fputs("sigverify: cannot write standard output; what it printed is lost\n", stderr);
    return kStatusOutputLost;
}
