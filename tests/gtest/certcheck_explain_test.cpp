// certcheck's explain builds: standard output, exit status and the library's
// error lines exactly as the build that checks alike but explains nothing,
// then the "hint: " lines for the cause.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include "explain_cases.h"
#include "fixtures.h"
#include "harness.h"
#include "test_config.h"

using harness::Program;
using harness::RunResult;
using harness::Scratch;

namespace {

// What each row of explain::kCases ends with, by its name.
const explain::Expected kExpected[] = {
    // Every signer's identifier against every build's.
    {"EmptyIdCheckedByDefault", nullptr, ""},
    {"EmptyIdCheckedByDefault", "4.0",
     "hint: the signature verifies with the empty SM2 identifier \"\", which this run does not check with: run with "
     "--id=, or build with -DCERTCHECK_SM2_ID=\"\".\n"},
    {"EmptyIdCheckedEmpty", nullptr, ""},
    {"EmptyIdCheckedEmpty", "4.0",
     "note: the library's own certificate check (X509_verify, as openssl verify makes it) rejects this certificate, "
     "which this check verifies: the library's check takes no empty SM2 identifier, the one this check verifies with "
     "(OpenSSL 4.0 and later).\n"},
    {"EmptyIdCheckedGm", nullptr,
     "hint: the signature verifies with the empty SM2 identifier \"\", which this run does not check with: run with "
     "--id=, or build with -DCERTCHECK_SM2_ID=\"\".\n"},
    {"EmptyIdCheckedOwn", nullptr,
     "hint: the signature verifies with the empty SM2 identifier \"\", which this run does not check with: run with "
     "--id=, or build with -DCERTCHECK_SM2_ID=\"\".\n"},
    {"GmIdCheckedByDefault", nullptr,
     "hint: the signature verifies with the SM2 identifier \"1234567812345678\", which this run does not check with: "
     "run with --id=1234567812345678, or build with -DCERTCHECK_SM2_ID=\"1234567812345678\".\n"},
    {"GmIdCheckedByDefault", "4.0", ""},
    {"GmIdCheckedEmpty", nullptr,
     "hint: the signature verifies with the SM2 identifier \"1234567812345678\", which this run does not check with: "
     "run with --id=1234567812345678, or build with -DCERTCHECK_SM2_ID=\"1234567812345678\".\n"},
    {"GmIdCheckedGm", nullptr, ""},
    {"GmIdCheckedOwn", nullptr,
     "hint: the signature verifies with the SM2 identifier \"1234567812345678\", which this run does not check with: "
     "run with --id=1234567812345678, or build with -DCERTCHECK_SM2_ID=\"1234567812345678\".\n"},
    {"OwnIdCheckedByDefault", nullptr,
     "hint: none of the SM2 identifiers tried (\"\", \"1234567812345678\") makes the signature verify: the certificate "
     "was changed after it was signed, or the issuer key is not the one it was signed with, unless it was signed with "
     "an SM2 identifier not tried: run with --id=ID to check with one.\n"},
    {"OwnIdCheckedEmpty", nullptr,
     "hint: none of the SM2 identifiers tried (\"\", \"1234567812345678\") makes the signature verify: the certificate "
     "was changed after it was signed, or the issuer key is not the one it was signed with, unless it was signed with "
     "an SM2 identifier not tried: run with --id=ID to check with one.\n"},
    {"OwnIdCheckedGm", nullptr,
     "hint: none of the SM2 identifiers tried (\"\", \"1234567812345678\") makes the signature verify: the certificate "
     "was changed after it was signed, or the issuer key is not the one it was signed with, unless it was signed with "
     "an SM2 identifier not tried: run with --id=ID to check with one.\n"},
    {"OwnIdCheckedOwn", nullptr, ""},
    // Another key than the signer's.
    {"OtherSm2Key", nullptr,
     "hint: none of the SM2 identifiers tried (\"\", \"1234567812345678\") makes the signature verify: the certificate "
     "was changed after it was signed, or the issuer key is not the one it was signed with, unless it was signed with "
     "an SM2 identifier not tried: run with --id=ID to check with one.\n"},
    {"OtherSm2KeyCheckedOwn", nullptr,
     "hint: none of the SM2 identifiers tried (\"\", \"1234567812345678\", \"" TEST_OWN_SM2_ID
     "\") makes the signature verify: the certificate was changed after it was signed, or the issuer key is not the "
     "one it was signed with, unless it was signed with an SM2 identifier not tried: run with --id=ID to check with "
     "one.\n"},
    {"P256Key", nullptr,
     "hint: the issuer key is EC prime256v1, not an SM2 key: give the SM2 public key of the certificate's issuer.\n"},
    {"RsaKey", nullptr,
     "hint: the issuer key is RSA 2048, not an SM2 key: give the SM2 public key of the certificate's issuer.\n"},
    {"RsaKeyCheckedGm", nullptr,
     "hint: the issuer key is RSA 2048, not an SM2 key: give the SM2 public key of the certificate's issuer.\n"},
    // Signature values that are not the DER SEQUENCE of r and s alone.
    {"TrailingBytes", nullptr,
     "hint: the certificate's signature value ({sig size} bytes) has 2 bytes after its DER SEQUENCE of two INTEGERs "
     "({der size} bytes): remove them.\n"},
    {"OneTrailingByte", nullptr,
     "hint: the certificate's signature value ({sig size} bytes) has 1 byte after its DER SEQUENCE of two INTEGERs "
     "({der size} bytes): remove it.\n"},
    {"RawRS", nullptr,
     "hint: the certificate's signature value (64 bytes) is not a DER SEQUENCE of two INTEGERs: it is r and s side by "
     "side, which verify encoded as one; encode them as a DER SEQUENCE of two INTEGERs.\n"},
    {"OneInteger", nullptr,
     "hint: the certificate's signature value (5 bytes) is not a DER SEQUENCE of two INTEGERs, r and s, as it must "
     "be.\n"},
    {"EmptySignature", nullptr,
     "hint: the certificate's signature value is empty: an SM2 signature is a DER SEQUENCE of two INTEGERs, r and "
     "s.\n"},
    {"LongFormLength", nullptr,
     "hint: the certificate's signature value ({sig size} bytes) is a SEQUENCE of two INTEGERs but not in DER, which "
     "takes {der size} bytes for it: re-encode it in DER.\n"},
    {"TrailingBytesP256Key", nullptr,
     "hint: the issuer key is EC prime256v1, not an SM2 key: give the SM2 public key of the certificate's issuer.\n"
     "hint: the certificate's signature value ({sig size} bytes) has 2 bytes after its DER SEQUENCE of two INTEGERs "
     "({der size} bytes): remove them.\n"},
    {"TrailingBytesRsaKey", nullptr,
     "hint: the issuer key is RSA 2048, not an SM2 key: give the SM2 public key of the certificate's issuer.\n"},
    // The size of raw r and s rounded up to whole bytes: 521 bits take 66.
    {"RawRSP521Key", nullptr,
     "hint: the issuer key is EC secp521r1, not an SM2 key: give the SM2 public key of the certificate's issuer.\n"
     "hint: the certificate's signature value (132 bytes) is not a DER SEQUENCE of two INTEGERs, r and s, as it must "
     "be.\n"},
    {"RawRSOf32BytesP521Key", nullptr,
     "hint: the issuer key is EC secp521r1, not an SM2 key: give the SM2 public key of the certificate's issuer.\n"
     "hint: the certificate's signature value (64 bytes) is not a DER SEQUENCE of two INTEGERs, r and s, as it must "
     "be.\n"},
    {"RsaPssKey", nullptr,
     "hint: the issuer key is RSA-PSS 2048, not an SM2 key: give the SM2 public key of the certificate's issuer.\n"},
    {"DsaKey", nullptr,
     "hint: the issuer key is DSA 1024, not an SM2 key: give the SM2 public key of the certificate's issuer.\n"},
    // Other schemes and algorithms.
    {"EcdsaWithSha256", nullptr,
     "hint: the issuer key is EC prime256v1, not an SM2 key: give the SM2 public key of the certificate's issuer.\n"
     "hint: the certificate's signature algorithm is ecdsa-with-SHA256 (1.2.840.10045.4.3.2), not SM2-with-SM3 "
     "(1.2.156.10197.1.501): its issuer signed it with another algorithm; check it with a tool for that one.\n"},
    {"EcdsaWithSha256Sm2Key", nullptr,
     "hint: the certificate's signature algorithm is ecdsa-with-SHA256 (1.2.840.10045.4.3.2), not SM2-with-SM3 "
     "(1.2.156.10197.1.501): its issuer signed it with another algorithm; check it with a tool for that one.\n"},
    {"RsaWithSha256", nullptr,
     "hint: the issuer key is RSA 2048, not an SM2 key: give the SM2 public key of the certificate's issuer.\n"
     "hint: the certificate's signature algorithm is RSA-SHA256 (1.2.840.113549.1.1.11), not SM2-with-SM3 "
     "(1.2.156.10197.1.501): its issuer signed it with another algorithm; check it with a tool for that one.\n"},
    {"Sm2NamedEcdsaWithSha256", nullptr,
     "hint: the signature verifies with the SM2 identifier \"1234567812345678\", which this run does not check with: "
     "run with --id=1234567812345678, or build with -DCERTCHECK_SM2_ID=\"1234567812345678\".\n"
     "hint: the certificate's signature algorithm is ecdsa-with-SHA256 (1.2.840.10045.4.3.2), not SM2-with-SM3 "
     "(1.2.156.10197.1.501), while its signature verifies as SM2-with-SM3 with the SM2 identifier "
     "\"1234567812345678\".\n"},
    {"Sm2NamedEcdsaWithSha256", "4.0",
     "note: the library's own certificate check (X509_verify, as openssl verify makes it) rejects this certificate, "
     "which this check verifies: its signatureAlgorithm is ecdsa-with-SHA256 (1.2.840.10045.4.3.2), not SM2-with-SM3 "
     "(1.2.156.10197.1.501); its signatureAlgorithm and the signature field of its to-be-signed part differ.\n"},
    {"Sm2NamedEcdsaWithSha256CheckedGm", nullptr,
     "note: the library's own certificate check (X509_verify, as openssl verify makes it) rejects this certificate, "
     "which this check verifies: its signatureAlgorithm is ecdsa-with-SHA256 (1.2.840.10045.4.3.2), not SM2-with-SM3 "
     "(1.2.156.10197.1.501); its signatureAlgorithm and the signature field of its to-be-signed part differ.\n"},
};

// The hints that name the identifier a signature verifies with, where the
// test picks it by series.
const char kVerifiesWithEmpty[] = "hint: the signature verifies with the empty SM2 identifier \"\", which this run "
                                  "does not check with: run with --id=, or build with -DCERTCHECK_SM2_ID=\"\".\n";
// Both of these texts are compared byte for byte with what the program prints, the newline
// included. The allocation sweep picks between the two by the library's default identifier, and
// needs this one in any series for the certificate signed with GM/T 0009's identifier and checked
// with another.
const char kVerifiesWithGm[] =
    "hint: the signature verifies with the SM2 identifier \"1234567812345678\", which this run does not check with: "
    "run with --id=1234567812345678, or build with -DCERTCHECK_SM2_ID=\"1234567812345678\".\n";

using explain::Builds;

// Fixes the first argument of explain::buildsFor to true for the tests here, which then choose a
// pair of builds by identifier alone. The pair holds the build under test as `explain` and the one
// it is compared with as `twin`; the builds that read the issuer's certificate are paired by hand
// in the tests that need them.
Builds buildsFor(explain::Checked checked)
{
    return explain::buildsFor(true, checked);
}

// Runs both builds on the certificate and key text and checks the explain
// build against the other: the same standard output and status, the same
// standard error followed by `hints`, and the verdict expected.
void expectExplained(const Builds& builds, const std::string& certText, const std::string& keyText, bool verified,
                     const std::string& hints)
{
    // The certificate goes into the scratch root and the key under the run directory, because the
    // program is started in the run directory and opens the certificate one level up, as "../" and
    // its name. Putting either file elsewhere turns each case into one of an unreadable input.
    Scratch scratch;
    harness::writeFile(scratch.root() + "/" TEST_CERTCHECK_CERT_NAME, certText);
    harness::writeFile(scratch.runDir() + "/" TEST_CERTCHECK_KEY_PATH, keyText);
    // Both builds run in the same directory on the same files, so any path in their error lines is
    // the same and the two outputs can be compared as they are.
    RunResult twin = harness::run(builds.twin, scratch.runDir());
    RunResult r = harness::run(builds.explain, scratch.runDir());
    EXPECT_EQ(r.out, twin.out);
    EXPECT_EQ(r.status, twin.status);
    // Comparing the statuses alone would also pass if both builds failed the same way. A
    // certificate that does not verify still ends with status 0: the verdict is in the output, not
    // in the status.
    EXPECT_EQ(r.status, 0);
    // OpenSSL begins its error lines with the thread's id, which can differ between two runs, so
    // the ids are taken out of both texts. The hints must follow the library's lines directly and
    // end the text; with empty `hints` the two builds must print the same errors.
    EXPECT_EQ(fixtures::withoutThreadIds(r.err), fixtures::withoutThreadIds(twin.err) + hints);
    // The verdict is the last line of standard output and ends in a carriage return and a newline,
    // so the text compared is 9 bytes long for either result.
    const std::string last = verified ? "ret = 1\r\n" : "ret = 0\r\n";
    // Guards the subtraction below: sizes are unsigned, so an output of 3 bytes would give 3 - 9,
    // wrap to a huge position and make substr throw. A failure here leaves this helper, with the
    // order checks below undone, but the calling test goes on to its next row.
    ASSERT_GE(r.out.size(), last.size());
    EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last);
    // These helpers are handed the same run directory, so the certificate and key written above
    // must still be in place. The output of the run above is passed on as the text the hints have
    // to come after.
    explain::expectHintsAfterOutput(builds.explain, scratch.runDir(), harness::RunOptions(), r.out, hints);
    explain::expectProgramOrder(builds.twin, scratch.runDir(), harness::RunOptions());
    explain::expectProgramOrder(builds.explain, scratch.runDir(), harness::RunOptions());
}

