#include "arguments.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iostream>

#include <sys/stat.h>

#include <openssl/crypto.h>
#include <openssl/opensslv.h>

#include "eckeygen_config.h"
#include "options.h"

namespace {

using eckeygen::kOperand;
using eckeygen::kOptionCount;
using eckeygen::kOptions;
using eckeygen::kPrivate;
using eckeygen::kPublic;

void printHelp()
{
    std::cout << "Usage: eckeygen [--private=FILE] [--public=FILE]\n"
                 "       eckeygen --help | --version\n"
                 "\n"
                 "Makes a NIST P-256 key pair and saves it as a PEM private key file and a\n"
                 "PEM public key file, replacing an earlier pair as a whole. What is not\n"
                 "given on the command line is this build's own; without arguments it\n"
                 "writes this build's files.\n"
                 "\n"
                 "  --private=FILE      where the private key goes (mode 0600)\n"
                 "  --public=FILE       where the public key goes\n"
                 "\n"
                 "This build writes, unless told otherwise:\n"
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

const sm2tools::Program kProgram = {"eckeygen",      printHelp,    printVersion, answered,
                                    kOptions.data(), kOptionCount, kOperand};

// The directory a key file goes into and the name it takes there, as the
// save uses them: a rename replaces the name, so only the directory is
// resolved (symbolic links and all); a link at the name itself is replaced,
// not followed. False when the directory is not there to compare.
bool placeOf(const char* path, struct stat* dir, const char** name)
{
    const char* slash = std::strrchr(path, '/');
    char dirPath[PATH_MAX] = ".";
    if (slash != nullptr) {
        size_t len = slash == path ? 1 : static_cast<size_t>(slash - path);
        if (len >= sizeof dirPath) {
            return false;
        }
        std::memcpy(dirPath, path, len);
        dirPath[len] = '\0';
    }
    *name = slash != nullptr ? slash + 1 : path;
    return stat(dirPath, dir) == 0;
}

// Whether both keys would take one name: the same text, or the same name in
// the same directory however the directory is spelt.
bool sameFile(const char* privatePath, const char* publicPath)
{
    if (std::strcmp(privatePath, publicPath) == 0) {
        return true;
    }
    struct stat privDir {};
    struct stat pubDir {};
    const char* privName = nullptr;
    const char* pubName = nullptr;
    return placeOf(privatePath, &privDir, &privName) && placeOf(publicPath, &pubDir, &pubName) &&
           privDir.st_dev == pubDir.st_dev && privDir.st_ino == pubDir.st_ino && std::strcmp(privName, pubName) == 0;
}

int takeLine(const sm2tools::CommandLine& line, Settings* settings)
{
    const char* const* v = line.values;
    settings->privatePath = v[kPrivate] != nullptr ? v[kPrivate] : settings->privatePath;
    settings->publicPath = v[kPublic] != nullptr ? v[kPublic] : settings->publicPath;
    if (sameFile(settings->privatePath, settings->publicPath)) {
        return sm2tools::usageError(kProgram, "the private key \"%s\" and the public key \"%s\" name one file",
                                    settings->privatePath, settings->publicPath);
    }
    return sm2tools::kRunGoesOn;
}

}  // namespace

int readCommandLine(int argc, char** argv, Settings* settings)
{
    return sm2tools::readCommandLine(argc, argv, kProgram, {ECKEYGEN_PRIVATE_KEY_PATH, ECKEYGEN_PUBLIC_KEY_PATH},
                                     settings, takeLine);
}
