#include "arguments.h"

#include <cerrno>
#include <cstring>
#include <iostream>

#include <openssl/crypto.h>
#include <openssl/opensslv.h>

#include "eckeygen_config.h"

namespace {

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

// The help and the version have a line of their own when they are lost.
int answered(const sm2tools::Program& /*program*/, bool help)
{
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

const sm2tools::Program kProgram = {"eckeygen", printHelp, printVersion, answered};

}  // namespace

int answerArguments(int argc, char** argv)
{
    return sm2tools::answerArguments(argc, argv, kProgram);
}