// The verdict a case must end with, worked out from its description and not from any certificate.
// Each condition is needed: the signer's own key, the signature value left in DER, an SM2
// signature, and an identifier that matches the one checked with. Signed with the empty identifier
// and checked with GM/T 0009's, for example, the first three hold and the last decides. The name
// of the case plays no part, so tests may leave it empty.
bool verifies(const explain::Case& c)
{
    // checkedId is null for the default build, which names no identifier of its own;
    // expectedToVerify then has to settle what the library's default is. This is why the same case
    // can end in a different verdict under OpenSSL 4.0.
    return c.key == explain::Key::Signers && c.encoding == explain::Encoding::Der && explain::sm2Signed(c.algorithm) &&
           fixtures::expectedToVerify(explain::signerId(c.signer), explain::checkedId(c.checked));
}

// Carries nothing but the parameter type: each test makes its own keys and certificate, so the
// rows share no state and can run in any order or alone.
class CertcheckExplain : public testing::TestWithParam<explain::Case> {};

}  // namespace

// Builds one certificate per row in a fixed order: sign it, rename its algorithm where the row
// asks for that, replace its signature value by the row's encoding, then choose the key handed to
// the program. The verdict comes from verifies() and the hints from kExpected, so a new row needs
// its text there under the same name.
TEST_P(CertcheckExplain, HintsNameTheCause)
{
    const explain::Case& c = GetParam();
    // This key only becomes the certificate's subject key. The signature is checked with the
    // signer's key, so the two must not be mixed up in the calls below.
    fixtures::Pkey server = fixtures::makeSm2Key();
    fixtures::Pkey signer;
    fixtures::Cert cert;
    // The signer's key is chosen together with the algorithm and kept outside the switch, because
    // its public half is needed again for the key file and for the check with openssl.
    switch (c.algorithm) {
    case explain::Algorithm::Sm2WithSm3:
    case explain::Algorithm::Sm2NamedEcdsaWithSha256:
    case explain::Algorithm::EcdsaWithSm3:
        signer = fixtures::makeSm2Key();
        cert = fixtures::makeCert(server.get(), signer.get(), TEST_CERTCHECK_CERT_NAME, explain::signerId(c.signer));
        if (c.algorithm == explain::Algorithm::Sm2NamedEcdsaWithSha256) {
            // Done after the signing, so the signature stays an SM2 one over an unchanged
            // to-be-signed part and only the outer signatureAlgorithm says otherwise. That gives a
            // certificate this check can verify while the library's own check rejects it, as the
            // rows of this name in the table expect.
            fixtures::setCertSignatureAlgorithm(cert.get(), NID_ecdsa_with_SHA256);
        }
        break;
    case explain::Algorithm::EcdsaWithSha256:
        // Neither the key nor the algorithm is SM2 here, so with the signer's key the table
        // expects two hints, the key's first. The row that swaps in an SM2 key keeps only the hint
        // about the algorithm.
        signer = fixtures::makeP256Key();
        cert = fixtures::makeCertWithDigest(server.get(), signer.get(), TEST_CERTCHECK_CERT_NAME, EVP_sha256());
        break;
    case explain::Algorithm::RsaWithSha256:
        signer = fixtures::makeRsaKey();
        cert = fixtures::makeCertWithDigest(server.get(), signer.get(), TEST_CERTCHECK_CERT_NAME, EVP_sha256());
        break;
    }
    // Read before the value is replaced below: the original DER is still needed for the sizes in
    // the hints and for the check with openssl, which could not use a value with bytes added or
    // its encoding changed.
    const std::string der = fixtures::certSignatureValue(cert.get());
    const std::string sig = explain::encode(der, c.encoding);
    // Replaces only the signature value. The to-be-signed part lies outside it, so the signature
    // made above still belongs to the certificate, and what the hints say about an identifier
    // remains true of it.
    fixtures::setCertSignatureValue(cert.get(), sig);
    // Empty where the case uses the signer's own key; the key file below then falls back to the
    // signer.
    fixtures::Pkey other = explain::otherKey(c.key);
    const bool verified = verifies(c);
    // An SM2 signature in DER has no fixed length, since r and s each take as many bytes as their
    // values need, so the table holds placeholders for the sizes. With a DER value of 71 bytes and
    // two bytes added, {der size} becomes 71 and {sig size} 73.
    const std::string hints = explain::withSizes(explain::hintsFor(kExpected, c.name), sig.size(), der.size());
    // A hint that names an identifier claims that the signature verifies with it. The claim is
    // tested apart from the program, over the to-be-signed part and the original DER, so a wrong
    // text in the table cannot pass just because the program prints the same.
    if (explain::namesAnIdentifier(hints)) {
        explain::expectOpensslVerifies(fixtures::publicKeyPem(signer.get()), fixtures::certTbs(cert.get()), der,
                                       explain::signerId(c.signer));
    }
    expectExplained(buildsFor(c.checked), fixtures::certPem(cert.get()),
                    fixtures::publicKeyPem(other ? other.get() : signer.get()), verified, hints);
}

INSTANTIATE_TEST_SUITE_P(Table, CertcheckExplain, testing::ValuesIn(explain::cases(explain::forCertcheck)),
                         [](const testing::TestParamInfo<explain::Case>& info) {
                             // The case's name becomes the last part of the test's name, so it has
                             // to be unique and made of letters, digits and underscores, as
                             // GoogleTest asks. The same name is the key into kExpected.
                             return std::string(info.param.name);
                         });

