#include "arguments.h"

#include <cstdio>

#include "sigverify_config.h"

namespace {

enum { kKey, kSignature, kId, kDefaultId, kExplain, kExitCode, kOptionCount };

const sm2tools::Option kOptions[kOptionCount] = {
    {"key", sm2tools::kFileName},    {"signature", sm2tools::kFileName}, {"id", sm2tools::kText},
    {"default-id", sm2tools::kFlag}, {"explain", sm2tools::kFlag},       {"exit-code", sm2tools::kFlag},
};

#ifdef SIGVERIFY_SM2_ID
const char* const kBuildId = SIGVERIFY_SM2_ID;
const size_t kBuildIdLen = sizeof(SIGVERIFY_SM2_ID) - 1;
#else
const char* const kBuildId = nullptr;
const size_t kBuildIdLen = 0;
#endif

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
    sm2tools::printVerifierHelpEnd("sigverify", kBuildId, SIGVERIFY_EXPLAIN);
}

void printVersion()
{
    sm2tools::printVersionLines("sigverify", SIGVERIFY_VERSION);
}

const sm2tools::Program kProgram = {"sigverify", printHelp, printVersion, nullptr, kOptions, kOptionCount, "DATA"};

}  // namespace

int readCommandLine(int argc, char** argv, Settings* settings)
{
    *settings = {SIGVERIFY_PUBLIC_KEY_PATH,
                 SIGVERIFY_SIGNATURE_PATH,
                 SIGVERIFY_DATA_PATH,
                 kBuildId,
                 kBuildIdLen,
                 SIGVERIFY_EXPLAIN != 0,
                 false};
    if (argc <= 1) {
        return sm2tools::kRunGoesOn;
    }
    sm2tools::CommandLine line;
    int status = sm2tools::parseCommandLine(argc, argv, kProgram, &line);
    if (status != sm2tools::kRunGoesOn) {
        return status;
    }
    const char* const* v = line.values;
    status = sm2tools::takeIdOptions(kProgram, v[kId], v[kDefaultId], &settings->sm2Id, &settings->sm2IdLen);
    if (status != sm2tools::kRunGoesOn) {
        return status;
    }
    settings->keyPath = v[kKey] != nullptr ? v[kKey] : settings->keyPath;
    settings->signaturePath = v[kSignature] != nullptr ? v[kSignature] : settings->signaturePath;
    settings->dataPath = line.operand != nullptr ? line.operand : settings->dataPath;
    settings->explain = settings->explain || v[kExplain] != nullptr;
    settings->exitCode = v[kExitCode] != nullptr;
    return sm2tools::kRunGoesOn;
}

int checkStandardOutput(int status)
{
    return sm2tools::checkStandardOutput(kProgram.name, status);
}
