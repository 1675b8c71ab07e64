// certcheck as a user runs it: a certificate at "../<host>", the issuer key at
// its path, and the exact dumps, failure lines and exit status.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/opensslv.h>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "harness.h"
#include "test_config.h"

using harness::Program;
using harness::RunOptions;
using harness::RunResult;
using harness::Scratch;

namespace {

// The text has no line end, so an expected output that closes with it closes with the blank after
// the full stop.
const char kNoKey[] = "get public key from cert(pem) failed. ";
// The certificate's path as certcheck names it in its error lines, relative to the directory it
// runs in. certFile gives the same file as the test reaches it.
const std::string kCertPath = std::string("../") + TEST_CERTCHECK_CERT_NAME;

// The certificate goes into the scratch root, one level above the run directory, and the key path
// is taken from the run directory itself. The macros must be string literals, as they are joined
// to the "/" at compile time.
std::string certFile(const Scratch& s) { return s.root() + "/" TEST_CERTCHECK_CERT_NAME; }
std::string keyFile(const Scratch& s) { return s.runDir() + "/" TEST_CERTCHECK_KEY_PATH; }

// Expected text for the signature value. The bytes are taken from the certificate through the
// library, not from the program's output. The blank after the line end belongs to the heading and
// stands before the first hex byte; dataSection has it too, keySection has not.
std::string valueSection(X509* cert)
{
    return "Certificate Signature Value ================ \r\n " + fixtures::hexDump(fixtures::certSignatureValue(cert));
}

// Dumps the encoded to-be-signed part, the very bytes that the signature covers and that the
// verdict helpers are given as data.
std::string dataSection(X509* cert)
{
    return "Certificate Signature Data==============\r\n " + fixtures::hexDump(fixtures::certTbs(cert));
}

// Works from the DER of the public half, so a test can pass the full key pair it generated and
// still get what certcheck prints after loading the PEM public key.
std::string keySection(EVP_PKEY* key)
{
    return "public  key Data ================== \r\n" + fixtures::hexDump(fixtures::publicKeyDer(key));
}

// Used for the message of a failed comparison: the codes 5 and 7 give "5 7 ".
std::string codesText(const std::vector<unsigned long>& codes)
{
    std::string text;
    for (unsigned long c : codes) {
        text += std::to_string(c) + " ";
    }
    return text;
}

// The failure line takes the earliest queued code (0 for none); the rest go
// to standard error after whatever came before.
void expectFailedVerification(const RunResult& r, const std::string& sections, const std::string& errBefore,
                              const std::vector<unsigned long>& queued)
{
    unsigned long first = queued.empty() ? 0 : queued.front();
    // Skips the code already expected on standard output: of queued codes a, b, c, a goes into the
    // failure line and b, c are left for standard error. The test for empty is needed because
    // begin() + 1 of an empty vector is past its end.
    std::vector<unsigned long> rest(queued.empty() ? queued.begin() : queued.begin() + 1, queued.end());
    EXPECT_EQ(r.out, sections + "EVP_DigestVerifyFinal failed " + std::to_string(first) + ";\n" + "ret = 0\r\n");
    // This has to stop the helper when it fails: were standard error shorter than errBefore, the
    // substr below would throw. It returns from this helper and not from the calling test, which
    // goes on with its next case.
    ASSERT_EQ(r.err.compare(0, errBefore.size(), errBefore), 0) << r.err;
    EXPECT_TRUE(fixtures::errorLinesMatch(r.err.substr(errBefore.size()), rest))
        << "stderr:\n" << r.err << "expected codes: " << codesText(rest);
    // A signature that does not verify is still a finished run, so the status is 0; the verdict is
    // in the output.
    EXPECT_EQ(r.status, 0);
}

// Gives each test a fresh issuer and server key pair, as SetUp runs before every one. makeCert
// takes the certificate's own key first and the signing key second, so server_ with issuer_ makes
// a certificate that the key in issuerPem_ should verify, provided that the identifiers agree.
class Certcheck : public testing::Test {
protected:
    void SetUp() override
    {
        issuer_ = fixtures::makeSm2Key();
        server_ = fixtures::makeSm2Key();
        issuerPem_ = fixtures::publicKeyPem(issuer_.get());
    }

    // Lays out both inputs of a run. The mode applies to the key file alone; tests pass another
    // one to make that file read-only.
    void place(const Scratch& s, const std::string& certText, const std::string& keyText, mode_t keyMode = 0644)
    {
        harness::writeFile(certFile(s), certText);
        harness::writeFile(keyFile(s), keyText, keyMode);
    }

    fixtures::Pkey issuer_;
    fixtures::Pkey server_;
    std::string issuerPem_;
};

}  // namespace

