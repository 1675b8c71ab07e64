#include "arguments.h"

#include <cstdio>

#include "certcheck_config.h"

namespace {

enum { kIssuerKey, kIssuerCert, kId, kDefaultId, kExplain, kExitCode, kOptionCount };

const sm2tools::Option kOptions[kOptionCount] = {
    {"issuer-key", sm2tools::kFileName}, {"issuer-cert", sm2tools::kFileName}, {"id", sm2tools::kText},
    {"default-id", sm2tools::kFlag},     {"explain", sm2tools::kFlag},         {"exit-code", sm2tools::kFlag},
};

#ifdef CERTCHECK_SM2_ID
const char* const kBuildId = CERTCHECK_SM2_ID;
const size_t kBuildIdLen = sizeof(CERTCHECK_SM2_ID) - 1;
#else
const char* const kBuildId = nullptr;
const size_t kBuildIdLen = 0;
#endif

void printHelp()
{
    printf("Usage: certcheck [--issuer-key=FILE | --issuer-cert=FILE] [--id=ID | --default-id]\n"
           "                 [--explain] [--exit-code] [CERTIFICATE | -]\n"
           "       certcheck --help | --version\n"
           "\n"
           "Checks the SM2-with-SM3 signature of a certificate under its issuer's public\n"
           "key, prints the three inputs as hex and ends with \"ret = 1\" when the\n"
           "signature verifies, \"ret = 0\" when it does not. What is not given on the\n"
           "command line is this build's own; without arguments it reads this build's\n"
           "files.\n"
           "\n"
           "  CERTIFICATE         the PEM certificate to check (\"-\": standard input)\n"
           "  --issuer-key=FILE   the issuer's PEM public key\n"
           "  --issuer-cert=FILE  the issuer's PEM certificate; the key of its first\n"
           "                      certificate is used\n"
           "  --id=ID             check with this SM2 identifier (\"--id=\": the empty one)\n"
           "  --default-id        set no SM2 identifier: the library's default\n"
           "  --explain           hints on standard error when the signature does not\n"
           "                      verify, notes when it does\n"
           "  --exit-code         exit 0 when it verifies, 1 when it does not\n"
           "\n"
           "This build reads, unless told otherwise:\n"
           "  certificate:     %s\n"
           "  issuer key:      %s\n"
           "                   (%s)\n",
           CERTCHECK_CERT_PATH, CERTCHECK_ISSUER_KEY_PATH,
           CERTCHECK_ISSUER_KEY_FROM_CERT ? "a PEM certificate; the key of its first certificate is used"
                                          : "a PEM public key");
    sm2tools::printVerifierHelpEnd("certcheck", kBuildId, CERTCHECK_EXPLAIN);
}

void printVersion()
{
    sm2tools::printVersionLines("certcheck", CERTCHECK_VERSION);
}

const sm2tools::Program kProgram = {"certcheck", printHelp,    printVersion, nullptr,
                                    kOptions,    kOptionCount, "CERTIFICATE"};

}  // namespace

int readCommandLine(int argc, char** argv, Settings* settings)
{
    *settings = {CERTCHECK_CERT_PATH,
                 CERTCHECK_ISSUER_KEY_PATH,
                 CERTCHECK_ISSUER_KEY_FROM_CERT != 0,
                 kBuildId,
                 kBuildIdLen,
                 CERTCHECK_EXPLAIN != 0,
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
    if (v[kIssuerKey] != nullptr && v[kIssuerCert] != nullptr) {
        return sm2tools::usageError(kProgram, "--issuer-key and --issuer-cert name the issuer twice; give one");
    }
    status = sm2tools::takeIdOptions(kProgram, v[kId], v[kDefaultId], &settings->sm2Id, &settings->sm2IdLen);
    if (status != sm2tools::kRunGoesOn) {
        return status;
    }
    if (line.operand != nullptr) {
        settings->certPath = line.operand;
    }
    if (v[kIssuerKey] != nullptr || v[kIssuerCert] != nullptr) {
        settings->keyFromCert = v[kIssuerCert] != nullptr;
        settings->issuerPath = settings->keyFromCert ? v[kIssuerCert] : v[kIssuerKey];
    }
    settings->explain = settings->explain || v[kExplain] != nullptr;
    settings->exitCode = v[kExitCode] != nullptr;
    return sm2tools::kRunGoesOn;
}

int checkStandardOutput(int status)
{
    return sm2tools::checkStandardOutput(kProgram.name, status);
}
