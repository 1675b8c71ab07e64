#include "arguments.h"

#include <cerrno>
#include <cstring>
#include <iostream>

#include <openssl/crypto.h>
#include <openssl/opensslv.h>

#include "eckeygen_config.h"

namespace {

// The argument as given, control bytes as \xNN, so that the message stays one line.
void printArgument(const char* arg)
{
    const char* digits = "0123456789ABCDEF";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(arg); *p != '\0'; ++p) {
        if (*p < 0x20 || *p == 0x7f) {
            std::cerr << "\\x" << digits[*p >> 4] << digits[*p & 0xf];
        } else {
            std::cerr << static_cast<char>(*p);
        }
    }
}

void printHelp()
{
    std::cout << "Usage: eckeygen\n"
                 "       eckeygen --help | --version\n"
                 "\n"
                 "Makes a NIST P-256 key pair and saves it as a PEM private key file and a\n"
                 "PEM public key file, replacing an earlier pair as a whole. It takes no\n"
                 "other arguments: its files are fixed when it is built.\n"
                 "\n"
                 "This build writes:\n"
                 "  private key:     "
              << ECKEYGEN_PRIVATE_KEY_PATH
              << " (mode 0600)\n"
                 "  public key:      "
              << ECKEYGEN_PUBLIC_KEY_PATH
              << "\n"
                 "  built with:      " OPENSSL_VERSION_TEXT "\n"
                 "\n"
                 "Manual page: eckeygen(1), \"man eckeygen\".\n";
}

void printVersion()
{
    std::cout << "eckeygen (sm2tools) " ECKEYGEN_VERSION "\n"
                 "built with:   " OPENSSL_VERSION_TEXT "\n"
                 "running with: "
              << OpenSSL_version(OPENSSL_VERSION) << "\n";
}

}  // namespace

int answerArguments(int argc, char** argv)
{
    const char* first = argv[1];
    bool help = std::strcmp(first, "--help") == 0;
    bool version = std::strcmp(first, "--version") == 0;
    // One of the two, alone; otherwise the first argument not taken is named.
    const char* unknown = (help || version) ? (argc > 2 ? argv[2] : nullptr) : first;
    if (unknown != nullptr) {
        std::cerr << "eckeygen: unknown argument \"";
        printArgument(unknown);
        std::cerr << "\"; it takes none (see eckeygen --help)" << std::endl;
        return kStatusUsage;
    }
    if (help) {
        printHelp();
    } else {
        printVersion();
    }
    errno = 0;
    std::cout.flush();
    if (!std::cout) {
        int err = errno;
        std::cerr << "Error: Failed to print the " << (help ? "help" : "version") << " to standard output"
                  << (err != 0 ? ": " : "") << (err != 0 ? std::strerror(err) : "") << "." << std::endl;
        return kStatusOutputLost;
    }
    return 0;
}