// The plain good case. The output is compared as a whole, so the order of the three sections,
// value, data, key, and the absence of any other text are checked along with the verdict.
TEST_F(Certcheck, VerifiesCertificateSignedByIssuer)
{
    Scratch scratch;
    fixtures::Cert cert = fixtures::makeCert(server_.get(), issuer_.get(), TEST_CERTCHECK_CERT_NAME);
    place(scratch, fixtures::certPem(cert.get()), issuerPem_);
    RunResult r = harness::run(Program::Certcheck, scratch.runDir());
    EXPECT_EQ(r.out, valueSection(cert.get()) + dataSection(cert.get()) + keySection(issuer_.get()) + "ret = 1\r\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// Certificates whose signature does not verify under the issuer key: the
// library's verdict and queued codes decide the lines.
TEST_F(Certcheck, RejectsSignaturesThatDoNotVerify)
{
    fixtures::Pkey other = fixtures::makeSm2Key();
    struct Case {
        const char* name;
        fixtures::Cert cert;
    };
    // The certificates are owned by the cases, which is why the ones altered after they are made
    // have to be moved in.
    std::vector<Case> cases;
    // An identifier other than the one the library checks with by default.
    const char* otherId = fixtures::expectedToVerify("") ? "1234567812345678" : "";
    // Which identifier fails depends on the library. Where a signature made with the empty one
    // verifies by default, the certificate is signed with the sixteen digits; otherwise it is
    // signed with the empty one. Either way the case should not verify.
    cases.push_back({"signed with another identifier than the default",
                     fixtures::makeCert(server_.get(), issuer_.get(), "id", otherId)});
    cases.push_back({"signed by another SM2 key", fixtures::makeCert(server_.get(), other.get(), "other")});
    fixtures::Cert notDer = fixtures::makeCert(server_.get(), issuer_.get(), "not der");
    // Valid DER as far as it goes, but an SM2 signature is a SEQUENCE of two INTEGERs, r and s. It
    // gets past a check for mere DER, unlike the garbage below.
    fixtures::setCertSignatureValue(notDer.get(), std::string("\x30\x03\x02\x01\x05", 5));
    cases.push_back({"signature value one INTEGER only", std::move(notDer)});
    fixtures::Cert garbage = fixtures::makeCert(server_.get(), issuer_.get(), "garbage");
    fixtures::setCertSignatureValue(garbage.get(), "not a DER sequence at all");
    cases.push_back({"signature value not DER", std::move(garbage)});
    fixtures::Cert empty = fixtures::makeCert(server_.get(), issuer_.get(), "empty");
    fixtures::setCertSignatureValue(empty.get(), "");
    cases.push_back({"empty signature value", std::move(empty)});

    // The key is parsed back from the PEM, as certcheck gets it, so that the verification made
    // here starts from the same kind of key object as the program's.
    fixtures::Pkey issuerAsRead = fixtures::publicKeyFromPem(issuerPem_);
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        std::string pem = fixtures::certPem(c.cert.get());
        place(scratch, pem, issuerPem_);
        // Parsed back from the text that was placed, so the expected dumps and the verdict rest on
        // what a reader of the file gets and not on the object built in memory.
        fixtures::Cert asRead = fixtures::certFromPem(pem);
        // The test makes the same verification in its own process and takes the expected error
        // codes from it, so no codes of one library release are written down here.
        fixtures::Verdict verdict = fixtures::verifySm3(issuerAsRead.get(), fixtures::certTbs(asRead.get()),
                                                        fixtures::certSignatureValue(asRead.get()));
        // Guards the case itself: were the library to accept this certificate, the failure text
        // expected below would be meaningless. Both a plain "no" and an error result pass.
        ASSERT_NE(verdict.result, 1);
        RunResult r = harness::run(Program::Certcheck, scratch.runDir());
        expectFailedVerification(r, valueSection(asRead.get()) + dataSection(asRead.get()) + keySection(issuer_.get()),
                                 "", verdict.errors);
    }
}

// Without an issuer key there is nothing to verify with, yet the certificate has been read by
// then: its two sections are printed, then the failure text, with neither a key section nor a "ret
// =" line.
TEST_F(Certcheck, NoUsableIssuerKeyEndsWith255)
{
    fixtures::Cert cert = fixtures::makeCert(server_.get(), issuer_.get(), "server");
    const std::string pem = fixtures::certPem(cert.get());
    const std::string sections = valueSection(cert.get()) + dataSection(cert.get());
    struct Case {
        const char* name;
        bool present;
        std::string keyText;
        mode_t keyMode;
        const char* err;
    };
    // The cases differ in standard error. A file that is absent or cannot be opened adds nothing
    // there, while one that opens but yields no public key gets the line about the key length. A
    // certificate counts as the latter, since this build wants a PEM public key.
    const Case cases[] = {
        {"no key file", false, "", 0644, ""},
        {"key file holding only a certificate", true, pem, 0644, "Error getting public key length\n"},
        {"key file unreadable by the user", true, issuerPem_, 0000, ""},
        {"empty key file", true, "", 0644, "Error getting public key length\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        harness::writeFile(certFile(scratch), pem);
        if (c.present) {
            harness::writeFile(keyFile(scratch), c.keyText, c.keyMode);
        }
        RunOptions options;
        // Needed for the key file of mode 0000: root may read a file whatever its permission bits,
        // so under root that case would find a usable key and verify.
        options.unprivileged = true;
        RunResult r = harness::run(Program::Certcheck, scratch.runDir(), options);
        EXPECT_EQ(r.out, sections + kNoKey);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 255);
    }
}

// A reader that asked for write access to the key file would fail here. Both halves are needed,
// mode 0444 and a user without privileges, because root could open the file for writing all the
// same.
TEST_F(Certcheck, ReadOnlyKeyFileLoadsForUnprivilegedUser)
{
    Scratch scratch;
    fixtures::Cert cert = fixtures::makeCert(server_.get(), issuer_.get(), "server");
    place(scratch, fixtures::certPem(cert.get()), issuerPem_, 0444);
    RunOptions options;
    options.unprivileged = true;
    RunResult r = harness::run(Program::Certcheck, scratch.runDir(), options);
    EXPECT_EQ(r.out, valueSection(cert.get()) + dataSection(cert.get()) + keySection(issuer_.get()) + "ret = 1\r\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// Without a certificate both readers complain and the check runs on empty
// buffers; errors a failed PEM read queued surface at the final step.
TEST_F(Certcheck, MissingOrUnreadableCertificateGoesOnWithEmptyBuffers)
{
    const std::string keySec = keySection(issuer_.get());
    fixtures::Pkey issuerAsRead = fixtures::publicKeyFromPem(issuerPem_);
    // With neither certificate bytes nor signature, the program verifies an empty signature over
    // empty data. The same is done here, to learn which codes the library queues for it.
    fixtures::Verdict emptyVerdict = fixtures::verifySm3(issuerAsRead.get(), "", "");
    ASSERT_NE(emptyVerdict.result, 1);

    {
        SCOPED_TRACE("no certificate file");
        Scratch scratch;
        harness::writeFile(keyFile(scratch), issuerPem_);
        RunResult r = harness::run(Program::Certcheck, scratch.runDir());
        // The line is expected twice because the signature value and the signed data are each read
        // from the certificate file by a reader of their own. With both empty, the key section is
        // the first thing on standard output.
        std::string opening = "Error opening file: " + kCertPath + "\n";
        expectFailedVerification(r, keySec, opening + opening, emptyVerdict.errors);
    }
    // Four ways to open a file and find no certificate: nothing in it, text without PEM, a
    // certificate block whose content is cut short, and a good PEM block of another type.
    const std::string texts[] = {
        "",
        "no PEM here\n",
        "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
        fixtures::publicKeyPem(issuer_.get()),
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE("certificate file: " + text);
        Scratch scratch;
        place(scratch, text, issuerPem_);
        // The expected queue is built in the order the program fills it: the first reader's codes,
        // the second reader's, then those of the final step. If each read queued two codes and the
        // final one, the first of the five would be in the failure line and the other four on
        // standard error.
        std::vector<unsigned long> queued = fixtures::pemCertReadErrors(text);
        std::vector<unsigned long> again = fixtures::pemCertReadErrors(text);
        queued.insert(queued.end(), again.begin(), again.end());
        queued.insert(queued.end(), emptyVerdict.errors.begin(), emptyVerdict.errors.end());
        RunResult r = harness::run(Program::Certcheck, scratch.runDir());
        std::string reading = "Error reading certificate from PEM file\n";
        expectFailedVerification(r, keySec, reading + reading, queued);
    }
}

// The second certificate is signed by a third key, so it would not verify under the issuer's. Had
// certcheck taken it instead of the first, both the dumps and the verdict would differ.
TEST_F(Certcheck, ChainUsesFirstCertificateOnly)
{
    fixtures::Pkey other = fixtures::makeSm2Key();
    fixtures::Cert first = fixtures::makeCert(server_.get(), issuer_.get(), "first");
    fixtures::Cert second = fixtures::makeCert(issuer_.get(), other.get(), "second");
    Scratch scratch;
    place(scratch, fixtures::certPem(first.get()) + fixtures::certPem(second.get()), issuerPem_);
    RunResult r = harness::run(Program::Certcheck, scratch.runDir());
    EXPECT_EQ(r.out, valueSection(first.get()) + dataSection(first.get()) + keySection(issuer_.get()) + "ret = 1\r\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// Made by the openssl command (see samples/make-samples.sh), each signed
// with an identifier: the one the library defaults to verifies.
TEST(CertcheckSamples, OpensslMadeCertificateVerifiesAndTamperedOneDoesNot)
{
    // The samples are fixed files, unlike the certificates made at run time by the other tests, so
    // they also check the program against signatures that the test fixtures did not produce.
    const std::string dir = std::string(TEST_SAMPLES_DIR) + "/certcheck/";
    const std::string keyPem = harness::readFile(dir + "issuer_public.pem");
    fixtures::Pkey key = fixtures::publicKeyFromPem(keyPem);
    struct Sample {
        const char* file;
        bool verifies;
    };
    // The same file may verify under one library series and not under another, so the first two
    // expectations are asked of the fixture. The tampered certificate is expected to fail under
    // any of them.
    const Sample samples[] = {
        {"server.pem", fixtures::expectedToVerify("")},
        {"server_gmid.pem", fixtures::expectedToVerify("1234567812345678")},
        {"server_tampered.pem", false},
    };
    for (const Sample& s : samples) {
        SCOPED_TRACE(s.file);
        Scratch scratch;
        std::string pem = harness::readFile(dir + s.file);
        harness::writeFile(certFile(scratch), pem);
        harness::writeFile(keyFile(scratch), keyPem);
        fixtures::Cert cert = fixtures::certFromPem(pem);
        std::string sections = valueSection(cert.get()) + dataSection(cert.get()) + keySection(key.get());
        RunResult r = harness::run(Program::Certcheck, scratch.runDir());
        if (s.verifies) {
            EXPECT_EQ(r.out, sections + "ret = 1\r\n");
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 0);
        } else {
            fixtures::Verdict v =
                fixtures::verifySm3(key.get(), fixtures::certTbs(cert.get()), fixtures::certSignatureValue(cert.get()));
            // Checks that the verdict reached here agrees with the table before the program is
            // held to the failure text.
            ASSERT_NE(v.result, 1);
            expectFailedVerification(r, sections, "", v.errors);
        }
    }
}

// The build that takes the issuer key from the issuer's certificate.
TEST_F(Certcheck, IssuerKeyFromCertificate)
{
    // Signed with its own key, as a root certificate is. For these runs it matters as the holder
    // of the issuer's public key, which is what certcheck's key section is compared with.
    fixtures::Cert issuerCert = fixtures::makeCert(issuer_.get(), issuer_.get(), "Test SM2 CA");
    fixtures::Cert cert = fixtures::makeCert(server_.get(), issuer_.get(), "server");
    const std::string sections = valueSection(cert.get()) + dataSection(cert.get());
    {
        SCOPED_TRACE("issuer certificate at the key path");
        Scratch scratch;
        // Read-only and run without privileges, as for the PEM key above, so this build's reader
        // too must do without write access.
        place(scratch, fixtures::certPem(cert.get()), fixtures::certPem(issuerCert.get()), 0444);
        RunOptions options;
        options.unprivileged = true;
        RunResult r = harness::run(Program::CertcheckFromCert, scratch.runDir(), options);
        EXPECT_EQ(r.out, sections + keySection(issuer_.get()) + "ret = 1\r\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
    // A certificate that parses although its public key names an algorithm unknown to the library.
    // It reaches the step between reading the certificate and getting its key, which the other
    // cases below do not.
    const std::string unusable = fixtures::certPemWithUnknownKeyAlgorithm(issuerCert.get());
    {
        fixtures::Cert parsed = fixtures::certFromPem(unusable);
        // Both properties are checked first, or the last case below could pass for another reason.
        // The parse must succeed before the key is asked for.
        ASSERT_TRUE(parsed) << "the certificate must still parse";
        EXPECT_EQ(X509_get0_pubkey(parsed.get()), nullptr) << "the library must not make a key of it";
    }
    struct Case {
        const char* name;
        bool present;
        std::string text;
        const char* err;
    };
    // The first three end before there is a certificate to take a key from and print nothing on
    // standard error; the one that parses gets the line about the key length. Standard output and
    // the status are the same for all four.
    const Case cases[] = {
        {"a public key but no certificate", true, issuerPem_, ""},
        {"an empty file", true, "", ""},
        {"no file", false, "", ""},
        // The one failure after a certificate was read: it must be freed.
        {"a certificate whose key the library cannot use", true, unusable, "Error getting public key length\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("at the key path: ") + c.name);
        Scratch scratch;
        harness::writeFile(certFile(scratch), fixtures::certPem(cert.get()));
        if (c.present) {
            harness::writeFile(keyFile(scratch), c.text);
        }
        RunResult r = harness::run(Program::CertcheckFromCert, scratch.runDir());
        EXPECT_EQ(r.out, sections + kNoKey);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 255);
    }
}

// An issuer key the library will not verify SM3 signatures with is turned
// down at the init: X25519 and Ed25519 keys (measured on 3.0; neither takes a
// digest), and RSA keys on the series that take no SM3 with RSA, while from
// 3.5 on an RSA key gets to the final.
TEST_F(Certcheck, IssuerKeyOfAnotherTypeIsRefusedAtTheInit)
{
    fixtures::Cert cert = fixtures::makeCert(server_.get(), issuer_.get(), "server");
    const std::string sections = valueSection(cert.get()) + dataSection(cert.get());
    struct KeyType {
        const char* name;
        fixtures::Pkey key;
        bool refusedAtInit;
    };
    // The last field is the expectation: true when the init itself should fail. For RSA it is
    // turned round from the series' ability, so a library that takes SM3 with RSA keys leads to
    // the other branch below.
    KeyType types[] = {
        {"X25519", fixtures::makeKeyOfType(EVP_PKEY_X25519), true},
        {"Ed25519", fixtures::makeKeyOfType(EVP_PKEY_ED25519), true},
        {"RSA", fixtures::makeRsaKey(), !fixtures::librarySeries().sm3WithRsaKeys},
    };
    for (const KeyType& t : types) {
        SCOPED_TRACE(t.name);
        Scratch scratch;
        place(scratch, fixtures::certPem(cert.get()), fixtures::publicKeyPem(t.key.get()));
        RunResult r = harness::run(Program::Certcheck, scratch.runDir());
        const std::string keySec = keySection(t.key.get());
        if (t.refusedAtInit) {
            // The key is dumped before the init is tried, so its section is there whatever its
            // type. The failed init still ends in "ret = 0" and status 0, and no error codes reach
            // standard error.
            EXPECT_EQ(r.out, sections + keySec + "EVP_DigestVerifyInit failed ;\r\n" + "ret = 0\r\n");
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 0);
        } else {
            // An RSA key that gets past the init is given an SM2 signature, which it cannot
            // verify. What the library queues for that is taken from a verification made here.
            fixtures::Verdict v = fixtures::verifySm3(t.key.get(), fixtures::certTbs(cert.get()),
                                                      fixtures::certSignatureValue(cert.get()));
            ASSERT_NE(v.result, 1);
            expectFailedVerification(r, sections + keySec, "", v.errors);
        }
    }
}

// Each build checks with the identifier it was configured with: unset (the
// library's default, by series), "1234567812345678", or the empty string.
TEST_F(Certcheck, BuildTimeIdentifierDecidesWhichCertificateVerifies)
{
    const char* gmId = "1234567812345678";
    // Two certificates that differ in the identifier they were signed with; the names given to
    // them have no part in the verdict.
    fixtures::Cert withId = fixtures::makeCert(server_.get(), issuer_.get(), "with id", gmId);
    fixtures::Cert withoutId = fixtures::makeCert(server_.get(), issuer_.get(), "without id", "");
    fixtures::Pkey issuerAsRead = fixtures::publicKeyFromPem(issuerPem_);
    struct Build {
        const char* name;
        Program program;
        const char* id;  // what the build sets; null: nothing
        int withIdResult;
        int withoutIdResult;
    };
    // The results of the build with no identifier are asked of the library, while those of the
    // other two are fixed: a build with its own identifier must accept the certificate signed with
    // it and reject the other. A build that ignored its setting would show up in one of these
    // rows.
    const Build builds[] = {
        {"default", Program::Certcheck, nullptr, fixtures::expectedToVerify(gmId), fixtures::expectedToVerify("")},
        {"CERTCHECK_SM2_ID=1234567812345678", Program::CertcheckId, gmId, 1, 0},
        {"CERTCHECK_SM2_ID=\"\"", Program::CertcheckEmptyId, "", 0, 1},
    };
    for (const Build& b : builds) {
        for (X509* cert : {withId.get(), withoutId.get()}) {
            // The pointer tells which of the two certificates this round uses, and so which of the
            // build's two results applies. Three builds with two certificates make six runs.
            int expected = cert == withId.get() ? b.withIdResult : b.withoutIdResult;
            SCOPED_TRACE(std::string(b.name) + (cert == withId.get() ? ", signed with id" : ", signed with the empty id"));
            Scratch scratch;
            place(scratch, fixtures::certPem(cert), issuerPem_);
            std::string sections = valueSection(cert) + dataSection(cert) + keySection(issuer_.get());
            RunResult r = harness::run(b.program, scratch.runDir());
            if (expected == 1) {
                EXPECT_EQ(r.out, sections + "ret = 1\r\n");
                EXPECT_EQ(r.err, "");
                EXPECT_EQ(r.status, 0);
            } else {
                // The build's identifier goes into the comparison as well, null where the build
                // sets none. Otherwise the codes expected would belong to a different check.
                fixtures::Verdict v = fixtures::verifySm3(issuerAsRead.get(), fixtures::certTbs(cert),
                                                          fixtures::certSignatureValue(cert), b.id);
                ASSERT_NE(v.result, 1);
                expectFailedVerification(r, sections, "", v.errors);
            }
        }
    }
}

namespace {

bool faultInjectionPossible()
{
    // The injector replaces malloc; sanitizers and valgrind replace it too.
    const char* suffix = std::getenv("SM2TOOLS_BIN_SUFFIX");
    // A variable that is set but empty counts as not set, so a test script may pass both on
    // unconditionally.
    const char* wrapper = std::getenv("SM2TOOLS_WRAPPER");
    return (suffix == nullptr || *suffix == '\0') && (wrapper == nullptr || *wrapper == '\0');
}

// Runs certcheck with the Kth allocation of `size` bytes failing, K = 1, 2, ...,
// until standard error starts with `line`. Every run on the way must still
// end with a documented status.
bool runWithFailedAllocation(const Scratch& s, size_t size, const std::string& line, RunResult& found)
{
    // Each round is a new process, so the count of allocations starts afresh. The bound ends the
    // search when the line does not turn up, for instance because no allocation of that size leads
    // to it; the caller then gets false.
    for (int k = 1; k <= 400; ++k) {
        RunOptions options;
        options.extraEnv = {std::string("LD_PRELOAD=") + TEST_FAILMALLOC_LIB,
                            "SM2TOOLS_FAIL_MALLOC_SIZE=" + std::to_string(size),
                            "SM2TOOLS_FAIL_MALLOC_NTH=" + std::to_string(k)};
        RunResult r = harness::run(Program::Certcheck, s.runDir(), options);
        // These two are EXPECT and not ASSERT because the function returns a value, which ASSERT
        // does not allow. A crash on the way is recorded and the search goes on.
        EXPECT_FALSE(r.signaled) << "allocation " << k << " of " << size << " bytes: " << r.err;
        EXPECT_TRUE(r.status == 0 || r.status == 255) << "allocation " << k << ": status " << r.status;
        // The message, not the size, identifies the allocation that was hit. Several allocations
        // may share a size, as the encoding and the copy of the to-be-signed part do, and failures
        // with other messages are passed over.
        if (r.err.compare(0, line.size(), line) == 0) {
            found = r;
            return true;
        }
    }
    return false;
}

// What the failed allocation itself leaves in the queue, by series.
std::vector<unsigned long> allocationErrors()
{
    if (!fixtures::librarySeries().allocationFailureQueued) {
        return {};
    }
    std::vector<unsigned long> codes = fixtures::failedAllocationErrors();
    // A single code is expected for one failed allocation; more would shift what ends up in the
    // failure line and what on standard error.
    EXPECT_EQ(codes.size(), 1u);
    return codes;
}

// Order matters, since the first code of the result is the one expected on standard output:
// joining {a} and {b, c} gives {a, b, c}. The first list is taken by value and can be extended
// without changing the caller's.
std::vector<unsigned long> joined(std::vector<unsigned long> first, const std::vector<unsigned long>& then)
{
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

}  // namespace

// A reader whose copy cannot be allocated says so, hands nothing out, and
// the run goes on as with that input missing.
TEST_F(Certcheck, AllocationFailuresInTheReaders)
{
    if (!faultInjectionPossible()) {
        GTEST_SKIP() << "allocation faults are injected into the plain builds only";
    }
    Scratch scratch;
    fixtures::Cert cert = fixtures::makeCert(server_.get(), issuer_.get(), TEST_CERTCHECK_CERT_NAME);
    place(scratch, fixtures::certPem(cert.get()), issuerPem_);
    // Besides being the expected content, these two strings give the sizes by which the
    // allocations to fail are picked out.
    const std::string value = fixtures::certSignatureValue(cert.get());
    const std::string tbs = fixtures::certTbs(cert.get());
    fixtures::Pkey issuerAsRead = fixtures::publicKeyFromPem(issuerPem_);
    RunResult r;
    {
        SCOPED_TRACE("signature value copy");
        const std::string line = "Error allocating memory for signature value\n";
        ASSERT_TRUE(runWithFailedAllocation(scratch, value.size(), line, r));
        // With its copy lost, the signature value counts as empty while the signed data is intact,
        // so the verdict is taken over exactly that pair. The value section is missing from the
        // output for the same reason. The allocation's own error was queued earlier, so it comes
        // first.
        fixtures::Verdict v = fixtures::verifySm3(issuerAsRead.get(), tbs, "");
        expectFailedVerification(r, dataSection(cert.get()) + keySection(issuer_.get()), line,
                                 joined(allocationErrors(), v.errors));
    }
    {
        SCOPED_TRACE("to-be-signed copy");
        const std::string line = "Error allocating memory for tbs_data\n";
        ASSERT_TRUE(runWithFailedAllocation(scratch, tbs.size(), line, r));
        // The reverse of the block above: the signature is there, and the data it should cover is
        // empty.
        fixtures::Verdict v = fixtures::verifySm3(issuerAsRead.get(), "", value);
        expectFailedVerification(r, valueSection(cert.get()) + keySection(issuer_.get()), line,
                                 joined(allocationErrors(), v.errors));
    }
    {
        SCOPED_TRACE("re-encoding of the to-be-signed part");
        const std::string line = "Error reading tbs_data from certificate\n";
        // The same size as in the block before, but another line: here the encoding made to get at
        // the signed bytes fails, not the copy of its result.
        ASSERT_TRUE(runWithFailedAllocation(scratch, tbs.size(), line, r));
        // The comparison stops before the error code, which this test does not predict. The
        // sections before it and the closing verdict are still held exactly.
        const std::string before = valueSection(cert.get()) + keySection(issuer_.get()) + "EVP_DigestVerifyFinal failed ";
        EXPECT_EQ(r.out.compare(0, before.size(), before), 0) << r.out;
        // Nine is the length of "ret = 0" with its carriage return and line feed.
        EXPECT_EQ(r.out.substr(r.out.size() - 9), "ret = 0\r\n");
        EXPECT_EQ(r.status, 0);
    }
    {
        SCOPED_TRACE("public key encoding");
        const std::string line = "Error allocating memory for public key\n";
        // A failure here leaves the run without an issuer key, so unlike the three above it ends
        // as a missing key does, with 255 and no verdict.
        ASSERT_TRUE(runWithFailedAllocation(scratch, fixtures::publicKeyDer(issuer_.get()).size(), line, r));
        EXPECT_EQ(r.out, valueSection(cert.get()) + dataSection(cert.get()) + kNoKey);
        EXPECT_EQ(r.err, line);
        EXPECT_EQ(r.status, 255);
    }
}

// The openssl-made issuer certificate, for the build that reads the key from it.
TEST(CertcheckSamples, OpensslMadeIssuerCertificateGivesTheKey)
{
    const std::string dir = std::string(TEST_SAMPLES_DIR) + "/certcheck/";
    // Takes whichever server sample the library's default identifier verifies, so "ret = 1" is the
    // right expectation on either kind of library and the test depends on the key alone.
    const std::string pem = harness::readFile(dir + (fixtures::expectedToVerify("") ? "server.pem" : "server_gmid.pem"));
    fixtures::Cert cert = fixtures::certFromPem(pem);
    // The key expected in the dump comes from the PEM public key sample, while the program gets
    // the certificate. The test thus holds the two samples to the same key.
    fixtures::Pkey key = fixtures::publicKeyFromPem(harness::readFile(dir + "issuer_public.pem"));
    Scratch scratch;
    harness::writeFile(certFile(scratch), pem);
    harness::writeFile(keyFile(scratch), harness::readFile(dir + "issuer_cert.pem"));
    RunResult r = harness::run(Program::CertcheckFromCert, scratch.runDir());
    EXPECT_EQ(r.out, valueSection(cert.get()) + dataSection(cert.get()) + keySection(key.get()) + "ret = 1\r\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// Every allocation of a run of an identifier build failing in turn, over a
// certificate signed with the library's default identifier, which that build
// must reject: a failure may end the run early, but never with "ret = 1".
TEST_F(Certcheck, NoFailedAllocationMakesTheDefaultIdentifierVerify)
{
    if (!harness::allocationFaultsPossible()) {
        GTEST_SKIP() << "allocation faults are injected into the plain builds only";
    }
    if (!harness::allocationSweepsOn()) {
        GTEST_SKIP() << "left out: configured with -DSM2TOOLS_SWEEP_TESTS=OFF";
    }
    // The danger tested for is a run that loses its own identifier to a failed allocation and
    // quietly checks with the library's default. A certificate signed with that default would then
    // verify.
    const char* signedWith = fixtures::librarySeries().defaultSm2Id;
    ASSERT_NE(signedWith, nullptr);
    // Without this the sweep would prove nothing: if the certificate could verify under the
    // build's own identifier, "ret = 1" would be a correct answer.
    ASSERT_FALSE(fixtures::expectedToVerify(signedWith, TEST_OWN_SM2_ID));
    fixtures::Cert cert = fixtures::makeCert(server_.get(), issuer_.get(), TEST_CERTCHECK_CERT_NAME, signedWith);
    Scratch scratch;
    place(scratch, fixtures::certPem(cert.get()), issuerPem_);
    // A run without faults comes first. It shows that the build rejects this certificate when
    // nothing fails, and serves the sweep as its reference.
    RunResult clean = harness::run(Program::CertcheckOwnId, scratch.runDir());
    const std::string verdict = "ret = 0\r\n";
    ASSERT_EQ(clean.out.substr(clean.out.size() - verdict.size()), verdict) << clean.out;
    // The sweep is given the text that must not appear and the two statuses a run may end with: 0
    // after a verdict or a failed step, 255 for want of a key.
    harness::expectNoFailedAllocationPrints(Program::CertcheckOwnId, scratch.runDir(), "ret = 1", {0, 255}, clean,
                                            fixtures::libraryFaults());
}

namespace {

// The help of a test build: its paths, where it takes the key from, its
// identifier and explain option.
std::string certcheckHelp(bool keyFromCert, const std::string& idLine, bool explain)
{
    // The literals and macros up to the first plus sign are joined at compile time, so the paths
    // and versions must be string literals. The version is that of the headers this test was
    // compiled with, so test and program have to be built against the same ones.
    return std::string("Usage: certcheck\n"
                       "       certcheck --help | --version\n"
                       "\n"
                       "Checks the SM2-with-SM3 signature of a server certificate under its issuer's\n"
                       "public key, prints the three inputs as hex and ends with \"ret = 1\" when the\n"
                       "signature verifies, \"ret = 0\" when it does not. It takes no other arguments:\n"
                       "its files are fixed when it is built.\n"
                       "\n"
                       "This build reads:\n"
                       "  certificate:     ../" TEST_CERTCHECK_CERT_NAME "\n"
                       "  issuer key:      " TEST_CERTCHECK_KEY_PATH "\n"
                       "                   (") +
           (keyFromCert ? "a PEM certificate; the key of its first certificate is used" : "a PEM public key") +
           ")\n"
           "  SM2 identifier:  " +
           idLine + "\n  explain build:   " +
           (explain ? "yes, hints on standard error when a signature does not verify" : "no") +
           "\n"
           "  built with:      " OPENSSL_VERSION_TEXT "\n"
           "\n"
           "Manual page: certcheck(1), \"man certcheck\".\n";
}

}  // namespace

// --help and --version answer on standard output, anything else is one line
// on standard error. With a certificate and key in place that verify, a run
// that read them would print their dumps. Every certcheck build of the table
// in tests/CMakeLists.txt is here: its help names what it was built with, the
// identifier most of all (on 3.x the library's default is the empty one, so
// a build that lost its "" checks alike and only its help tells).
TEST_F(Certcheck, HelpVersionAndAnythingElse)
{
    struct Build {
        Program program;
        bool keyFromCert;
        std::string idLine;
        bool explain;
    };
    // Each row states what one build was configured with. The identifier is written with its
    // quotation marks, so an empty one shows as "" and can be told from a build that sets none.
    const std::vector<Build> builds = {
        {Program::Certcheck, false, "the library's default", false},
        {Program::CertcheckFromCert, true, "the library's default", false},
        {Program::CertcheckId, false, "\"1234567812345678\"", false},
        {Program::CertcheckEmptyId, false, "\"\"", false},
        {Program::CertcheckOwnId, false, "\"" TEST_OWN_SM2_ID "\"", false},
        {Program::CertcheckExplain, false, "the library's default", true},
        {Program::CertcheckFromCertExplain, true, "the library's default", true},
        {Program::CertcheckIdExplain, false, "\"1234567812345678\"", true},
        {Program::CertcheckEmptyIdExplain, false, "\"\"", true},
        {Program::CertcheckOwnIdExplain, false, "\"" TEST_OWN_SM2_ID "\"", true},
    };
    for (Program p : harness::allPrograms()) {
        const std::string name = harness::programName(p);
        // Searching backwards from position 0 can match nowhere but at the start, so this is a
        // test for the prefix. It makes a certcheck build added without a row above fail here
        // instead of going unchecked.
        if (name.rfind("Certcheck", 0) == 0) {
            EXPECT_TRUE(std::any_of(builds.begin(), builds.end(), [p](const Build& b) { return b.program == p; }))
                << name << ", a certcheck build of the table, has no help expected here";
        }
    }
    // Two versions are named: the one in the headers at compile time and the one the loaded
    // library reports. The second holds when the program runs with the same library as this test.
    const std::string version = "certcheck (sm2tools) " TEST_PROJECT_VERSION "\nbuilt with:   " OPENSSL_VERSION_TEXT
                                "\nrunning with: " +
                                std::string(OpenSSL_version(OPENSSL_VERSION)) + "\n";
    Scratch scratch;
    fixtures::Cert cert = fixtures::makeCert(server_.get(), issuer_.get(), TEST_CERTCHECK_CERT_NAME);
    place(scratch, fixtures::certPem(cert.get()), issuerPem_);
    for (const Build& b : builds) {
        SCOPED_TRACE(harness::programPath(b.program));
        RunOptions options;
        options.args = {"--help"};
        RunResult r = harness::run(b.program, scratch.runDir(), options);
        EXPECT_EQ(r.out, certcheckHelp(b.keyFromCert, b.idLine, b.explain));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        options.args = {"--version"};
        r = harness::run(b.program, scratch.runDir(), options);
        EXPECT_EQ(r.out, version);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        // The argument named in the message is the one given by the table entry. Standard output
        // must stay empty, which with usable files in place also shows that the check was not run.
        for (const harness::RefusedArguments& c : harness::refusedArguments()) {
            SCOPED_TRACE(c.named);
            options.args = c.args;
            r = harness::run(b.program, scratch.runDir(), options);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "certcheck: unknown argument \"" + c.named + "\"; it takes none (see certcheck --help)\n");
            EXPECT_EQ(r.status, 2);
        }
    }
}

// Standard output that takes nothing (/dev/full) or is closed: the verdict,
// whichever it is, or the key's failure line is lost; the run says so on
// standard error (after anything it put there) and ends with 3.
TEST_F(Certcheck, LostOutputEndsWithThree)
{
    fixtures::Cert good = fixtures::makeCert(server_.get(), issuer_.get(), TEST_CERTCHECK_CERT_NAME);
    fixtures::Pkey other = fixtures::makeSm2Key();
    fixtures::Cert bad = fixtures::makeCert(server_.get(), other.get(), TEST_CERTCHECK_CERT_NAME);
    struct Case {
        const char* name;
        Program program;
        X509* cert;
        bool withKey;
        std::vector<std::string> args;
    };
    // Between them the cases cover the ways a run can end with something printed: both verdicts, a
    // missing key, hints on standard error, and the two informational options.
    const Case cases[] = {
        {"verifies", Program::Certcheck, good.get(), true, {}},
        {"does not verify", Program::Certcheck, bad.get(), true, {}},
        {"does not verify, explain build", Program::CertcheckExplain, bad.get(), true, {}},
        {"no key", Program::Certcheck, good.get(), false, {}},
        {"--help", Program::Certcheck, good.get(), true, {"--help"}},
        {"--version", Program::Certcheck, good.get(), true, {"--version"}},
    };
    for (const Case& c : cases) {
        Scratch scratch;
        place(scratch, fixtures::certPem(c.cert), issuerPem_);
        // place writes both files, so the case without a key takes its file away again.
        if (!c.withKey) {
            unlink(keyFile(scratch).c_str());
        }
        RunOptions options;
        options.args = c.args;
        // The same run with its output captured is the reference. It must have printed something,
        // or there would be no output to lose, and its standard error is what the run below should
        // put before its own last line.
        const RunResult piped = harness::run(c.program, scratch.runDir(), options);
        ASSERT_NE(piped.out, "") << c.name;
        for (RunOptions::Stdout to : {RunOptions::Stdout::DevFull, RunOptions::Stdout::Closed}) {
            SCOPED_TRACE(std::string(c.name) + (to == RunOptions::Stdout::Closed ? ", closed" : ", /dev/full"));
            options.stdoutTo = to;
            RunResult r = harness::run(c.program, scratch.runDir(), options);
            // The library's error lines begin with a thread identifier, which may differ from one
            // process to the next, so it is taken out of both sides before they are compared.
            EXPECT_EQ(fixtures::withoutThreadIds(r.err),
                      fixtures::withoutThreadIds(piped.err) +
                          "certcheck: cannot write standard output; what it printed is lost\n");
            // The lost output outweighs the status the run would have had: a verdict that ends
            // with 0 and a missing key that ends with 255 both become 3.
            EXPECT_EQ(r.status, 3);
        }
    }
}
