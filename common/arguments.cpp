#include "arguments.h"

#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/opensslv.h>

namespace sm2tools {

namespace {

// The argument as given, control bytes as \xNN, so that the message stays one line.
void printArgument(const char* arg)
{
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(arg); *p != '\0'; ++p) {
        if (*p < 0x20 || *p == 0x7f) {
            fprintf(stderr, "\\x%02X", *p);
        } else {
            fputc(*p, stderr);
        }
    }
}

}  // namespace

int answerArguments(int argc, char** argv, const Program& program)
{
    const char* first = argv[1];
    bool help = strcmp(first, "--help") == 0;
    bool version = strcmp(first, "--version") == 0;
    // One of the two, alone; otherwise the first argument not taken is named.
    const char* unknown = (help || version) ? (argc > 2 ? argv[2] : nullptr) : first;
    if (unknown != nullptr) {
        fprintf(stderr, "%s: unknown argument \"", program.name);
        printArgument(unknown);
        fprintf(stderr, "\"; it takes none (see %s --help)\n", program.name);
        return kStatusUsage;
    }
    if (help) {
        program.printHelp();
    } else {
        program.printVersion();
    }
    return program.answered != nullptr ? program.answered(program, help) : checkStandardOutput(program.name, 0);
}

void printVerifierHelpEnd(const char* name, const char* sm2Id, bool explain)
{
    if (sm2Id != nullptr) {
        printf("  SM2 identifier:  \"%s\"\n", sm2Id);
    } else {
        printf("  SM2 identifier:  the library's default\n");
    }
    printf("  explain build:   %s\n"
           "  built with:      %s\n"
           "\n"
           "Manual page: %s(1), \"man %s\".\n",
           explain ? "yes, hints on standard error when a signature does not verify" : "no", OPENSSL_VERSION_TEXT, name,
           name);
}

void printVersionLines(const char* name, const char* version)
{
    printf("%s (sm2tools) %s\n"
           "built with:   %s\n"
           "running with: %s\n",
           name, version, OPENSSL_VERSION_TEXT, OpenSSL_version(OPENSSL_VERSION));
}

int checkStandardOutput(const char* name, int status)
{
    if (fflush(stdout) == 0 && ferror(stdout) == 0) {
        return status;
    }
    // No reason: a write that failed before the last one (a flush ahead of a
    // line on standard error) leaves none behind.
    fprintf(stderr, "%s: cannot write standard output; what it printed is lost\n", name);
    return kStatusOutputLost;
}

}  // namespace sm2tools