namespace {

// Root, intermediate and server certificate, each signed with GM/T 0009's
// identifier, and the names the hints print for the two CAs (RFC 2253 order).
struct Chain {
    // Used in the failure trace to tell the two chains apart; the program never sees it.
    const char* name;
    // The three certificates are held as PEM text, ready to be written to the files the program
    // reads.
    std::string root;
    std::string intermediate;
    std::string leaf;
    // Written by hand in the order the hints print, which is the reverse of the order the names
    // are built in: "C=CN,O=Sample Trust,CN=Sample SM2 Root CA" is printed with its CN first and
    // C=CN last. A change to a CA's name has to be made in both forms.
    std::string rootName;
    std::string intermediateName;
};

// Makes a fresh chain with new keys on each call and returns it as PEM text. The private keys go
// out of scope with the function, which is enough because the tests only read the public keys back
// out of the certificates.
Chain fixtureChain()
{
    fixtures::Pkey rootKey = fixtures::makeSm2Key();
    fixtures::Pkey caKey = fixtures::makeSm2Key();
    fixtures::Pkey leafKey = fixtures::makeSm2Key();
    const std::string root = "C=CN,O=Sample Trust,CN=Sample SM2 Root CA";
    const std::string ca = "C=CN,O=Sample Trust,CN=Sample SM2 Server CA";
    const std::string leaf = "C=CN,ST=Beijing,O=Example,CN=" TEST_CERTCHECK_CERT_NAME;
    // The values are in OpenSSL's extension syntax: "critical," sets the critical flag, and "hash"
    // derives the key identifier from the certificate's own public key.
    const std::vector<fixtures::Extension> caExtensions = {{NID_basic_constraints, "critical,CA:TRUE"},
                                                           {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                                           {NID_subject_key_identifier, "hash"}};
    // No authority key identifier is listed, so the leaf names its issuer by name alone. The hint
    // for a wrong issuer certificate in the chain test therefore rests on the names; the key
    // identifiers have their own test below.
    const std::vector<fixtures::Extension> leafExtensions = {
        {NID_basic_constraints, "critical,CA:FALSE"},
        {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
        {NID_ext_key_usage, "serverAuth,clientAuth"},
        {NID_subject_alt_name, "DNS:" TEST_CERTCHECK_CERT_NAME},
        {NID_subject_key_identifier, "hash"}};
    const char* id = explain::kGmId;
    // The subject's key and name come first, then the issuer's. The root passes its own pair twice
    // and so signs itself; the intermediate is signed with the root's key and the leaf with the
    // intermediate's. Swapping the pairs would give a certificate with the wrong public key.
    fixtures::Cert r = fixtures::makeChainCert(rootKey.get(), root, rootKey.get(), root, caExtensions, id);
    fixtures::Cert i = fixtures::makeChainCert(caKey.get(), ca, rootKey.get(), root, caExtensions, id);
    fixtures::Cert l = fixtures::makeChainCert(leafKey.get(), leaf, caKey.get(), ca, leafExtensions, id);
    // Filled by position, so the order has to follow the fields of Chain: three certificates of
    // the same type and two names of the same type, which the compiler cannot tell apart.
    return {"made in the fixtures",
            fixtures::certPem(r.get()),
            fixtures::certPem(i.get()),
            fixtures::certPem(l.get()),
            "CN=Sample SM2 Root CA,O=Sample Trust,C=CN",
            "CN=Sample SM2 Server CA,O=Sample Trust,C=CN"};
}

// Made by the openssl command, with UTF-8 names (tests/fixtures/sm2-chain/make.sh).
Chain opensslChain()
{
    const std::string dir = std::string(TEST_FIXTURES_DIR) + "/sm2-chain/";
    // The names are typed here and not read from the certificates. If the files are made again
    // under other names, the expected hint for the wrong issuer certificate must be changed with
    // them.
    return {"made by openssl",
            harness::readFile(dir + "root.pem"),
            harness::readFile(dir + "intermediate.pem"),
            harness::readFile(dir + "leaf.pem"),
            "CN=Sample SM2 Root CA,O=国密示例,C=CN",
            "CN=Sample SM2 Server CA,O=国密示例,C=CN"};
}

// Turns a CA's certificate into the public key file a user would give as the issuer key. This
// works for both chains, as it needs no private key.
std::string keyOf(const std::string& certPem)
{
    fixtures::Cert cert = fixtures::certFromPem(certPem);
    // X509_get0_pubkey returns a key still owned by the certificate, so `cert` has to live until
    // the PEM text has been made. The returned string is a copy of its own.
    return fixtures::publicKeyPem(X509_get0_pubkey(cert.get()));
}

}  // namespace

// Each link of the chain checked as a user would: the right issuer key, the
// right identifier build, the issuer's certificate, and two mistakes.
TEST(CertcheckExplainChain, ChainsSignedWithTheGmIdentifier)
{
    using explain::Case;
    using explain::Checked;
    using explain::Key;
    // Describes how the chains were made, for verifies() to work out the verdict from. The name
    // stays empty because verifies() does not read it; the hints are looked up by the name of the
    // check instead.
    const Case right = {"",           explain::Signer::GmId,          Checked::Default,
                        Key::Signers, explain::Algorithm::Sm2WithSm3, explain::Encoding::Der};
    Case rightGm = right;
    rightGm.checked = Checked::GmId;
    // Any key but the signer's makes verifies() answer false. This serves both for the root's key
    // and for the root's certificate given in place of the intermediate's.
    Case wrongKey = right;
    wrongKey.key = Key::OtherSm2;
    const Builds plain = buildsFor(Checked::Default);
    // The build under test comes first and its twin second. These two read the issuer's
    // certificate where the others read the issuer's key, so their rows below put a certificate's
    // text into `key`.
    const Builds fromCert = {Program::CertcheckFromCertExplain, Program::CertcheckFromCert};
    for (const Chain& chain : {fixtureChain(), opensslChain()}) {
        // `cert` and `c` refer to the chain of this turn of the loop and to the cases above, all
        // of which outlive the array. `key` is a string of its own because keyOf returns a
        // temporary.
        struct Check {
            const char* name;
            const std::string& cert;
            std::string key;
            Builds builds;
            const Case& c;
            // An empty string means "look it up", not "no hints": a check that must print nothing
            // needs a row with an empty text in the table below.
            std::string hints;  // in place of the table's, where set
        };
        // The names are also the keys into `expected`, so the two must be changed together. The
        // last check sets its own text, since it is built from the names of the chain in hand, and
        // has no row there.
        const Check checks[] = {
            {"root under its own key", chain.root, keyOf(chain.root), plain, right, ""},
            {"intermediate under the root key", chain.intermediate, keyOf(chain.root), plain, right, ""},
            {"leaf under the intermediate key", chain.leaf, keyOf(chain.intermediate), plain, right, ""},
            {"leaf under the intermediate key, GM identifier build", chain.leaf, keyOf(chain.intermediate),
             buildsFor(Checked::GmId), rightGm, ""},
            {"leaf under the intermediate's certificate", chain.leaf, chain.intermediate, fromCert, right, ""},
            {"leaf under the root key", chain.leaf, keyOf(chain.root), plain, wrongKey, ""},
            {"leaf under the root's certificate", chain.leaf, chain.root, fromCert, wrongKey,
             "hint: the issuer certificate's subject \"" + chain.rootName + "\" is not the certificate's issuer \"" +
                 chain.intermediateName + "\": give the certificate of the CA it names as its issuer.\n"},
        };
        // Each chain is signed with GM/T 0009's identifier, so the default build's result turns on
        // the library's default. The rows marked "4.0" are empty because the signature verifies
        // there without help. The GM identifier build and the wrong key give the same result in
        // every series and need one row each.
        const explain::Expected expected[] = {
            {"root under its own key", nullptr,
             "hint: the signature verifies with the SM2 identifier \"1234567812345678\", which this run does not check "
             "with: run with --id=1234567812345678, or build with -DCERTCHECK_SM2_ID=\"1234567812345678\".\n"},
            {"root under its own key", "4.0", ""},
            {"intermediate under the root key", nullptr,
             "hint: the signature verifies with the SM2 identifier \"1234567812345678\", which this run does not check "
             "with: run with --id=1234567812345678, or build with -DCERTCHECK_SM2_ID=\"1234567812345678\".\n"},
            {"intermediate under the root key", "4.0", ""},
            {"leaf under the intermediate key", nullptr,
             "hint: the signature verifies with the SM2 identifier \"1234567812345678\", which this run does not check "
             "with: run with --id=1234567812345678, or build with -DCERTCHECK_SM2_ID=\"1234567812345678\".\n"},
            {"leaf under the intermediate key", "4.0", ""},
            {"leaf under the intermediate key, GM identifier build", nullptr, ""},
            {"leaf under the intermediate's certificate", nullptr,
             "hint: the signature verifies with the SM2 identifier \"1234567812345678\", which this run does not check "
             "with: run with --id=1234567812345678, or build with -DCERTCHECK_SM2_ID=\"1234567812345678\".\n"},
            {"leaf under the intermediate's certificate", "4.0", ""},
            {"leaf under the root key", nullptr,
             "hint: none of the SM2 identifiers tried (\"\", \"1234567812345678\") makes the signature verify: the "
             "certificate was changed after it was signed, or the issuer key is not the one it was signed with, unless "
             "it was signed with an SM2 identifier not tried: run with --id=ID to check with one.\n"},
        };
        for (const Check& check : checks) {
            // expectExplained reports its failures from inside the helper, so without the trace
            // one could not tell which chain and which check failed.
            SCOPED_TRACE(std::string(chain.name) + ": " + check.name);
            bool verified = verifies(check.c);
            std::string hints = check.hints;
            // The lookup is made only for checks without a text of their own; the check with the
            // root's certificate would find no row.
            if (hints.empty()) {
                hints = explain::hintsFor(expected, check.name);
            }
            expectExplained(check.builds, check.cert, check.key, verified, hints);
        }
    }
}

// The examples of README.md and doc/examples.md: the bundled samples
// (samples/make-samples.sh, samples/make-explain-samples.sh).
TEST(CertcheckExplainSamples, HintsOnTheBundledSamples)
{
    using explain::Algorithm;
    using explain::Case;
    using explain::Checked;
    using explain::Encoding;
    using explain::Key;
    using explain::Signer;
    const std::string dir = std::string(TEST_SAMPLES_DIR) + "/";
    const std::string issuerKey = harness::readFile(dir + "certcheck/issuer_public.pem");
    const std::string server = harness::readFile(dir + "certcheck/server.pem");
    // The default build names no identifier itself, so the rows that use it can change with the
    // library's series, while the row for the GM identifier build cannot.
    const Builds plain = buildsFor(Checked::Default);
    const Builds fromCert = {Program::CertcheckFromCertExplain, Program::CertcheckFromCert};
    struct Sample {
        const char* name;
        std::string cert;
        std::string key;
        Builds builds;
        // States by hand what the sample file is, as nothing here reads it from the file. A sample
        // signed again in another way needs its case changed too, or the verdict expected will be
        // wrong.
        Case c;
        std::string hints;  // in place of the table's, where set
    };
    // The case of the tampered sample says OtherSm2 although the issuer's right key is given:
    // verifies() has no notion of a changed certificate, and another key is the description that
    // makes it answer false. The hint is the same for both causes, as the program cannot tell them
    // apart.
    const Sample samples[] = {
        {"signed with 1234567812345678",
         harness::readFile(dir + "certcheck/server_gmid.pem"),
         issuerKey,
         plain,
         {"", Signer::GmId, Checked::Default, Key::Signers, Algorithm::Sm2WithSm3, Encoding::Der},
         ""},
        {"signed with the empty identifier, checked with 1234567812345678",
         server,
         issuerKey,
         buildsFor(Checked::GmId),
         {"", Signer::EmptyId, Checked::GmId, Key::Signers, Algorithm::Sm2WithSm3, Encoding::Der},
         ""},
        {"tampered",
         harness::readFile(dir + "certcheck/server_tampered.pem"),
         issuerKey,
         plain,
         {"", Signer::EmptyId, Checked::Default, Key::OtherSm2, Algorithm::Sm2WithSm3, Encoding::Der},
         ""},
        {"P-256 key",
         server,
         harness::readFile(dir + "sigverify/p256_client.pem"),
         plain,
         {"", Signer::EmptyId, Checked::Default, Key::P256, Algorithm::Sm2WithSm3, Encoding::Der},
         ""},
        {"RSA key",
         server,
         harness::readFile(dir + "sigverify/rsa_client.pem"),
         plain,
         {"", Signer::EmptyId, Checked::Default, Key::Rsa, Algorithm::Sm2WithSm3, Encoding::Der},
         ""},
        {"ECDSA-with-SHA256 certificate",
         harness::readFile(dir + "certcheck/server_ecdsa.pem"),
         harness::readFile(dir + "certcheck/ecdsa_issuer_public.pem"),
         plain,
         {"", Signer::EmptyId, Checked::Default, Key::Signers, Algorithm::EcdsaWithSha256, Encoding::Der},
         ""},
        {"issuer certificate",
         server,
         harness::readFile(dir + "certcheck/issuer_cert.pem"),
         fromCert,
         {"", Signer::EmptyId, Checked::Default, Key::Signers, Algorithm::Sm2WithSm3, Encoding::Der},
         ""},
        {"the certificate itself as its issuer's",
         server,
         server,
         fromCert,
         {"", Signer::EmptyId, Checked::Default, Key::OtherSm2, Algorithm::Sm2WithSm3, Encoding::Der},
         "hint: the issuer certificate's subject \"CN=sm2.example.com\" is not the certificate's issuer "
         "\"CN=Sample SM2 Root\": give the certificate of the CA it names as its issuer.\n"},
    };
    // The same name appears a second time, marked "4.0", where the result depends on the default
    // identifier. The issuer certificate row runs opposite to the first one: its certificate is
    // signed with the empty identifier, so it verifies before 4.0 and gets the hint there. Key and
    // algorithm faults do not depend on the identifier and have one row.
    const explain::Expected expected[] = {
        {"signed with 1234567812345678", nullptr,
         "hint: the signature verifies with the SM2 identifier \"1234567812345678\", which this run does not check "
         "with: run with --id=1234567812345678, or build with -DCERTCHECK_SM2_ID=\"1234567812345678\".\n"},
        {"signed with 1234567812345678", "4.0", ""},
        {"signed with the empty identifier, checked with 1234567812345678", nullptr,
         "hint: the signature verifies with the empty SM2 identifier \"\", which this run does not check with: run "
         "with --id=, or build with -DCERTCHECK_SM2_ID=\"\".\n"},
        {"tampered", nullptr,
         "hint: none of the SM2 identifiers tried (\"\", \"1234567812345678\") makes the signature verify: the "
         "certificate was changed after it was signed, or the issuer key is not the one it was signed with, unless it "
         "was signed with an SM2 identifier not tried: run with --id=ID to check with one.\n"},
        {"P-256 key", nullptr,
         "hint: the issuer key is EC prime256v1, not an SM2 key: give the SM2 public key of the certificate's "
         "issuer.\n"},
        {"RSA key", nullptr,
         "hint: the issuer key is RSA 2048, not an SM2 key: give the SM2 public key of the certificate's issuer.\n"},
        {"ECDSA-with-SHA256 certificate", nullptr,
         "hint: the issuer key is EC prime256v1, not an SM2 key: give the SM2 public key of the certificate's issuer.\n"
         "hint: the certificate's signature algorithm is ecdsa-with-SHA256 (1.2.840.10045.4.3.2), not SM2-with-SM3 "
         "(1.2.156.10197.1.501): its issuer signed it with another algorithm; check it with a tool for that one.\n"},
        {"issuer certificate", nullptr, ""},
        {"issuer certificate", "4.0",
         "hint: the signature verifies with the empty SM2 identifier \"\", which this run does not check with: run "
         "with --id=, or build with -DCERTCHECK_SM2_ID=\"\".\n"},
    };
    for (const Sample& s : samples) {
        SCOPED_TRACE(s.name);
        bool verified = verifies(s.c);
        // The table is read only when the sample brings no text; the last sample does bring one
        // and has no row in it.
        std::string hints = s.hints.empty() ? explain::hintsFor(expected, s.name) : s.hints;
        expectExplained(s.builds, s.cert, s.key, verified, hints);
    }
}

// An input the program cannot read: the hint names the file as the program
// opened it and what it holds instead, and claims nothing about a signature.
TEST(CertcheckExplainUnreadable, TheFileIsNamedWithWhatItHoldsInstead)
{
    fixtures::Pkey issuer = fixtures::makeSm2Key();
    fixtures::Pkey server = fixtures::makeSm2Key();
    // The issuer's key is passed as subject and as signer, which makes a self-signed certificate
    // to stand where the program expects the issuer's.
    fixtures::Cert issuerCert = fixtures::makeCert(issuer.get(), issuer.get(), "Test SM2 CA");
    fixtures::Cert cert = fixtures::makeCert(server.get(), issuer.get(), TEST_CERTCHECK_CERT_NAME);
    const std::string certPem = fixtures::certPem(cert.get());
    const std::string keyPem = fixtures::publicKeyPem(issuer.get());
    const std::string issuerPem = fixtures::certPem(issuerCert.get());
    const Builds plain = buildsFor(explain::Checked::Default);
    const Builds fromCert = {Program::CertcheckFromCertExplain, Program::CertcheckFromCert};
    // One place where an unreadable input can be put. `expects` is what the program looks for
    // there and `usable` a text it would accept, from which unreadableInputs makes its rows.
    // `keyText` matters only when the certificate is the input, since otherwise the row itself
    // fills the key path.
    struct Input {
        const char* file;  // as the hint names it
        bool certificate;  // the certificate checked, else the issuer's key or certificate
        Builds builds;
        std::string keyText;  // at the key path, unless that is the input
        explain::Expects expects;
        std::string usable;
    };
    // The names in the first column are compared as part of the hint. The second and third inputs
    // lie at the same path and differ in the build that reads it, and so in what it expects to
    // find there.
    const Input inputs[] = {
        {"the certificate file", true, plain, keyPem, explain::Expects::Certificate, certPem},
        {"the issuer key file", false, plain, keyPem, explain::Expects::PublicKey, keyPem},
        {"the issuer certificate file", false, fromCert, issuerPem, explain::Expects::Certificate, issuerPem},
    };
    for (const Input& input : inputs) {
        std::vector<explain::Unreadable> rows = explain::unreadableInputs(input.expects, input.usable);
        // Only the third input meets both conditions. The signature is checked with the issuer's
        // public key, so an issuer certificate that parses but has a key the library cannot load
        // is as useless as one that cannot be read. The other two inputs get no such row.
        if (!input.certificate && input.expects == explain::Expects::Certificate) {
            rows.push_back({"a certificate whose key the library cannot use", true, false, 0644,
                            fixtures::certPemWithUnknownKeyAlgorithm(issuerCert.get()),
                            "holds a certificate whose public key is of an algorithm unknown to the library "
                            "(1.2.840.10045.2.127).\n"});
        }
        for (const explain::Unreadable& row : rows) {
            SCOPED_TRACE(std::string(input.file) + ": " + row.name);
            // A new scratch directory for each row, so that a file placed by one row cannot be
            // found by the next, which may be about a file that is missing.
            Scratch scratch;
            const std::string certPath = scratch.root() + "/" TEST_CERTCHECK_CERT_NAME;
            const std::string keyPath = scratch.runDir() + "/" TEST_CERTCHECK_KEY_PATH;
            // Just one of the two files is bad in each run and the other is good, so exactly one
            // hint is expected. The test after this one covers both being bad at once.
            if (input.certificate) {
                explain::placeUnreadable(row, certPath);
                harness::writeFile(keyPath, input.keyText);
            } else {
                harness::writeFile(certPath, certPem);
                harness::makeDirs(scratch.runDir() + "/../证书验证问题");
                explain::placeUnreadable(row, keyPath);
            }
            // The hint prints the path as the program opened it, relative to the run directory,
            // and not the full path used above to place the file.
            const std::string path = input.certificate ? "../" TEST_CERTCHECK_CERT_NAME : TEST_CERTCHECK_KEY_PATH;
            // The reason already ends with a full stop and a newline, so nothing is added after
            // it. Whole text expected for the first input: "hint: the certificate file ", the
            // path, a space and the reason.
            explain::expectSameRunThenHints(input.builds, scratch.runDir(),
                                            "hint: " + std::string(input.file) + " " + path + " " + row.reason);
        }
    }
}

// Neither the certificate nor the issuer's key or certificate readable: a
// hint for each, the certificate's first, as their error lines come.
TEST(CertcheckExplainUnreadable, BothUnreadableAreBothNamed)
{
    fixtures::Pkey issuer = fixtures::makeSm2Key();
    fixtures::Pkey server = fixtures::makeSm2Key();
    fixtures::Cert cert = fixtures::makeCert(server.get(), issuer.get(), TEST_CERTCHECK_CERT_NAME);
    const std::string certPem = fixtures::certPem(cert.get());
    struct Row {
        const char* name;
        Builds builds;
        // Needed because an empty text cannot stand for a missing file: a missing one is reported
        // as one that cannot be opened, an empty one as empty.
        bool certPresent;  // else no file
        std::string certText;
        std::string keyText;
        std::string hints;
    };
    // Each row has a different fault in each of the two files, so a hint that mixed up the files
    // or their order would not match. The second row swaps the two kinds of input; the third uses
    // the builds that read an issuer certificate, which changes the name of the file in the second
    // hint.
    const Row rows[] = {
        {"no certificate, an empty key file", buildsFor(explain::Checked::Default), false, "", "",
         "hint: the certificate file ../" TEST_CERTCHECK_CERT_NAME " cannot be opened: No such file or directory.\n"
         "hint: the issuer key file " TEST_CERTCHECK_KEY_PATH " is empty.\n"},
        {"a public key as the certificate, a certificate as the key", buildsFor(explain::Checked::GmId), true,
         fixtures::publicKeyPem(issuer.get()), certPem,
         "hint: the certificate file ../" TEST_CERTCHECK_CERT_NAME
         " holds a public key (PEM \"PUBLIC KEY\"), not a certificate.\n"
         "hint: the issuer key file " TEST_CERTCHECK_KEY_PATH
         " holds a certificate (PEM \"CERTIFICATE\"), not a public key: give its public key (openssl x509 -pubkey "
         "-noout).\n"},
        {"a certificate not PEM, the issuer's certificate empty",
         {Program::CertcheckFromCertExplain, Program::CertcheckFromCert},
         true,
         "no PEM here\n",
         "",
         "hint: the certificate file ../" TEST_CERTCHECK_CERT_NAME
         " is not PEM: no line of it starts with \"-----BEGIN \".\n"
         "hint: the issuer certificate file " TEST_CERTCHECK_KEY_PATH " is empty.\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Scratch scratch;
        // In the first row nothing is written, and the empty text in the row goes unused.
        if (row.certPresent) {
            harness::writeFile(scratch.root() + "/" TEST_CERTCHECK_CERT_NAME, row.certText);
        }
        harness::writeFile(scratch.runDir() + "/" TEST_CERTCHECK_KEY_PATH, row.keyText);
        explain::expectSameRunThenHints(row.builds, scratch.runDir(), row.hints);
    }
}

namespace {

// The first byte where a and b differ (the shorter one's size when one is the other's start).
size_t firstDifference(const std::string& a, const std::string& b)
{
    // Counts from zero. "02 81 01" and "02 01" differ at 1. When one text is the start of the
    // other, or both are equal, the result is the shorter size and no valid index into that text,
    // so callers check it before they use it.
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) {
        ++i;
    }
    return i;
}

// The library's own check of the certificate (X509_verify) with the
// identifier (null: none set); *reason: the first error it queued, as the
// library words it ("" for none).
int libraryVerifies(const std::string& pem, EVP_PKEY* key, const char* id, std::string* reason = nullptr)
{
    fixtures::Cert cert = fixtures::certFromPem(pem);
    if (!cert) {
        // A text that does not parse counts as an error and not as a rejection, and leaves *reason
        // as it was. X509_verify can return a negative value too, so callers compare with 1 for
        // acceptance.
        return -1;
    }
    // Null and "" are different requests: null sets nothing and leaves the library to its default,
    // while "" sets an identifier of length zero.
    if (id != nullptr) {
        ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(octets, reinterpret_cast<const unsigned char*>(id), static_cast<int>(strlen(id)));
        // The set0 call hands the string over to the certificate, which frees it together with
        // itself; freeing it here as well would free it twice.
        X509_set0_distinguishing_id(cert.get(), octets);
    }
    // Whatever earlier calls left in the queue would otherwise be read below as the reason for
    // this check.
    ERR_clear_error();
    int verified = X509_verify(cert.get(), key);
    if (reason != nullptr) {
        // Looks at the oldest error, the one queued first, without removing it. The library can
        // return null for a reason it has no text for; that becomes "" too, since a std::string
        // must not be set from null.
        const char* text = ERR_peek_error() != 0 ? ERR_reason_error_string(ERR_peek_error()) : nullptr;
        *reason = text != nullptr ? text : "";
    }
    // Leaves the queue empty for the next call, whichever way the check ended and whether or not a
    // reason was asked for.
    ERR_clear_error();
    return verified;
}

// The certificate in PEM from its parts, the signature BIT STRING's unused-bits octet as given.
std::string certPemWithUnusedBits(const fixtures::CertParts& parts, unsigned char unused)
{
    // A BIT STRING's content is one octet with the number of unused bits, then the bits
    // themselves. A signature of 70 bytes with `unused` 1 gives 71 bytes of content, encoded as 03
    // 47 01 and the signature.
    const std::string bits = fixtures::derTlv(0x03, std::string(1, static_cast<char>(unused)) + parts.sigValue);
    // An X.509 certificate is a SEQUENCE of the to-be-signed part, the algorithm and the
    // signature, in that order. The bytes are joined by hand so that the odd octet and a part that
    // is not in DER stay as given.
    const std::string der = fixtures::derTlv(0x30, parts.tbs + parts.sigAlg + bits);
    BIO* bio = BIO_new(BIO_s_mem());
    EXPECT_GT(PEM_write_bio(bio, "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(der.data()),
                            static_cast<long>(der.size())),
              0);
    char* text = nullptr;
    const long len = BIO_get_mem_data(bio, &text);
    // The pointer leads into the BIO's own buffer, so the text is copied before the BIO is freed.
    std::string pem(text, static_cast<size_t>(len));
    BIO_free(bio);
    return pem;
}

}  // namespace

// A certificate signed over a to-be-signed part that is not in DER (the
// serial number's length in the long form), made here by rewriting the DER
// and signing the rewritten part with a test CA: the check, which verifies the
// DER encoding, fails; the library's own check accepts it, and the hint says
// so, naming the first byte where the two encodings differ.
TEST(CertcheckExplainNotInDer, SignedOverBerTheLibraryAcceptsIt)
{
    using explain::Checked;
    using explain::Signer;
    struct Row {
        Signer signer;
        Checked checked;
    };
    // The rows cover a signer whose identifier the build checks with and one whose identifier it
    // does not. The verdict is a failure in both, since the bytes signed are not the bytes
    // checked; what changes is how the hint ends, with the identifier the library accepts the
    // certificate with.
    const Row rows[] = {{Signer::GmId, Checked::Default},
                        {Signer::GmId, Checked::GmId},
                        {Signer::EmptyId, Checked::Default},
                        {Signer::EmptyId, Checked::GmId},
                        {Signer::OwnId, Checked::OwnId}};
    for (const Row& row : rows) {
        const char* signer = explain::signerId(row.signer);
        SCOPED_TRACE(std::string("signed with \"") + signer + "\", checked with " +
                     (explain::checkedId(row.checked) == nullptr ? "the default" : explain::checkedId(row.checked)));
        fixtures::Pkey ca = fixtures::makeSm2Key();
        fixtures::Pkey server = fixtures::makeSm2Key();
        fixtures::Cert made = fixtures::makeCert(server.get(), ca.get(), TEST_CERTCHECK_CERT_NAME, signer);
        fixtures::CertParts parts = fixtures::certParts(made.get());
        // Order matters: the part is rewritten first and then signed, so the signature covers the
        // bytes as they stand in the file. The signature that came with the certificate belongs to
        // the DER encoding and is dropped.
        parts.tbs = fixtures::tbsWithLongFormSerialLength(parts.tbs);
        parts.sigValue = fixtures::signSm3(ca.get(), parts.tbs, signer);
        const std::string pem = fixtures::assembleCertPem(parts);
        fixtures::Cert parsed = fixtures::certFromPem(pem);
        ASSERT_TRUE(parsed);
        // Taken from the certificate after parsing, as this is the encoding the hint compares the
        // file with. If it were the file's own bytes again, there would be no difference to name,
        // which the next line rules out.
        const std::string der = fixtures::certTbs(parsed.get());
        ASSERT_NE(der, parts.tbs) << "the re-encoding must be DER";
        // A longer serial length also changes the length of the SEQUENCE around it, so the first
        // difference may be in the header and not at the serial. Lengths of 266 and 267, for
        // instance, are encoded 30 82 01 0A and 30 82 01 0B and differ at byte 3.
        const size_t offset = firstDifference(parts.tbs, der);
        ASSERT_LT(offset, der.size());
        EXPECT_NE(parts.tbs[offset], der[offset]) << "the offset named must differ";
        // Which identifier the library's check accepts it with: the build's first.
        const char* checked = explain::checkedId(row.checked);
        std::string with;
        // The library is asked with the build's identifier first and the signer's second, and the
        // hint names the first that is accepted. For a certificate signed with GM/T 0009's
        // identifier and the default build, that is "its default identifier" under 4.0, and the
        // identifier spelled out in earlier series.
        if (libraryVerifies(pem, ca.get(), checked) == 1) {
            with = checked == nullptr ? " with its default identifier"
                                      : std::string(" with the ") + (*checked == '\0' ? "empty " : "") +
                                            "SM2 identifier " + explain::quoted(checked);
        } else {
            const int withSigner = libraryVerifies(pem, ca.get(), signer);
            if (withSigner < 0 && *signer == '\0') {
                // 4.0's own check takes the identifier through
                // EVP_PKEY_CTX_set1_id, which refuses the empty one (measured
                // on 4.0.3): it cannot accept a certificate signed with it,
                // so there is no acceptance for a hint to name.
                std::printf("left out on %s: the library's own check refuses the empty identifier\n",
                            OpenSSL_version(OPENSSL_VERSION));
                // Leaves out this row alone. The line printed keeps the gap visible in the test's
                // output, where a silent skip would look like a pass.
                continue;
            }
            // Any other refusal means that the certificate was not made as intended, and the hint
            // expected below would claim something untrue.
            ASSERT_EQ(withSigner, 1) << "the library must accept it with the signer's";
            with = std::string(" with the ") + (*signer == '\0' ? "empty " : "") + "SM2 identifier " +
                   explain::quoted(signer);
        }
        const std::string hint =
            "hint: the certificate is signed over its to-be-signed part as it stands in the file (" +
            std::to_string(parts.tbs.size()) +
            " bytes), which is not in DER: it first differs from its DER encoding (" + std::to_string(der.size()) +
            " bytes, the bytes this check verifies, as RFC 5280 asks) at byte " + std::to_string(offset) +
            " of that part; the library's own certificate check (X509_verify) accepts it" + with +
            ": re-issue the certificate in DER.\n";
        expectExplained(buildsFor(row.checked), pem, fixtures::publicKeyPem(ca.get()), false, hint);
    }
}

// The same certificate under another key: the library's own check rejects it
// as it stands too, with errors queued, which tell nothing of the tries with
// each identifier after it: they come to a plain "no", and so to the last resort.
TEST(CertcheckExplainNotInDer, UnderAnotherKeyTheLastResort)
{
    using explain::Checked;
    // The second build brings an identifier of its own, so it tries three where the default build
    // tries two; the list in the hint has to show that.
    for (Checked checked : {Checked::Default, Checked::OwnId}) {
        const char* id = explain::checkedId(checked);
        SCOPED_TRACE(id == nullptr ? "the default build" : id);
        fixtures::Pkey ca = fixtures::makeSm2Key();
        fixtures::Pkey server = fixtures::makeSm2Key();
        fixtures::Pkey other = fixtures::makeSm2Key();
        fixtures::Cert made = fixtures::makeCert(server.get(), ca.get(), TEST_CERTCHECK_CERT_NAME, explain::kGmId);
        fixtures::CertParts parts = fixtures::certParts(made.get());
        parts.tbs = fixtures::tbsWithLongFormSerialLength(parts.tbs);
        parts.sigValue = fixtures::signSm3(ca.get(), parts.tbs, explain::kGmId);
        const std::string pem = fixtures::assembleCertPem(parts);
        // Shows that the certificate is acceptable under the right key. Without this, the
        // rejections below could come from a badly made certificate and would say nothing about
        // the key.
        ASSERT_EQ(libraryVerifies(pem, ca.get(), explain::kGmId), 1) << "the library accepts it under its CA's key";
        // The cast gives the list a single element type; a bare nullptr next to string literals
        // would not compile. A negative result is as good as 0 here, because refusing the empty
        // identifier is no acceptance either.
        for (const char* with : {static_cast<const char*>(nullptr), "", explain::kGmId, TEST_OWN_SM2_ID}) {
            EXPECT_NE(libraryVerifies(pem, other.get(), with), 1) << "nor under another key";
        }
        // The build's own identifier comes last, after the two that are tried in either build.
        const std::string tried = checked == Checked::OwnId ? "(\"\", \"1234567812345678\", \"ALICE123@YAHOO.COM\")"
                                                            : "(\"\", \"1234567812345678\")";
        expectExplained(buildsFor(checked), pem, fixtures::publicKeyPem(other.get()), false,
                        "hint: none of the SM2 identifiers tried " + tried +
                            " makes the signature verify: the certificate was changed after it was signed, or the "
                            "issuer key is not the one it was signed with, unless it was signed with an SM2 identifier "
                            "not tried: run with --id=ID to check with one.\n");
    }
}

// Certificates this check verifies and the library's own check does not,
// made here by rewriting a test CA's DER: the part the check verifies is the
// DER the CA signed, or the CA signed the rewritten part again. The note says
// why; the test shows the library's check rejecting each one.
TEST(CertcheckExplainNote, VerifiedHereNotByTheLibrary)
{
    // Pieces of the expected notes, which name an algorithm by its short name and its number.
    // Since the notes are compared in full, a library that used another short name would fail
    // these rows.
    const std::string sm3 = "SM2-with-SM3 (1.2.156.10197.1.501)";
    const std::string ecdsa = "ecdsa-with-SHA256 (1.2.840.10045.4.3.2)";
    const std::string notSm2 = std::string(", ") + explain::kNotSm2WithSm3;
    // The rewrites fall into two groups. A change inside the to-be-signed part that alters its DER
    // needs a new signature, as with InnerField and BothFields. The others keep the CA's
    // signature, because the DER encoding this check verifies is still what the CA signed.
    enum class Rewrite { LongFormSerial, InnerField, BothFields, OuterFieldNullParameters, LongFormSerialOuterField };
    struct Row {
        const char* name;
        Rewrite rewrite;
        explain::Checked checked;
    };
    // The build chosen also settles the identifier the certificate is signed with, so a wrong
    // identifier is never the reason for the library's rejection and does not show up in a note.
    const Row rows[] = {
        {"serial length in the long form, the DER signed", Rewrite::LongFormSerial, explain::Checked::Default},
        {"serial length in the long form, the DER signed, GM build", Rewrite::LongFormSerial, explain::Checked::GmId},
        {"the signature field ecdsa-with-SHA256, signed again", Rewrite::InnerField, explain::Checked::Default},
        {"both fields ecdsa-with-SHA256, signed again", Rewrite::BothFields, explain::Checked::OwnId},
        {"the signatureAlgorithm with NULL parameters, the signature field without", Rewrite::OuterFieldNullParameters,
         explain::Checked::Default},
        {"serial length in the long form, the DER signed, the signatureAlgorithm ecdsa-with-SHA256",
         Rewrite::LongFormSerialOuterField, explain::Checked::GmId},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const char* id = explain::checkedId(row.checked);
        fixtures::Pkey ca = fixtures::makeSm2Key();
        fixtures::Pkey server = fixtures::makeSm2Key();
        fixtures::Cert made = fixtures::makeCert(server.get(), ca.get(), TEST_CERTCHECK_CERT_NAME, id);
        fixtures::CertParts parts = fixtures::certParts(made.get());
        // The DER as the CA signed it, copied before any rewriting. Both the sizes and the first
        // differing byte in the notes are worked out against it.
        const std::string signedDer = parts.tbs;
        // The library's reason is the first error its check queues, as the
        // series words it.
        std::string why;
        switch (row.rewrite) {
        // The signature is left alone on purpose. This check encodes the part in DER again and
        // gets the bytes the CA signed, while the library hashes the longer bytes in the file and
        // fails. The earlier test signs the rewritten bytes instead, and both results turn round.
        case Rewrite::LongFormSerial:
            parts.tbs = fixtures::tbsWithLongFormSerialLength(parts.tbs);
            why = "its to-be-signed part as it stands in the file (" + std::to_string(parts.tbs.size()) +
                  " bytes) is not in DER and first differs from the DER encoding this check verifies (" +
                  std::to_string(signedDer.size()) + " bytes) at byte " +
                  std::to_string(firstDifference(parts.tbs, signedDer)) +
                  ", while the library verifies the bytes as they stand; the library gives the reason \"" +
                  explain::verifyFailureReason() + "\"";
            // firstDifference would also return an index if one text were merely the start of the
            // other; this makes sure that the byte named in the note really differs.
            EXPECT_NE(parts.tbs[firstDifference(parts.tbs, signedDer)],
                      signedDer[firstDifference(parts.tbs, signedDer)]);
            break;
        // The field is part of what is signed, so the new part needs a new signature for this
        // check to pass. The outer signatureAlgorithm still says SM2-with-SM3, and the library
        // rejects the certificate because the two fields disagree.
        case Rewrite::InnerField:
            parts.tbs = fixtures::tbsWithSignatureAlgorithm(parts.tbs, NID_ecdsa_with_SHA256);
            parts.sigValue = fixtures::signSm3(ca.get(), parts.tbs, id);
            why = "the signature field of its to-be-signed part is " + ecdsa + notSm2 + "; " + explain::kFieldsDiffer;
            break;
        // With both fields changed alike they agree again, so the library gets past comparing them
        // and fails later, on an SM2 key under an ECDSA algorithm. Here the note adds the
        // library's own reason; the rows where the fields differ give that difference as the cause
        // and quote no reason.
        case Rewrite::BothFields:
            parts.tbs = fixtures::tbsWithSignatureAlgorithm(parts.tbs, NID_ecdsa_with_SHA256);
            parts.sigAlg = fixtures::algorithmTlv(NID_ecdsa_with_SHA256);
            parts.sigValue = fixtures::signSm3(ca.get(), parts.tbs, id);
            why = "its signatureAlgorithm is " + ecdsa + notSm2 + "; the signature field of its to-be-signed part is " +
                  ecdsa + notSm2 + "; the library gives the reason \"wrong public key type\"";
            break;
        case Rewrite::OuterFieldNullParameters: {
            // The same algorithm: only the parameters differ, as the library compares them.
            const std::string oid = fixtures::algorithmTlv(NID_SM2_with_SM3).substr(2);
            // The length is given because the second byte is zero: built from the literal alone,
            // the string would end after the first byte. With NULL added the SEQUENCE holds 12
            // bytes in place of 10.
            parts.sigAlg = fixtures::derTlv(0x30, oid + std::string("\x05\x00", 2));
            why = explain::kFieldsDiffer;
            break;
        }
        // Two causes in one certificate, neither touching the DER that was signed. The note lists
        // them in a fixed order: the encoding first, then the algorithm, then the fields that
        // differ.
        case Rewrite::LongFormSerialOuterField:
            parts.tbs = fixtures::tbsWithLongFormSerialLength(parts.tbs);
            parts.sigAlg = fixtures::algorithmTlv(NID_ecdsa_with_SHA256);
            why = "its to-be-signed part as it stands in the file (" + std::to_string(parts.tbs.size()) +
                  " bytes) is not in DER and first differs from the DER encoding this check verifies (" +
                  std::to_string(signedDer.size()) + " bytes) at byte " +
                  std::to_string(firstDifference(parts.tbs, signedDer)) +
                  ", while the library verifies the bytes as they stand; its signatureAlgorithm is " + ecdsa + notSm2 +
                  "; " + explain::kFieldsDiffer;
            break;
        }
        const std::string pem = fixtures::assembleCertPem(parts);
        // Proves the claim of the note on the library in use, whatever the reason it gives. Both 0
        // and a negative result count as a rejection.
        EXPECT_NE(libraryVerifies(pem, ca.get(), id), 1) << "the library's own check must reject it";
        // The verdict must be a success: this text is a note about the library's check and not a
        // hint about a failed one.
        expectExplained(buildsFor(row.checked), pem, fixtures::publicKeyPem(ca.get()), true,
                        std::string(explain::kLibraryRejects) + why + ".\n");
    }
}

namespace {

// Writes a key identifier as the hints do, in capital hex digits with colons between the bytes: 0A
// and FF give "0A:FF". The identifier must not be null, so it may only be called for a certificate
// that has the extension.
std::string keyIdHex(const ASN1_OCTET_STRING* id)
{
    std::string out;
    // Room for a colon, two digits and the terminating zero; the first byte gets no colon.
    char byte[4];
    for (int i = 0; i < ASN1_STRING_length(id); ++i) {
        std::snprintf(byte, sizeof byte, "%s%02X", i > 0 ? ":" : "", ASN1_STRING_get0_data(id)[i]);
        out += byte;
    }
    return out;
}

}  // namespace

// An issuer certificate of the same name as the certificate's issuer but of
// another key: where both carry key identifiers, the hint names them; where
// they do not, it is the last resort.
TEST(CertcheckExplainChain, SameIssuerNameOtherKeyNamesTheKeyIdentifiers)
{
    fixtures::Pkey rootKey = fixtures::makeSm2Key();
    fixtures::Pkey caKey = fixtures::makeSm2Key();
    fixtures::Pkey renewedKey = fixtures::makeSm2Key();
    fixtures::Pkey leafKey = fixtures::makeSm2Key();
    const std::string root = "C=CN,O=Sample Trust,CN=Sample SM2 Root CA";
    const std::string ca = "C=CN,O=Sample Trust,CN=Sample SM2 Server CA";
    const std::vector<fixtures::Extension> caExtensions = {{NID_basic_constraints, "critical,CA:TRUE"},
                                                           {NID_subject_key_identifier, "hash"}};
    const char* id = explain::kGmId;
    fixtures::Cert r = fixtures::makeChainCert(rootKey.get(), root, rootKey.get(), root, caExtensions, id);
    fixtures::Cert caCert = fixtures::makeChainCert(caKey.get(), ca, rootKey.get(), root, caExtensions, id);
    // The same subject name and issuer as the CA's certificate but another key, as after a CA has
    // changed its key. The names match, so only the key identifiers can show that this is the
    // wrong certificate.
    fixtures::Cert renewed = fixtures::makeChainCert(renewedKey.get(), ca, rootKey.get(), root, caExtensions, id);
    // The CA's certificate is passed last because "keyid:always" copies the issuer's subject key
    // identifier into the leaf; without an issuer certificate there would be nothing to copy.
    fixtures::Cert leaf = fixtures::makeChainCert(leafKey.get(), "CN=" TEST_CERTCHECK_CERT_NAME, caKey.get(), ca,
                                                  {{NID_authority_key_identifier, "keyid:always"}}, id, caCert.get());
    const std::string ski = keyIdHex(X509_get0_subject_key_id(renewed.get()));
    const std::string aki = keyIdHex(X509_get0_authority_key_id(leaf.get()));
    // Checks the premises of the hints below: the leaf points to its real CA, and the renewed
    // certificate has a different identifier. Were the two equal, the hint on key identifiers
    // would have no ground.
    ASSERT_EQ(aki, keyIdHex(X509_get0_subject_key_id(caCert.get()))) << "the leaf names its CA's key";
    ASSERT_NE(ski, aki);
    const Builds fromCert = {Program::CertcheckFromCertExplain, Program::CertcheckFromCert};
    const std::string leafPem = fixtures::certPem(leaf.get());
    {
        // The case to compare with: the right issuer certificate gives no hint about the issuer,
        // at most the one about the identifier, which falls away under 4.0 where the default build
        // checks with the signer's. Each block has its own scope so that its trace ends with it.
        SCOPED_TRACE("under the CA's own certificate");
        const bool verified = fixtures::expectedToVerify(id);
        const explain::Expected expected[] = {
            {"under the CA's own certificate", nullptr,
             "hint: the signature verifies with the SM2 identifier \"1234567812345678\", which this run does not check "
             "with: run with --id=1234567812345678, or build with -DCERTCHECK_SM2_ID=\"1234567812345678\".\n"},
            {"under the CA's own certificate", "4.0", ""},
        };
        expectExplained(fromCert, leafPem, fixtures::certPem(caCert.get()), verified,
                        explain::hintsFor(expected, "under the CA's own certificate"));
    }
    {
        SCOPED_TRACE("under the renewed certificate, key identifiers on both");
        // Both identifiers are printed, the issuer certificate's first, and the leaf's again at
        // the end, as that is the one to look for in the certificate the user should give instead.
        expectExplained(fromCert, leafPem, fixtures::certPem(renewed.get()), false,
                        "hint: the issuer certificate's subject key identifier " + ski +
                            " is not the certificate's authority key identifier " + aki +
                            ": it holds another key of the CA \"CN=Sample SM2 Server CA,O=Sample Trust,C=CN\"; give "
                            "its certificate whose subject key identifier is " +
                            aki + ".\n");
    }
    {
        SCOPED_TRACE("under the renewed certificate, no subject key identifier");
        // The same key and name as the renewed certificate, without the subject key identifier.
        // The leaf still has its authority key identifier, but with nothing to compare it with,
        // the program must not claim that the key is another one.
        fixtures::Cert bare = fixtures::makeChainCert(renewedKey.get(), ca, rootKey.get(), root,
                                                      {{NID_basic_constraints, "critical,CA:TRUE"}}, id);
        expectExplained(
            fromCert, leafPem, fixtures::certPem(bare.get()), false,
            "hint: none of the SM2 identifiers tried (\"\", \"1234567812345678\") makes the signature verify: the "
            "certificate was changed after it was signed, or the issuer key is not the one it was signed with, unless "
            "it was signed with an SM2 identifier not tried: run with --id=ID to check with one.\n");
    }
    (void)r;
}

// Every allocation of a run of an explain build failing in turn: a failure
// may end the run early or fail the check, but never make a hint false. The
// false ones: the last resort, after a check that failed only for the
// allocation (its identifier verifies when tried again) or over a signature
// some identifier verifies; the empty identifier, for a certificate signed
// with GM/T 0009's; an SM2 key named as not one; an identifier named that the
// signer did not use; an issuer certificate named as not the issuer's.
TEST(CertcheckExplainSweep, NoFailedAllocationMakesAHintFalse)
{
    if (!harness::allocationFaultsPossible()) {
        GTEST_SKIP() << "allocation faults are injected into the plain builds only";
    }
    if (!harness::allocationSweepsOn()) {
        GTEST_SKIP() << "left out: configured with -DSM2TOOLS_SWEEP_TESTS=OFF";
    }
    const char* byDefault = fixtures::librarySeries().defaultSm2Id;
    ASSERT_NE(byDefault, nullptr);
    // The second sweep needs a certificate signed with GM/T 0009's identifier to fail in the build
    // with its own identifier; if the two matched, no hint would be printed and the sweep would
    // test nothing.
    ASSERT_FALSE(fixtures::expectedToVerify(explain::kGmId, TEST_OWN_SM2_ID));
    // The identifier of the two the default build does not check with, and the other one.
    const bool emptyByDefault = fixtures::expectedToVerify("");
    // Before 4.0 the default is the empty identifier, so this is GM/T 0009's; in 4.0 it is the
    // other way round. Either way, a certificate signed with it fails in the default build and is
    // explained by naming this identifier.
    const char* other = emptyByDefault ? explain::kGmId : "";
    const std::string otherHint = emptyByDefault ? kVerifiesWithGm : kVerifiesWithEmpty;
    // The comma ties the text to the hint that says a signature verifies with this identifier,
    // where it is followed by ", which this run". The last resort also lists the identifiers but
    // words it as "identifiers tried", so it does not match.
    const std::string defaultNamed = std::string("SM2 identifier ") + explain::quoted(byDefault) + ",";
    fixtures::Pkey issuer = fixtures::makeSm2Key();
    fixtures::Pkey server = fixtures::makeSm2Key();
    const std::string keyPem = fixtures::publicKeyPem(issuer.get());
    // The certificates share the server's and the issuer's key, so one key file serves for them
    // all and the identifier is what sets them apart.
    auto certSignedWith = [&](const char* id) {
        fixtures::Cert cert = fixtures::makeCert(server.get(), issuer.get(), TEST_CERTCHECK_CERT_NAME, id);
        return fixtures::certPem(cert.get());
    };
    // Signed over its to-be-signed part with the serial's length in the long
    // form: the library's own check accepts it, with the build's own
    // identifier only, so that one failed check of it leaves no other.
    fixtures::Cert made = fixtures::makeCert(server.get(), issuer.get(), TEST_CERTCHECK_CERT_NAME, TEST_OWN_SM2_ID);
    fixtures::CertParts parts = fixtures::certParts(made.get());
    parts.tbs = fixtures::tbsWithLongFormSerialLength(parts.tbs);
    parts.sigValue = fixtures::signSm3(issuer.get(), parts.tbs, TEST_OWN_SM2_ID);
    const std::string notInDer = fixtures::assembleCertPem(parts);
    // Not in DER either, with the unused-bits octet 1, signed as it stands
    // with GM/T 0009's identifier: the library's own check rejects it, and
    // the hint that names the bytes as they stand is the only cause. A try
    // over those bytes, or a check of the library's, that came to no plain
    // answer must not read as a "no": that would leave the last resort.
    fixtures::CertParts odd = fixtures::certParts(made.get());
    odd.tbs = fixtures::tbsWithLongFormSerialLength(odd.tbs);
    // signedEven stands here in place of signSm3 because of the unused bit: on reading a BIT
    // STRING with one unused bit the library clears the lowest bit of the last byte, which would
    // alter a signature ending in a set bit.
    odd.sigValue = fixtures::signedEven(issuer.get(), odd.tbs, explain::kGmId);
    const std::string oddBits = certPemWithUnusedBits(odd, 1);
    std::string oddReason;
    // These three settle what the sweep relies on: the library rejects the certificate, it does so
    // for the unused bit and nothing else, and the signature itself is good over the bytes as they
    // stand.
    ASSERT_NE(libraryVerifies(oddBits, issuer.get(), explain::kGmId, &oddReason), 1);
    ASSERT_EQ(oddReason, "invalid bit string bits left");
    ASSERT_EQ(fixtures::verifySm3(issuer.get(), odd.tbs, odd.sigValue, explain::kGmId).result, 1);
    // A CA's certificate with a subject key identifier, and a certificate it
    // signed, naming it by its authority key identifier, with the identifier
    // the build does not check with.
    const std::string caName = "C=CN,O=Sample Trust,CN=Sample SM2 Server CA";
    // Self-signed, and given to the program as the issuer's certificate. The key is the same
    // `issuer` key the other sweeps use, while its subject key identifier gives the leaf below
    // something to name.
    fixtures::Cert caCert = fixtures::makeChainCert(
        issuer.get(), caName, issuer.get(), caName,
        {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_subject_key_identifier, "hash"}}, explain::kGmId);
    fixtures::Cert leaf =
        fixtures::makeChainCert(server.get(), "CN=" TEST_CERTCHECK_CERT_NAME, issuer.get(), caName,
                                {{NID_authority_key_identifier, "keyid:always"}}, other, caCert.get());
    struct Sweep {
        const char* name;
        Builds builds;
        std::string cert;
        std::string key;
        // Texts that would be untrue of this certificate, and so must not appear in standard error
        // whichever allocation fails.
        std::vector<std::string> never;
        std::string cleanEnd;  // what the clean run's standard error ends with
        // True starts the sweep at the first allocation of the run, false shortly before the
        // verdict. Two sweeps run whole, one on the default build and one on the build with its
        // own identifier.
        bool whole;            // else from shortly before the check on: up to there the runs are the other sweeps'
    };
    const Builds plain = buildsFor(explain::Checked::Default);
    const Builds ownId = buildsFor(explain::Checked::OwnId);
    const Builds fromCert = {Program::CertcheckFromCertExplain, Program::CertcheckFromCert};
    // Each sweep's runs are checked for every text it names: one run of
    // the program per allocation, however many claims it checks.
    const Sweep sweeps[] = {
        {"a certificate that verifies: no last resort",
         plain,
         certSignedWith(byDefault),
         keyPem,
         {"hint: none of"},
         "",
         true},
        {"signed with GM/T 0009's identifier, checked with another: never the empty one, nor the last resort, and the "
         "SM2 key is one",
         ownId,
         certSignedWith(explain::kGmId),
         keyPem,
         {"empty SM2 identifier", "not an SM2 key", "hint: none of"},
         kVerifiesWithGm,
         true},
        {"signed with the identifier the default build does not check with: never the last resort, nor the default "
         "one named",
         plain,
         certSignedWith(other),
         keyPem,
         {"hint: none of", defaultNamed},
         otherHint,
         false},
        {"not in DER, the library's own check accepts it: never the last resort, nor an identifier named",
         ownId,
         notInDer,
         keyPem,
         {"hint: none of", "hint: the signature verifies with", "rejects the certificate too"},
         " with the SM2 identifier \"ALICE123@YAHOO.COM\": re-issue the certificate in DER.\n",
         false},
        {"not in DER, signed as it stands with GM/T 0009's identifier, an unused bit the library's own check "
         "rejects: never the last resort, nor an identifier named, nor the library's acceptance",
         ownId,
         oddBits,
         keyPem,
         {"hint: none of", "hint: the signature verifies with", "empty SM2 identifier", "accepts it"},
         " the signature verifies over the bytes as they stand with the SM2 identifier \"1234567812345678\", and the "
         "library's own certificate check (X509_verify) with it rejects the certificate too: the unused-bits octet of "
         "its signature BIT STRING is 1, not 0; the library gives the reason \"invalid bit string bits left\".\n",
         false},
        {"the issuer's certificate, the identifier the build does not check with: never the last resort, nor "
         "another issuer",
         fromCert,
         fixtures::certPem(leaf.get()),
         fixtures::certPem(caCert.get()),
         {"hint: none of", "is not the certificate's issuer", "another key of the CA", defaultNamed},
         otherHint,
         false},
    };
    // The build without hints makes the same allocations up to the verdict
    // and a few after it (two to ten, measured on 3.0): the sweep starts
    // this many before its count, the end of the check among them.
    const long kBeforeTheVerdict = 200;
    for (const Sweep& sweep : sweeps) {
        SCOPED_TRACE(sweep.name);
        Scratch scratch;
        harness::writeFile(scratch.root() + "/" TEST_CERTCHECK_CERT_NAME, sweep.cert);
        harness::writeFile(scratch.runDir() + "/" TEST_CERTCHECK_KEY_PATH, sweep.key);
        RunResult clean = harness::run(sweep.builds.explain, scratch.runDir());
        const std::string& end = sweep.cleanEnd;
        // An empty end passes, as it must for the certificate that verifies and needs no hint. The
        // size is compared first for the same reason as in expectExplained: the subtraction is
        // unsigned.
        ASSERT_GE(clean.err.size(), end.size());
        ASSERT_EQ(clean.err.substr(clean.err.size() - end.size()), end) << clean.err;
        // A text already present in the undisturbed run would be the program's normal answer, and
        // finding it later would say nothing about failed allocations.
        for (const std::string& text : sweep.never) {
            ASSERT_EQ(clean.err.find(text), std::string::npos) << text;
        }
        // Counted on the build without hints, where the count ends soon after the verdict. With
        // 5000 allocations counted there, the sweep of the explain build starts at 4800 and so
        // takes in the end of the check and the whole of the explaining.
        const long first =
            sweep.whole ? 1 : harness::countAllocations(sweep.builds.twin, scratch.runDir()) - kBeforeTheVerdict;
        harness::expectNoFailedAllocationPrintsFrom(first, sweep.builds.explain, scratch.runDir(), sweep.never,
                                                    {0, 255}, clean, fixtures::libraryFaults());
    }
}

// The encoding hints certcheck shares with sigverify, on a certificate's
// signature value: a negative r in DER, and r and s side by side only where
// they verify once in DER with an identifier tried. The INTEGER is confirmed
// by the test's own strict DER reading, r and s by the library's verify of
// their DER over the to-be-signed part.
TEST(CertcheckExplainEncoding, TheHintSaysWhatTheSignatureValueIs)
{
    // NegativeR is made up by hand, RawRS is the certificate's own signature in another form, and
    // RawRSOverOtherBytes has the same form but belongs to other bytes. The last two look alike
    // from outside and can be told apart only by verifying.
    enum class Value { NegativeR, RawRS, RawRSOverOtherBytes };
    struct Row {
        const char* name;
        Value value;
        // Not the identifier checked with, which is GM/T 0009's in every row. Only the second row
        // differs from it, which is why its hint also says how to run with the empty identifier.
        const char* signedWith;
        const char* hints;
    };
    // The sizes are fixed here, unlike in the table above: the first value is 2 + 2 * (2 + 32) =
    // 70 bytes, and r and s side by side are 2 * 32 = 64.
    const Row rows[] = {
        {"r negative", Value::NegativeR, explain::kGmId,
         "hint: the certificate's signature value (70 bytes) is a DER SEQUENCE of two INTEGERs, but its r is "
         "negative: r and s of an SM2 or ECDSA signature are above zero and below the order of the curve, so it "
         "verifies under no key.\n"},
        {"r and s side by side, another identifier tried", Value::RawRS, "",
         "hint: the certificate's signature value (64 bytes) is not a DER SEQUENCE of two INTEGERs: it is r and s "
         "side by side, which verify encoded as one with the empty SM2 identifier \"\", which this run does not check "
         "with; encode them as a DER SEQUENCE of two INTEGERs, and run with --id=.\n"},
        {"r and s side by side, over other bytes", Value::RawRSOverOtherBytes, explain::kGmId,
         "hint: the certificate's signature value (64 bytes) is not a DER SEQUENCE of two INTEGERs, r and s, as it "
         "must be.\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fixtures::Pkey server = fixtures::makeSm2Key();
        fixtures::Pkey signer = fixtures::makeSm2Key();
        fixtures::Cert cert = fixtures::makeCert(server.get(), signer.get(), TEST_CERTCHECK_CERT_NAME, row.signedWith);
        const std::string tbs = fixtures::certTbs(cert.get());
        std::string value;
        switch (row.value) {
        case Value::NegativeR:
            // An INTEGER is signed, so a first byte of 80 without a 00 before it makes r negative.
            // It is still in DER, as no byte could be left out. s begins with 22 and is positive,
            // which leaves r as the only fault. The numbers come from no key, and none is needed
            // for this hint.
            value = fixtures::derTlv(0x30, fixtures::derTlv(0x02, "\x80" + std::string(31, '\x01')) +
                                               fixtures::derTlv(0x02, std::string(32, '\x22')));
            break;
        case Value::RawRS:
            // Each number is written in exactly 32 bytes, the size of the curve's order, so a
            // shorter one is filled up in front and the split in the middle is unambiguous.
            value = fixtures::rawSignature(fixtures::certSignatureValue(cert.get()), 32);
            break;
        case Value::RawRSOverOtherBytes:
            // A real signature of the right key, but over the to-be-signed part with more text
            // behind it. It has the size of r and s side by side and does not verify for this
            // certificate, so the hint must not call it that.
            value = fixtures::rawSignature(fixtures::signSm3(signer.get(), tbs + "other", row.signedWith), 32);
            break;
        }
        const std::string hints = row.hints;
        if (row.value == Value::NegativeR) {
            const fixtures::SignatureIntegers ints = fixtures::readDerSignature(value);
            // Has to be DER before the signs mean anything, so a failure ends the test at this
            // point.
            ASSERT_TRUE(ints.der);
            EXPECT_LT(ints.rSign, 0);
            EXPECT_GT(ints.sSign, 0);
        } else {
            EXPECT_FALSE(fixtures::readDerSignature(value).der);
            const std::string asDer = fixtures::derFromRawSignature(value);
            // The expectation is read from the row's own hint: where it says "side by side", the
            // encoded value must verify with the empty identifier, and where it does not, it must
            // not.
            const bool sideBySide = hints.find("side by side") != std::string::npos;
            EXPECT_EQ(fixtures::verifySm3(signer.get(), tbs, asDer, "").result == 1, sideBySide);
            // With the build's own identifier the value must not verify even once encoded: the
            // hint of the second row says that this run does not check with the right identifier,
            // and the third row has none that fits.
            EXPECT_EQ(fixtures::verifySm3(signer.get(), tbs, asDer, explain::kGmId).result == 1, false);
        }
        // Replaced last, because the value above was made from the certificate's original
        // signature. The to-be-signed part read earlier remains the one in the certificate.
        fixtures::setCertSignatureValue(cert.get(), value);
        // No row verifies: the program checks the signature value as it is in the certificate, and
        // an encoding that would verify only goes into the hint.
        expectExplained(buildsFor(explain::Checked::GmId), fixtures::certPem(cert.get()),
                        fixtures::publicKeyPem(signer.get()), false, hints);
    }
}
