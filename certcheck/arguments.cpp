/*
 * Turns certcheck's command line into a Settings for one run and supplies the help and version
 * text. The parsing itself is left to sm2tools::readCommandLine, which gets the program's
 * description (kProgram), the build's defaults (kBuilt) and takeLine as a callback that applies
 * certcheck's own rules to the parsed line. A status other than kRunGoesOn ends the run.
 */
#include "arguments.h"

#include <cstdio>

#include "certcheck_config.h"
#include "options.h"

namespace {

using certcheck::kIssuerCert;
using certcheck::kIssuerKey;
using certcheck::kOperand;
using certcheck::kOptionCount;
using certcheck::kOptions;

void printHelp()
{
    // The three %s are filled in order by the certificate path, the issuer path and the phrase
    // saying which kind of file that is. The text is a printf format, so a literal percent sign in
    // it must be doubled.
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
    sm2tools::printVerifierHelpEnd("certcheck", SM2TOOLS_BUILD_SM2_ID, CERTCHECK_EXPLAIN);
}

void printVersion()
{
    sm2tools::printVersionLines("certcheck", CERTCHECK_VERSION);
}

// Initialised by position: the entries must stay in the order of sm2tools::Program's fields.
const sm2tools::Program kProgram = {"certcheck",     printHelp,    printVersion, nullptr,
                                    kOptions.data(), kOptionCount, kOperand};

// The build's own settings, for a run without options.
const Settings kBuilt = {
    {SM2TOOLS_BUILD_SM2_ID, SM2TOOLS_BUILD_SM2_ID_LEN, CERTCHECK_EXPLAIN != 0, false},
    CERTCHECK_CERT_PATH,
    CERTCHECK_ISSUER_KEY_PATH,
    CERTCHECK_ISSUER_KEY_FROM_CERT != 0,
};

int takeLine(const sm2tools::CommandLine& line, Settings* settings)
{
    const char* const* v = line.values;
    // A null value means the option was not given. The clash is refused before anything is written
    // to *settings.
    if (v[kIssuerKey] != nullptr && v[kIssuerCert] != nullptr) {
        return sm2tools::usageError(kProgram, "--issuer-key and --issuer-cert name the issuer twice; give one");
    }
    const int status = sm2tools::takeVerifierOptions(kProgram, line, certcheck::kOwnOptionCount, settings);
    if (status != sm2tools::kRunGoesOn) {
        return status;
    }
    if (line.operand != nullptr) {
        settings->certPath = line.operand;
    }
    // Path and kind change together. In a build whose issuer file is a certificate,
    // --issuer-key=k.pem sets keyFromCert to false and issuerPath to k.pem; were the flag left
    // true, the public key would be read as a certificate.
    if (v[kIssuerKey] != nullptr || v[kIssuerCert] != nullptr) {
        settings->keyFromCert = v[kIssuerCert] != nullptr;
        settings->issuerPath = settings->keyFromCert ? v[kIssuerCert] : v[kIssuerKey];
    }
    return sm2tools::kRunGoesOn;
}

}  // namespace

int readCommandLine(int argc, char** argv, Settings* settings)
{
    return sm2tools::readCommandLine(argc, argv, kProgram, kBuilt, settings, takeLine);
}

// Passes on the status the run would otherwise end with, adding the program's name.
int checkStandardOutput(int status)
{
    return sm2tools::checkStandardOutput(kProgram.name, status);
}
