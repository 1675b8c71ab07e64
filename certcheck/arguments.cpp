#include "arguments.h"

#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/opensslv.h>

#include "certcheck_config.h"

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
    printf("  SM2 identifier:  \"%s\"\n", CERTCHECK_SM2_ID);
#else
    printf("  SM2 identifier:  the library's default\n");
#endif
    printf("  explain build:   %s\n"
           "  built with:      %s\n"
           "\n"
           "Manual page: certcheck(1), \"man certcheck\".\n",
           CERTCHECK_EXPLAIN ? "yes, hints on standard error when a signature does not verify" : "no",
           OPENSSL_VERSION_TEXT);
}

static void printVersion()
{
    printf("certcheck (sm2tools) %s\n"
           "built with:   %s\n"
           "running with: %s\n",
           CERTCHECK_VERSION, OPENSSL_VERSION_TEXT, OpenSSL_version(OPENSSL_VERSION));
}

int answerArguments(int argc, char** argv)
{
    const char* first = argv[1];
    bool help = strcmp(first, "--help") == 0;
    bool version = strcmp(first, "--version") == 0;
    // One of the two, alone; otherwise the first argument not taken is named.
    const char* unknown = (help || version) ? (argc > 2 ? argv[2] : NULL) : first;
    if (unknown != NULL) {
        fputs("certcheck: unknown argument \"", stderr);
        printArgument(unknown);
        fputs("\"; it takes none (see certcheck --help)\n", stderr);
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
    fputs("certcheck: cannot write standard output; what it printed is lost\n", stderr);
    return kStatusOutputLost;
}
