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

#include "certcheck/options.h"
#include "fixtures.h"
#include "harness.h"
#include "test_config.h"

using harness::Program;
using harness::RunOptions;
using harness::RunResult;
using harness::Scratch;

namespace {

// The expected output stops right after this text, trailing space included and with no line end.
// The tests compare whole strings, so trimming the space or adding a newline here would fail each
// case that ends without a usable key.
const char kNoKey[] = "get public key from cert(pem) failed. ";
// This is the certificate path as the program sees and prints it, relative to its run directory.
// certFile gives the same file from the test's side, so the two must keep naming one place.
const std::string kCertPath = std::string("../") + TEST_CERTCHECK_CERT_NAME;

// The certificate goes in the scratch root, which the program reaches as ".." from its run
// directory, while the key path starts in the run directory itself. Both names are joined by
// literal concatenation, so the macros must stay string literals.
std::string certFile(const Scratch& s) { return s.root() + "/" TEST_CERTCHECK_CERT_NAME; }
std::string keyFile(const Scratch& s) { return s.runDir() + "/" TEST_CERTCHECK_KEY_PATH; }

// The expected dumps are built from the certificate object, never from the program's own output.
// The mixed spacing and the lone space after the line end are part of the compared text. Callers
// join the sections in the order the program prints them: signature value, signed data, public
// key.
std::string valueSection(X509* cert)
{
    return "Certificate Signature Value ================ \r\n " + fixtures::hexDump(fixtures::certSignatureValue(cert));
}

std::string dataSection(X509* cert)
{
    return "Certificate Signature Data==============\r\n " + fixtures::hexDump(fixtures::certTbs(cert));
}

// Unlike the two sections above, this heading has two spaces between its first words and no space
// after the line end. The dump is of the DER encoding, so the key must encode to the same bytes
// whether the program got it from a PEM key or from a certificate.
std::string keySection(EVP_PKEY* key)
{
    return "public  key Data ================== \r\n" + fixtures::hexDump(fixtures::publicKeyDer(key));
}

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
    // With queued codes A, B and C, the failure line shows A and standard error must list B and C.
    // With nothing queued the line shows 0 and the rest is empty; the second test for an empty
    // vector keeps begin() + 1 from stepping past the end.
    unsigned long first = queued.empty() ? 0 : queued.front();
    std::vector<unsigned long> rest(queued.empty() ? queued.begin() : queued.begin() + 1, queued.end());
    EXPECT_EQ(r.out, sections + "EVP_DigestVerifyFinal failed " + std::to_string(first) + ";\n" + "ret = 0\r\n");
    // This has to be a fatal check, because the next statement takes a substring from
    // errBefore.size() on, which would throw if standard error were shorter than that. It ends
    // only this helper; the calling test carries on with its next case.
    ASSERT_EQ(r.err.compare(0, errBefore.size(), errBefore), 0) << r.err;
    EXPECT_TRUE(fixtures::errorLinesMatch(r.err.substr(errBefore.size()), rest))
        << "stderr:\n" << r.err << "expected codes: " << codesText(rest);
    // A signature that does not verify still ends with status 0, since these runs do not pass
    // --exit-code. The verdict is told by the "ret = 0" line alone.
    EXPECT_EQ(r.status, 0);
}

// The tests share two SM2 keys: issuer_ signs and is the key the program checks with, server_ is
// the subject key of the certificates. issuerPem_ is the text usually written at the key path. A
// case that should fail replaces one of these parts and leaves the others alone.
class Certcheck : public testing::Test {
protected:
    // This runs before each test, so every test gets fresh keys and none can depend on key bytes
    // or dumps of another one.
    void SetUp() override
    {
        issuer_ = fixtures::makeSm2Key();
        server_ = fixtures::makeSm2Key();
        issuerPem_ = fixtures::publicKeyPem(issuer_.get());
    }

    // keyMode applies to the key file only; the certificate keeps the default mode. Cases that
    // need one of the files to be absent write the other directly, or remove the key afterwards.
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

TEST_F(Certcheck, VerifiesCertificateSignedByIssuer)
{
    Scratch scratch;
    fixtures::Cert cert = fixtures::makeCert(server_.get(), issuer_.get(), TEST_CERTCHECK_CERT_NAME);
    place(scratch, fixtures::certPem(cert.get()), issuerPem_);
    RunResult r = harness::run(Program::Certcheck, scratch.runDir());
    // The whole of standard output is compared, so this fixes the order of the dumps as well as
    // their content: signature value, signed data, public key, then the verdict. Any extra line
    // fails the test.
    EXPECT_EQ(r.out, valueSection(cert.get()) + dataSection(cert.get()) + keySection(issuer_.get()) + "ret = 1\r\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// Certificates whose signature does not verify under the issuer key: the
// library's verdict and queued codes decide the lines.
TEST_F(Certcheck, RejectsSignaturesThatDoNotVerify)
{
    // This key plays the part of a different issuer. It signs one certificate below, while the key
    // path still holds issuerPem_.
    fixtures::Pkey other = fixtures::makeSm2Key();
    struct Case {
        const char* name;
        fixtures::Cert cert;
    };
    std::vector<Case> cases;
    // An identifier other than the one the library checks with by default.
    const char* otherId = fixtures::expectedToVerify("") ? "1234567812345678" : "";
    // If the library checks with the empty identifier by default, this certificate is signed with
    // "1234567812345678"; otherwise it is signed with the empty one. The mismatch therefore exists
    // on either series, and only the identifier is wrong: the key and the certificate are in
    // order.
    cases.push_back({"signed with another identifier than the default",
                     fixtures::makeCert(server_.get(), issuer_.get(), "id", otherId)});
    cases.push_back({"signed by another SM2 key", fixtures::makeCert(server_.get(), other.get(), "other")});
    fixtures::Cert notDer = fixtures::makeCert(server_.get(), issuer_.get(), "not der");
    // This value is well-formed DER holding a single INTEGER, where an SM2 signature is a SEQUENCE
    // of two, r and s. It differs from the next case, whose value is plain text that is not DER at
    // all.
    fixtures::setCertSignatureValue(notDer.get(), std::string("\x30\x03\x02\x01\x05", 5));
    cases.push_back({"signature value one INTEGER only", std::move(notDer)});
    fixtures::Cert garbage = fixtures::makeCert(server_.get(), issuer_.get(), "garbage");
    fixtures::setCertSignatureValue(garbage.get(), "not a DER sequence at all");
    cases.push_back({"signature value not DER", std::move(garbage)});
    fixtures::Cert empty = fixtures::makeCert(server_.get(), issuer_.get(), "empty");
    fixtures::setCertSignatureValue(empty.get(), "");
    cases.push_back({"empty signature value", std::move(empty)});

    // The key is parsed back from the PEM text the program is given, and each certificate below
    // likewise. The reference verification then starts from the same input as the program, not
    // from the objects that were used for signing.
    fixtures::Pkey issuerAsRead = fixtures::publicKeyFromPem(issuerPem_);
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        std::string pem = fixtures::certPem(c.cert.get());
        place(scratch, pem, issuerPem_);
        fixtures::Cert asRead = fixtures::certFromPem(pem);
        // The test does the same verification itself to learn which error codes this library
        // queues. Hard-coded codes would tie the test to one library series.
        fixtures::Verdict verdict = fixtures::verifySm3(issuerAsRead.get(), fixtures::certTbs(asRead.get()),
                                                        fixtures::certSignatureValue(asRead.get()));
        // This guards the case itself: if the library accepted the signature, a failure line would
        // be the wrong thing to expect. Anything but 1 counts as a rejection, so a 0 and a
        // negative result are treated alike.
        ASSERT_NE(verdict.result, 1);
        RunResult r = harness::run(Program::Certcheck, scratch.runDir());
        expectFailedVerification(r, valueSection(asRead.get()) + dataSection(asRead.get()) + keySection(issuer_.get()),
                                 "", verdict.errors);
    }
}

TEST_F(Certcheck, NoUsableIssuerKeyEndsWith255)
{
    fixtures::Cert cert = fixtures::makeCert(server_.get(), issuer_.get(), "server");
    const std::string pem = fixtures::certPem(cert.get());
    const std::string sections = valueSection(cert.get()) + dataSection(cert.get());
    // When present is false the key file is not written at all, which differs from an empty file.
    // The err column holds the whole expected standard error.
    struct Case {
        const char* name;
        bool present;
        std::string keyText;
        mode_t keyMode;
        const char* err;
    };
    // A file that cannot be opened, because it is absent or unreadable, leaves standard error
    // empty. A file that opens but yields no public key adds the line about the key length.
    // Standard output and the status are the same in all four cases.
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
        // Root may read a file of mode 0000, so without this option the unreadable case would load
        // its key and verify when the tests run as root.
        RunOptions options;
        options.unprivileged = true;
        RunResult r = harness::run(Program::Certcheck, scratch.runDir(), options);
        // Both certificate dumps come out before the key is needed, so they are expected even
        // here. There is no key section and no "ret =" line, because the run stops at the key.
        EXPECT_EQ(r.out, sections + kNoKey);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 255);
    }
}

TEST_F(Certcheck, ReadOnlyKeyFileLoadsForUnprivilegedUser)
{
    Scratch scratch;
    fixtures::Cert cert = fixtures::makeCert(server_.get(), issuer_.get(), "server");
    // Mode 0444 gives no write permission, and the run below is unprivileged. Opening the key for
    // anything beyond reading would fail here, though it would pass unnoticed when run as root.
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
    // This is the verdict on an empty signature over empty data, which is what the program is left
    // with when it has no certificate. Its codes end the expected queue in both parts of this
    // test.
    fixtures::Verdict emptyVerdict = fixtures::verifySm3(issuerAsRead.get(), "", "");
    ASSERT_NE(emptyVerdict.result, 1);

    {
        SCOPED_TRACE("no certificate file");
        Scratch scratch;
        harness::writeFile(keyFile(scratch), issuerPem_);
        RunResult r = harness::run(Program::Certcheck, scratch.runDir());
        // The line is expected twice, because the signature value and the signed data are read by
        // two readers that each open the file. Neither dump is printed; only the key section
        // precedes the failure line.
        std::string opening = "Error opening file: " + kCertPath + "\n";
        expectFailedVerification(r, keySec, opening + opening, emptyVerdict.errors);
    }
    // The texts fail in different ways: an empty file, text without any PEM block, a certificate
    // block whose body is too short to be a certificate, and a valid PEM block of another type.
    // The codes expected for each come from reading it with the library.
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
        // The order of the queue matters, since the failure line takes its front. If one read
        // queues P and the empty verification queues E, the program ends up with P, P, E: standard
        // output shows P, and standard error lists P and E after the two reading lines.
        std::vector<unsigned long> queued = fixtures::pemCertReadErrors(text);
        std::vector<unsigned long> again = fixtures::pemCertReadErrors(text);
        queued.insert(queued.end(), again.begin(), again.end());
        queued.insert(queued.end(), emptyVerdict.errors.begin(), emptyVerdict.errors.end());
        RunResult r = harness::run(Program::Certcheck, scratch.runDir());
        std::string reading = "Error reading certificate from PEM file\n";
        expectFailedVerification(r, keySec, reading + reading, queued);
    }
}

TEST_F(Certcheck, ChainUsesFirstCertificateOnly)
{
    fixtures::Pkey other = fixtures::makeSm2Key();
    fixtures::Cert first = fixtures::makeCert(server_.get(), issuer_.get(), "first");
    // The second certificate carries issuer_ as its subject key but is signed by another key. Had
    // the program used it in place of the first, the dumps would differ and the signature would
    // not verify under the issuer key.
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
    const std::string dir = std::string(TEST_SAMPLES_DIR) + "/certcheck/";
    const std::string keyPem = harness::readFile(dir + "issuer_public.pem");
    fixtures::Pkey key = fixtures::publicKeyFromPem(keyPem);
    struct Sample {
        const char* file;
        bool verifies;
    };
    // Which of the first two samples verifies depends on the identifier the library uses by
    // default, so it is asked at run time. The tampered sample must be rejected on any series.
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
        // The expected dumps come from parsing the same text that was just written for the
        // program, so the sample files can be made anew without touching this test.
        fixtures::Cert cert = fixtures::certFromPem(pem);
        std::string sections = valueSection(cert.get()) + dataSection(cert.get()) + keySection(key.get());
        RunResult r = harness::run(Program::Certcheck, scratch.runDir());
        if (s.verifies) {
            EXPECT_EQ(r.out, sections + "ret = 1\r\n");
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 0);
        } else {
            // When a sample is rejected, the codes are taken from a verification done here with
            // the same key, data and signature. That way both the untampered sample with the other
            // identifier and the tampered one are checked against what this library really queues.
            fixtures::Verdict v =
                fixtures::verifySm3(key.get(), fixtures::certTbs(cert.get()), fixtures::certSignatureValue(cert.get()));
            ASSERT_NE(v.result, 1);
            expectFailedVerification(r, sections, "", v.errors);
        }
    }
}

// The build that takes the issuer key from the issuer's certificate.
TEST_F(Certcheck, IssuerKeyFromCertificate)
{
    // The issuer's certificate has issuer_ both as its subject key and as its signer. The build
    // under test uses the subject key, so the key section must match the one a plain public key
    // file would give.
    fixtures::Cert issuerCert = fixtures::makeCert(issuer_.get(), issuer_.get(), "Test SM2 CA");
    fixtures::Cert cert = fixtures::makeCert(server_.get(), issuer_.get(), "server");
    const std::string sections = valueSection(cert.get()) + dataSection(cert.get());
    {
        SCOPED_TRACE("issuer certificate at the key path");
        Scratch scratch;
        place(scratch, fixtures::certPem(cert.get()), fixtures::certPem(issuerCert.get()), 0444);
        RunOptions options;
        options.unprivileged = true;
        RunResult r = harness::run(Program::CertcheckFromCert, scratch.runDir(), options);
        EXPECT_EQ(r.out, sections + keySection(issuer_.get()) + "ret = 1\r\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
    const std::string unusable = fixtures::certPemWithUnknownKeyAlgorithm(issuerCert.get());
    {
        // The fixture is checked before the program is. If this certificate failed to parse, the
        // last case below would just repeat the ones without a certificate; if the library could
        // make a key of it, there would be no failure to see. The first check is fatal because the
        // second uses the parsed object.
        fixtures::Cert parsed = fixtures::certFromPem(unusable);
        ASSERT_TRUE(parsed) << "the certificate must still parse";
        EXPECT_EQ(X509_get0_pubkey(parsed.get()), nullptr) << "the library must not make a key of it";
    }
    struct Case {
        const char* name;
        bool present;
        std::string text;
        const char* err;
    };
    // Three cases never get as far as a certificate and leave standard error empty. Only the last
    // has a certificate to ask for its key, so only it prints the line about the key length. The
    // lines on standard output are the same for all.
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
    // The certificate is the same for each type; only the key at the key path changes. The RSA row
    // follows the library: where it supports SM3 with RSA keys, refusedAtInit is false and the
    // failure is expected at the final step.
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
            // The line for a refused init carries no error code and ends with "\r\n", while the
            // line for a failed final step has a code and ends with "\n". The key dump comes first
            // in both, as the key loads and encodes before it is tried.
            EXPECT_EQ(r.out, sections + keySec + "EVP_DigestVerifyInit failed ;\r\n" + "ret = 0\r\n");
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 0);
        } else {
            // Here an RSA key is asked to check an SM2 signature value. The library takes the
            // digest but cannot accept the signature, so the run must look like any other failed
            // verification.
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
    // The last two rows are fixed: a build with a set identifier accepts only the certificate
    // signed with it, whatever the library's default is. The first row sets nothing and so follows
    // the library. The empty string and a null id are different settings and must not be merged.
    const Build builds[] = {
        {"default", Program::Certcheck, nullptr, fixtures::expectedToVerify(gmId), fixtures::expectedToVerify("")},
        {"CERTCHECK_SM2_ID=1234567812345678", Program::CertcheckId, gmId, 1, 0},
        {"CERTCHECK_SM2_ID=\"\"", Program::CertcheckEmptyId, "", 0, 1},
    };
    for (const Build& b : builds) {
        for (X509* cert : {withId.get(), withoutId.get()}) {
            // The two certificates are told apart by address, which picks the expected result for
            // this build. For the build with "1234567812345678" that is 1 for withId and 0 for
            // withoutId.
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
                // The build's own identifier is passed on, with null standing for the library's
                // default. Checking with another identifier could queue other codes than the
                // program did, or even verify.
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
    const char* wrapper = std::getenv("SM2TOOLS_WRAPPER");
    // A variable that is unset and one that is set but empty both count as a plain build. Any
    // other value in either of them turns fault injection off.
    return (suffix == nullptr || *suffix == '\0') && (wrapper == nullptr || *wrapper == '\0');
}

// Runs certcheck with the Kth allocation of `size` bytes failing, K = 1, 2, ...,
// until standard error starts with `line`. Every run on the way must still
// end with a documented status.
bool runWithFailedAllocation(const Scratch& s, size_t size, const std::string& line, RunResult& found)
{
    // K moves forward until the failing allocation is the one whose message is wanted. The library
    // may request the same size earlier, so K = 1 can hit one of its allocations and print
    // something else, and the loop goes on. After 400 tries the function returns false, which the
    // callers treat as fatal.
    for (int k = 1; k <= 400; ++k) {
        RunOptions options;
        options.extraEnv = {std::string("LD_PRELOAD=") + TEST_FAILMALLOC_LIB,
                            "SM2TOOLS_FAIL_MALLOC_SIZE=" + std::to_string(size),
                            "SM2TOOLS_FAIL_MALLOC_NTH=" + std::to_string(k)};
        RunResult r = harness::run(Program::Certcheck, s.runDir(), options);
        // The intermediate runs are checked too, even though their output is dropped. A failed
        // allocation anywhere may end the run early or spoil the verdict, but it must not end in a
        // signal or an unlisted status.
        EXPECT_FALSE(r.signaled) << "allocation " << k << " of " << size << " bytes: " << r.err;
        EXPECT_TRUE(r.status == 0 || r.status == 255) << "allocation " << k << ": status " << r.status;
        if (r.err.compare(0, line.size(), line) == 0) {
            // The result is handed out only on a match. When the function returns false, found
            // keeps whatever an earlier call left in it, so callers must test the return value
            // before reading it.
            found = r;
            return true;
        }
    }
    return false;
}

// What the failed allocation itself leaves in the queue, by series.
std::vector<unsigned long> allocationErrors()
{
    // On series that queue nothing for a failed allocation, the front of the expected queue is the
    // first code of the verification that follows. On the others it is the allocation's own code,
    // so the failure line differs.
    if (!fixtures::librarySeries().allocationFailureQueued) {
        return {};
    }
    std::vector<unsigned long> codes = fixtures::failedAllocationErrors();
    EXPECT_EQ(codes.size(), 1u);
    return codes;
}

// The first vector is taken by value and extended, so the caller's copy stays as it was. The order
// of the arguments is the order of the queue: {A} and {B, C} give A, B, C, and the failure line
// then shows A.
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
    // The sizes of these two strings are what selects the allocation to fail, as the injector goes
    // by byte count. This relies on the readers asking for exactly as many bytes as they copy.
    const std::string value = fixtures::certSignatureValue(cert.get());
    const std::string tbs = fixtures::certTbs(cert.get());
    fixtures::Pkey issuerAsRead = fixtures::publicKeyFromPem(issuerPem_);
    RunResult r;
    {
        SCOPED_TRACE("signature value copy");
        const std::string line = "Error allocating memory for signature value\n";
        // Finding the right run is fatal if it does not succeed, as the checks after it would
        // otherwise look at an empty result or at the run of an earlier block.
        ASSERT_TRUE(runWithFailedAllocation(scratch, value.size(), line, r));
        // The signature value is missing but the signed data is not, so the reference verification
        // gets an empty signature over the real data. The expected output likewise lacks only the
        // value section.
        fixtures::Verdict v = fixtures::verifySm3(issuerAsRead.get(), tbs, "");
        expectFailedVerification(r, dataSection(cert.get()) + keySection(issuer_.get()), line,
                                 joined(allocationErrors(), v.errors));
    }
    {
        SCOPED_TRACE("to-be-signed copy");
        const std::string line = "Error allocating memory for tbs_data\n";
        ASSERT_TRUE(runWithFailedAllocation(scratch, tbs.size(), line, r));
        // This is the reverse of the block above: the signature value is there and the data is
        // empty. Only the data section is missing from the expected output.
        fixtures::Verdict v = fixtures::verifySm3(issuerAsRead.get(), "", value);
        expectFailedVerification(r, valueSection(cert.get()) + keySection(issuer_.get()), line,
                                 joined(allocationErrors(), v.errors));
    }
    {
        SCOPED_TRACE("re-encoding of the to-be-signed part");
        const std::string line = "Error reading tbs_data from certificate\n";
        // The size is the same as in the block above, but another allocation of that size is
        // meant; the expected line is what tells the two apart. Here the failure is in producing
        // the encoding, there in copying it.
        ASSERT_TRUE(runWithFailedAllocation(scratch, tbs.size(), line, r));
        // The compared text stops just before the error code, so the number itself is left open
        // here. The nine characters checked at the end are "ret = 0\r\n".
        const std::string before = valueSection(cert.get()) + keySection(issuer_.get()) + "EVP_DigestVerifyFinal failed ";
        EXPECT_EQ(r.out.compare(0, before.size(), before), 0) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - 9), "ret = 0\r\n");
        EXPECT_EQ(r.status, 0);
    }
    {
        SCOPED_TRACE("public key encoding");
        const std::string line = "Error allocating memory for public key\n";
        // The failing size is that of the DER public key. Without the encoding there is no key to
        // go on with, so unlike in the reader failures the run ends with 255 and prints neither a
        // key section nor a verdict.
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
    // The sample is chosen by the library's default identifier, so the expected "ret = 1" holds on
    // either series. The program reads the key from issuer_cert.pem while the expected key section
    // comes from issuer_public.pem, which also shows that both files hold the same key.
    const std::string pem = harness::readFile(dir + (fixtures::expectedToVerify("") ? "server.pem" : "server_gmid.pem"));
    fixtures::Cert cert = fixtures::certFromPem(pem);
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
    const char* signedWith = fixtures::librarySeries().defaultSm2Id;
    ASSERT_NE(signedWith, nullptr);
    // The test means something only if a certificate signed with the default identifier is
    // rejected under the build's own one. If both identifiers were the same, "ret = 1" would be
    // the right answer and not a sign of trouble.
    ASSERT_FALSE(fixtures::expectedToVerify(signedWith, TEST_OWN_SM2_ID));
    fixtures::Cert cert = fixtures::makeCert(server_.get(), issuer_.get(), TEST_CERTCHECK_CERT_NAME, signedWith);
    Scratch scratch;
    place(scratch, fixtures::certPem(cert.get()), issuerPem_);
    // A run without faults must end in the rejection first. What the sweep looks for is a failed
    // allocation that loses the configured identifier: the library would then fall back on its
    // default, which is the one this certificate was signed with, and it would verify.
    RunResult clean = harness::run(Program::CertcheckOwnId, scratch.runDir());
    const std::string verdict = "ret = 0\r\n";
    ASSERT_EQ(clean.out.substr(clean.out.size() - verdict.size()), verdict) << clean.out;
    harness::expectNoFailedAllocationPrints(Program::CertcheckOwnId, scratch.runDir(), "ret = 1", {0, 255}, clean,
                                            fixtures::libraryFaults());
}

namespace {

// What the help of a test build says it reads, by the paths of its page's
// FILES, and where it takes the key from.
std::vector<harness::DefaultsLine> certcheckDefaults(bool keyFromCert)
{
    // The parts are listed as the help shows them, the certificate first. Only the note on the
    // issuer key changes with the build: whether the file is a PEM public key or a PEM
    // certificate.
    return {{"certificate", "", {}},
            {"issuer key",
             "",
             {keyFromCert ? "(a PEM certificate; the key of its first certificate is used)" : "(a PEM public key)"}}};
}

// Each usage error has this frame around its own text. For example, "option --id needs a value"
// becomes "certcheck: option --id needs a value (see certcheck --help)" and a newline.
std::string usageLine(const std::string& what)
{
    return "certcheck: " + what + " (see certcheck --help)\n";
}

}  // namespace

// --help and --version answer on standard output. With a certificate and
// key in place that verify, a run that read them would print their dumps.
// Every certcheck build of the table in tests/CMakeLists.txt is here: its
// help is the one its manual page and the table of options say, the
// identifier it was built with most of all (on 3.x the library's default is
// the empty one, so a build that lost its "" checks alike and only its help
// tells).
TEST_F(Certcheck, HelpAndVersion)
{
    struct Build {
        Program program;
        bool keyFromCert;
    };
    const std::vector<Build> builds = {
        {Program::Certcheck, false},
        {Program::CertcheckFromCert, true},
        {Program::CertcheckId, false},
        {Program::CertcheckExplain, false},
    };
    // The rows that run one of these with options have no help of their own:
    // --help after their options is refused, naming the first. That shows
    // the row's options reach the program (on 3.x a row that lost its --id=
    // checks alike, and only this tells).
    struct RunRow {
        Program program;
        const char* firstOption;
    };
    const std::vector<RunRow> runRows = {
        {Program::CertcheckEmptyId, "--id="},
        {Program::CertcheckOwnId, "--id=" TEST_OWN_SM2_ID},
        {Program::CertcheckFromCertExplain, "--explain"},
        {Program::CertcheckIdExplain, "--explain"},
        {Program::CertcheckEmptyIdExplain, "--id="},
        {Program::CertcheckOwnIdExplain, "--id=" TEST_OWN_SM2_ID},
    };
    // The two lists above are checked against the harness's table, so a certcheck row added there
    // fails here until it is given an expectation. Whether it belongs in builds or in runRows
    // depends on whether it is a build of its own.
    for (Program p : harness::allPrograms()) {
        const std::string name = harness::programName(p);
        // A reverse search from position 0 can match only at the very start, so this tests for a
        // prefix. Programs whose names begin otherwise are skipped.
        if (name.rfind("Certcheck", 0) != 0) {
            continue;
        }
        if (harness::ownBuild(p)) {
            EXPECT_TRUE(std::any_of(builds.begin(), builds.end(), [p](const Build& b) { return b.program == p; }))
                << name << ", a certcheck build of the table, has no help expected here";
        } else {
            EXPECT_TRUE(std::any_of(runRows.begin(), runRows.end(), [p](const RunRow& r) { return r.program == p; }))
                << name << ", a certcheck row of the table, has no options expected here";
        }
    }
    // The first line of versions is fixed when this test is compiled, the second is asked of the
    // library loaded into it. The comparison therefore needs the test and the program to be built
    // with the same headers and run with the same library.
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
        const harness::ManPage page = harness::readManPage(harness::manPagePath(b.program, "certcheck"));
        // The option terms come from the program's own tables in certcheck/options.h, and the
        // descriptions are held against the manual page of this build. A new option thus has to
        // appear in the table, the help and the page together.
        harness::expectDocumentedHelp(r.out, page, harness::optionTerms(certcheck::kOperand, certcheck::kOptions),
                                      "This build reads, unless told otherwise:", certcheckDefaults(b.keyFromCert),
                                      true);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        // The argument list is replaced, not extended, since --version together with --help would
        // be refused.
        options.args = {"--version"};
        r = harness::run(b.program, scratch.runDir(), options);
        EXPECT_EQ(r.out, version);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
    for (const RunRow& row : runRows) {
        SCOPED_TRACE(harness::programName(row.program));
        RunOptions options;
        options.args = {"--help"};
        const RunResult r = harness::run(row.program, scratch.runDir(), options);
        EXPECT_EQ(r.out, "");
        // The row's own options stand before --help on the command line, so the message names the
        // first of them. If they were lost on the way, --help would be alone and the run would
        // print the help with status 0.
        EXPECT_EQ(r.err, usageLine(std::string("--help is answered alone, not with \"") + row.firstOption + "\""));
        EXPECT_EQ(r.status, 2);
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
        // This is a plain pointer, so the certificates good and bad above must outlive the table.
        X509* cert;
        bool withKey;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"verifies", Program::Certcheck, good.get(), true, {}},
        {"does not verify", Program::Certcheck, bad.get(), true, {}},
        {"does not verify, explain build", Program::CertcheckExplain, bad.get(), true, {}},
        {"does not verify, --exit-code", Program::Certcheck, bad.get(), true, {"--exit-code"}},
        {"no key, --exit-code --explain", Program::Certcheck, good.get(), false, {"--exit-code", "--explain"}},
        {"no key", Program::Certcheck, good.get(), false, {}},
        {"--help", Program::Certcheck, good.get(), true, {"--help"}},
        {"--version", Program::Certcheck, good.get(), true, {"--version"}},
    };
    for (const Case& c : cases) {
        Scratch scratch;
        place(scratch, fixtures::certPem(c.cert), issuerPem_);
        if (!c.withKey) {
            // place has just written a key, so the cases without one take it away again. The
            // certificate stays, and the run gets as far as the missing key.
            unlink(keyFile(scratch).c_str());
        }
        RunOptions options;
        options.args = c.args;
        // An ordinary run of the same command supplies the expected standard error. It must also
        // print something on standard output, or there would be nothing to lose in the runs below.
        const RunResult piped = harness::run(c.program, scratch.runDir(), options);
        ASSERT_NE(piped.out, "") << c.name;
        for (RunOptions::Stdout to : {RunOptions::Stdout::DevFull, RunOptions::Stdout::Closed}) {
            SCOPED_TRACE(std::string(c.name) + (to == RunOptions::Stdout::Closed ? ", closed" : ", /dev/full"));
            options.stdoutTo = to;
            RunResult r = harness::run(c.program, scratch.runDir(), options);
            // The error lines that OpenSSL prints begin with a thread id, which can differ from
            // one process to the next, so the ids are removed on both sides. The notice about the
            // lost output must come last.
            EXPECT_EQ(fixtures::withoutThreadIds(r.err),
                      fixtures::withoutThreadIds(piped.err) +
                          "certcheck: cannot write standard output; what it printed is lost\n");
            // Status 3 takes precedence over any other outcome: over 0 for a verified certificate,
            // over 255 for a missing key, and over the verdict that --exit-code would give.
            EXPECT_EQ(r.status, 3);
        }
    }
}

// A command line certcheck does not take: one line on standard error naming
// what is wrong, status 2, and nothing read (a run that read the
// certificate and key in place would dump them).
TEST_F(Certcheck, UsageErrors)
{
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string line;
    };
    // Some rows pin down fine distinctions. "--id=a" and "--id b" are two spellings of one option,
    // so together they count as given twice. "--help=all" is an unknown option, while
    // "--explain=yes" is a known one that takes no value. "-" fills the place of the CERTIFICATE,
    // so a file name after it is a second one.
    const Row rows[] = {
        {"an unknown option", {"--issuer"}, "unknown option \"--issuer\""},
        {"a short option", {"-h"}, "unknown option \"-h\""},
        {"an option in capitals", {"--HELP"}, "unknown option \"--HELP\""},
        {"--help with a value", {"--help=all"}, "unknown option \"--help=all\""},
        {"control bytes, named escaped", {"--two\nlines\x7f"}, "unknown option \"--two\\x0Alines\\x7F\""},
        {"a missing value", {"--id"}, "option --id needs a value"},
        {"a missing file name", {"server.pem", "--issuer-cert"}, "option --issuer-cert needs a value"},
        {"an option given twice", {"--id=a", "--id", "b"}, "option --id is given twice"},
        {"a flag given twice", {"--explain", "--explain"}, "option --explain is given twice"},
        {"--issuer-key with --issuer-cert", {"--issuer-key=k.pem", "--issuer-cert", "c.pem"},
         "--issuer-key and --issuer-cert name the issuer twice; give one"},
        {"--id with --default-id", {"--default-id", "--id="}, "--id and --default-id cannot both be given"},
        {"an identifier of 8192 bytes", {"--id=" + std::string(8192, 'a')},
         "--id is longer than SM2 allows (8191 bytes)"},
        {"two certificates", {"a.pem", "b.pem"}, "one CERTIFICATE at most, and \"b.pem\" is a second"},
        {"standard input and a certificate", {"-", "--explain", "b.pem"},
         "one CERTIFICATE at most, and \"b.pem\" is a second"},
        {"an empty certificate name", {""}, "an empty CERTIFICATE file name"},
        {"an empty certificate name after --", {"--", ""}, "an empty CERTIFICATE file name"},
        {"an empty issuer key name", {"--issuer-key="}, "option --issuer-key needs a file name, not an empty one"},
        {"--help --version", {"--help", "--version"}, "--help is answered alone, not with \"--version\""},
        {"--version and an operand", {"--version", "extra"}, "--version is answered alone, not with \"extra\""},
        {"an operand, then --help", {"server.pem", "--help"}, "--help is answered alone, not with \"server.pem\""},
        {"a flag with a value", {"--explain=yes"}, "option --explain takes no value"},
        {"\"-\" as the issuer key", {"--issuer-key=-"},
         "option --issuer-key takes a file name; only the CERTIFICATE is read from standard input"},
        {"\"-\" as the issuer certificate", {"--issuer-cert", "-"},
         "option --issuer-cert takes a file name; only the CERTIFICATE is read from standard input"},
    };
    Scratch scratch;
    fixtures::Cert cert = fixtures::makeCert(server_.get(), issuer_.get(), TEST_CERTCHECK_CERT_NAME);
    place(scratch, fixtures::certPem(cert.get()), issuerPem_);
    // The same files at the names the rows give.
    for (const char* name : {"server.pem", "a.pem", "b.pem", "c.pem", "k.pem", "extra"}) {
        // Only k.pem gets the public key; the other names get the certificate. As usable files
        // stand at the names the rows give, a command line accepted by mistake would show up as
        // dumps on standard output and not as a failure to open something.
        harness::writeFile(scratch.runDir() + "/" + name, name[0] == 'k' ? issuerPem_ : fixtures::certPem(cert.get()));
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RunOptions options;
        options.args = row.args;
        // Standard input holds a good certificate for the same reason: the row that gives "-" must
        // be refused before anything is read from it.
        options.stdinFile = certFile(scratch);
        RunResult r = harness::run(Program::Certcheck, scratch.runDir(), options);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, usageLine(row.line));
        EXPECT_EQ(r.status, 2);
    }
}

// The longest identifier SM2 has room for is no usage error: the run goes on
// to the check, which does not verify (the signature was made with the empty
// identifier, and OpenSSL 3.0 takes at most 8190 bytes: its update fails).
TEST_F(Certcheck, LongestIdentifierIsTaken)
{
    Scratch scratch;
    fixtures::Cert cert = fixtures::makeCert(server_.get(), issuer_.get(), TEST_CERTCHECK_CERT_NAME, "");
    place(scratch, fixtures::certPem(cert.get()), issuerPem_);
    RunOptions options;
    // SM2 hashes the identifier's length as a 16-bit count of bits. 8191 bytes are 65528 bits,
    // which fits below 65535, while 8192 bytes are 65536 bits and do not. The usage test tries
    // that next length and expects it to be refused.
    options.args = {"--id=" + std::string(8191, 'a')};
    RunResult r = harness::run(Program::Certcheck, scratch.runDir(), options);
    const std::string sections = valueSection(cert.get()) + dataSection(cert.get()) + keySection(issuer_.get());
    // The size is checked first so that the substrings below cannot start out of range. Only the
    // beginning and the end of the output are compared, because the failing step between them, and
    // so its line, depends on the library series.
    ASSERT_GE(r.out.size(), sections.size());
    EXPECT_EQ(r.out.substr(0, sections.size()), sections);
    EXPECT_EQ(r.out.substr(r.out.size() - 9), "ret = 0\r\n");
    // Usage errors begin with the program's name and a colon. The absence of that prefix shows
    // that the identifier was accepted as an argument.
    EXPECT_EQ(r.err.find("certcheck:"), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 0);
}

// With --exit-code the status tells the verdict: 0 verified, 1 not verified,
// an input that could not be read among them; what the run prints stays.
TEST_F(Certcheck, ExitCodeTellsTheVerdict)
{
    fixtures::Pkey other = fixtures::makeSm2Key();
    fixtures::Cert good = fixtures::makeCert(server_.get(), issuer_.get(), TEST_CERTCHECK_CERT_NAME);
    fixtures::Cert bad = fixtures::makeCert(server_.get(), other.get(), TEST_CERTCHECK_CERT_NAME);
    // Each row runs twice on the same files, and the two statuses are compared separately. A
    // rejected signature goes from 0 to 1 and a missing key from 255 to 1, while a verified
    // certificate gives 0 both times.
    struct Row {
        const char* name;
        Program program;
        bool certPresent;
        std::string cert;
        bool keyPresent;
        std::string key;
        std::vector<std::string> args;
        int without;  // the status without --exit-code
        int with;
    };
    // The row with --issuer-cert points that option at the usual key path, which holds a public
    // key and no certificate. The file is therefore readable but of the wrong kind, and this fails
    // like a missing key.
    const Row rows[] = {
        {"verifies", Program::Certcheck, true, fixtures::certPem(good.get()), true, issuerPem_, {}, 0, 0},
        {"verifies, explain build", Program::CertcheckExplain, true, fixtures::certPem(good.get()), true, issuerPem_,
         {}, 0, 0},
        {"does not verify", Program::Certcheck, true, fixtures::certPem(bad.get()), true, issuerPem_, {}, 0, 1},
        {"does not verify, explained", Program::Certcheck, true, fixtures::certPem(bad.get()), true, issuerPem_,
         {"--explain"}, 0, 1},
        {"no certificate file", Program::Certcheck, false, "", true, issuerPem_, {}, 0, 1},
        {"a certificate file that is not PEM", Program::Certcheck, true, "no PEM here\n", true, issuerPem_, {}, 0, 1},
        {"no issuer key file", Program::Certcheck, true, fixtures::certPem(good.get()), false, "", {}, 255, 1},
        {"an issuer key file without a key", Program::Certcheck, true, fixtures::certPem(good.get()), true, "", {},
         255, 1},
        {"an issuer certificate file without a certificate", Program::Certcheck, true, fixtures::certPem(good.get()),
         true, issuerPem_, {"--issuer-cert=" TEST_CERTCHECK_KEY_PATH}, 255, 1},
        {"an identifier of 8191 bytes", Program::Certcheck, true, fixtures::certPem(good.get()), true, issuerPem_,
         {"--id=" + std::string(8191, 'a')}, 0, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Scratch scratch;
        if (row.certPresent) {
            harness::writeFile(certFile(scratch), row.cert);
        }
        if (row.keyPresent) {
            harness::writeFile(keyFile(scratch), row.key);
        }
        RunOptions options;
        options.args = row.args;
        RunResult without = harness::run(row.program, scratch.runDir(), options);
        EXPECT_EQ(without.status, row.without);
        // The flag is added after the row's own arguments and nothing else changes between the
        // runs. Any difference in output would then come from --exit-code, which may alter the
        // status only.
        options.args.push_back("--exit-code");
        RunResult with = harness::run(row.program, scratch.runDir(), options);
        EXPECT_EQ(with.status, row.with);
        EXPECT_EQ(with.out, without.out);
        EXPECT_EQ(fixtures::withoutThreadIds(with.err), fixtures::withoutThreadIds(without.err));
    }
}

namespace {

// The public key of a PEM certificate, as a PEM public key.
std::string keyOfCert(const std::string& certPem)
{
    fixtures::Cert cert = fixtures::certFromPem(certPem);
    // X509_get0_pubkey returns a pointer that still belongs to the certificate, so it must not be
    // freed, and the certificate has to stay alive until the PEM text is made.
    return fixtures::publicKeyPem(X509_get0_pubkey(cert.get()));
}

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    // The search resumes after the inserted text, so a replacement that contains the searched text
    // is not replaced again: "aba" with "a" turned into "aa" becomes "aabaa" and the loop ends.
    // The searched text must not be empty, since an empty string is found at every position.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

}  // namespace

// The same inputs through a build configured for them, run without
// arguments, and through another build told the same with options: the same
// standard output, standard error and status, but for the paths the lines
// name, which are each run's own. The runs with options read the
// certificate from the command line's name, standard input or a pipe.
TEST(CertcheckOptions, SameRunAsTheBuildConfiguredSo)
{
    const std::string samples = std::string(TEST_SAMPLES_DIR) + "/certcheck/";
    const std::string chain = std::string(TEST_FIXTURES_DIR) + "/sm2-chain/";
    const std::string issuerKey = harness::readFile(samples + "issuer_public.pem");
    const std::string issuerCert = harness::readFile(samples + "issuer_cert.pem");
    const std::string server = harness::readFile(samples + "server.pem");
    const std::string gmid = harness::readFile(samples + "server_gmid.pem");
    const std::string tampered = harness::readFile(samples + "server_tampered.pem");
    // Made by the openssl command as a CA makes them: UTF-8 names, extensions,
    // signed with GM/T 0009's identifier (tests/fixtures/sm2-chain/make.sh).
    const std::string root = harness::readFile(chain + "root.pem");
    const std::string intermediate = harness::readFile(chain + "intermediate.pem");
    const std::string leaf = harness::readFile(chain + "leaf.pem");
    // The two chain keys are taken out of the certificates, so a build that reads a public key
    // file and a run told --issuer-cert are given the same key in two forms.
    const std::string rootKey = keyOfCert(root);
    const std::string intermediateKey = keyOfCert(intermediate);
    fixtures::Pkey ownIssuer = fixtures::makeSm2Key();
    fixtures::Pkey ownServer = fixtures::makeSm2Key();
    fixtures::Cert ownCert = fixtures::makeCert(ownServer.get(), ownIssuer.get(), "own", TEST_OWN_SM2_ID);
    const std::string own = fixtures::certPem(ownCert.get());
    const std::string ownKey = fixtures::publicKeyPem(ownIssuer.get());
    const char* gm = "1234567812345678";
    // The rows refer to this string by address, and it is the address that means "write no file".
    // An empty string elsewhere would mean an empty file, which fails in another way.
    const std::string none;  // no file
    // This decides the expected verdict wherever no identifier is set: server.pem verifies when it
    // is true and server_gmid.pem when it is false.
    const bool emptyByDefault = fixtures::expectedToVerify("");

    enum class In { Named, Stdin, Pipe };
    // One row describes two runs that must agree. key and toldKey may be different files, such as
    // a public key and a certificate holding that same key. The strings are pointed to and not
    // copied, so they have to live as long as the table.
    struct Row {
        const char* name;
        Program configured;  // run without arguments, the inputs at its paths
        Program told;        // run with the options, the inputs elsewhere
        std::vector<std::string> options;
        bool issuerCert;  // told --issuer-cert, else --issuer-key
        In in;
        const std::string* cert;  // none: no file
        const std::string* key;   // at the configured build's key path
        const std::string* toldKey;
        // The expected ending is needed because the two runs are otherwise only compared with each
        // other; without it, both could agree on a wrong verdict and pass.
        std::string last;  // what standard output ends with
    };
    const std::string yes = "ret = 1\r\n";
    const std::string no = "ret = 0\r\n";
    auto verdict = [&](bool verifies) { return verifies ? yes : no; };
    const std::string noKey = kNoKey;
    // In the second row, for example, CertcheckId runs without arguments on server_gmid.pem, and
    // Certcheck gets the same file with --id=1234567812345678. Both must print the same dumps and
    // "ret = 1". The --default-id rows turn this round: an identifier build is told to behave like
    // the plain one.
    const Row rows[] = {
        {"a bundled sample", Program::Certcheck, Program::Certcheck, {}, false, In::Named, &server, &issuerKey,
         &issuerKey, verdict(emptyByDefault)},
        {"a bundled sample signed with GM/T 0009's identifier, --id", Program::CertcheckId, Program::Certcheck,
         {"--id=1234567812345678"}, false, In::Named, &gmid, &issuerKey, &issuerKey, yes},
        {"the same, --id and the issuer's certificate", Program::CertcheckId, Program::Certcheck,
         {"--id", gm}, true, In::Named, &gmid, &issuerKey, &issuerCert, yes},
        {"the issuer's certificate", Program::CertcheckFromCert, Program::Certcheck, {}, true, In::Named, &server,
         &issuerCert, &issuerCert, verdict(emptyByDefault)},
        {"a tampered sample", Program::Certcheck, Program::Certcheck, {}, false, In::Named, &tampered, &issuerKey,
         &issuerKey, no},
        {"a CA's server certificate under its issuer's certificate, --id", Program::CertcheckId, Program::Certcheck,
         {"--id=1234567812345678"}, true, In::Named, &leaf, &intermediateKey, &intermediate, yes},
        {"a CA's intermediate under its root's certificate, --id", Program::CertcheckId, Program::Certcheck,
         {"--id=1234567812345678"}, true, In::Named, &intermediate, &rootKey, &root, yes},
        {"a CA's server certificate under its issuer's certificate, no --id", Program::Certcheck, Program::Certcheck,
         {}, true, In::Named, &leaf, &intermediateKey, &intermediate, verdict(!emptyByDefault)},
        {"a signer's own identifier", Program::CertcheckOwnId, Program::Certcheck, {"--id=" TEST_OWN_SM2_ID}, false,
         In::Named, &own, &ownKey, &ownKey, yes},
        {"the empty identifier", Program::CertcheckEmptyId, Program::Certcheck, {"--id="}, false, In::Named, &server,
         &issuerKey, &issuerKey, verdict(fixtures::expectedToVerify("", ""))},
        {"--default-id on an identifier build", Program::Certcheck, Program::CertcheckId, {"--default-id"}, false,
         In::Named, &server, &issuerKey, &issuerKey, verdict(emptyByDefault)},
        {"--default-id on an identifier build, signed with its identifier", Program::Certcheck, Program::CertcheckId,
         {"--default-id"}, false, In::Named, &gmid, &issuerKey, &issuerKey, verdict(!emptyByDefault)},
        {"the certificate on standard input", Program::CertcheckId, Program::Certcheck, {"--id=1234567812345678"},
         false, In::Stdin, &gmid, &issuerKey, &issuerKey, yes},
        {"the certificate through a pipe", Program::CertcheckFromCert, Program::Certcheck, {}, true, In::Pipe, &server,
         &issuerCert, &issuerCert, verdict(emptyByDefault)},
        {"a CA's chain through a pipe: the first certificate only", Program::CertcheckId, Program::Certcheck,
         {"--id=1234567812345678"}, true, In::Pipe, &leaf, &intermediateKey, &intermediate, yes},
        {"no certificate file", Program::Certcheck, Program::Certcheck, {}, false, In::Named, &none, &issuerKey,
         &issuerKey, no},
        {"no issuer key file", Program::Certcheck, Program::Certcheck, {}, false, In::Named, &server, &none, &none,
         noKey},
        {"--explain", Program::CertcheckExplain, Program::Certcheck, {"--explain"}, false, In::Named, &gmid, &issuerKey,
         &issuerKey, verdict(!emptyByDefault)},
        {"--explain, the other sample", Program::CertcheckExplain, Program::Certcheck, {"--explain"}, false, In::Named,
         &server, &issuerKey, &issuerKey, verdict(emptyByDefault)},
        {"--explain with --id", Program::CertcheckIdExplain, Program::Certcheck, {"--explain", "--id", gm}, false,
         In::Pipe, &server, &issuerKey, &issuerKey, no},
        {"--explain with --id of the signer's own", Program::CertcheckOwnIdExplain, Program::CertcheckExplain,
         {"--id=" TEST_OWN_SM2_ID}, false, In::Named, &gmid, &issuerKey, &issuerKey, no},
        {"--explain, a certificate as its own issuer's", Program::CertcheckFromCertExplain, Program::Certcheck,
         {"--explain"}, true, In::Named, &server, &server, &server, no},
        {"--explain, a tampered sample", Program::CertcheckExplain, Program::Certcheck, {"--explain"}, false,
         In::Stdin, &tampered, &issuerKey, &issuerKey, no},
        {"--explain, no certificate file", Program::CertcheckExplain, Program::Certcheck, {"--explain"}, false,
         In::Named, &none, &issuerKey, &issuerKey, no},
        {"--explain, a public key on standard input", Program::CertcheckExplain, Program::Certcheck, {"--explain"}, false,
         In::Stdin, &issuerKey, &issuerKey, &issuerKey, no},
        {"--explain, an issuer key file holding a certificate", Program::CertcheckExplain, Program::Certcheck,
         {"--explain"}, false, In::Named, &server, &server, &server, noKey},
        {"--explain, no issuer certificate file", Program::CertcheckFromCertExplain, Program::Certcheck,
         {"--explain"}, true, In::Pipe, &server, &none, &none, noKey},
    };
    const std::string configuredCert = "../" TEST_CERTCHECK_CERT_NAME;
    const std::string toldCert = "in/server.pem";
    const std::string toldKey = "in/issuer.pem";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Scratch configured;
        if (row.cert != &none) {
            harness::writeFile(configured.root() + "/" TEST_CERTCHECK_CERT_NAME, *row.cert);
        }
        if (row.key != &none) {
            harness::writeFile(configured.runDir() + "/" TEST_CERTCHECK_KEY_PATH, *row.key);
        }
        RunResult expected = harness::run(row.configured, configured.runDir());
        ASSERT_GE(expected.out.size(), row.last.size());
        EXPECT_EQ(expected.out.substr(expected.out.size() - row.last.size()), row.last) << expected.out;

        Scratch told;
        // The directory is made for every row, including those without a key or certificate, so
        // that there only the file is missing.
        harness::makeDirs(told.runDir() + "/in");
        RunOptions options;
        options.args = row.options;
        // The issuer option is passed in every row, even when no file is written for it. The run
        // then has to report the named file as missing and must not fall back on the path built
        // into it.
        options.args.push_back((row.issuerCert ? "--issuer-cert=" : "--issuer-key=") + toldKey);
        if (row.toldKey != &none) {
            harness::writeFile(told.runDir() + "/" + toldKey, *row.toldKey);
        }
        std::string certNamed = toldCert;
        if (row.in == In::Named) {
            options.args.push_back(toldCert);
            if (row.cert != &none) {
                harness::writeFile(told.runDir() + "/" + toldCert, *row.cert);
            }
        } else {
            // Rows that use standard input or a pipe need a certificate text: here the string is
            // written as it is, so none would become an empty input and not a missing file.
            options.args.push_back("-");
            harness::writeFile(told.path("stdin.pem"), *row.cert);
            options.stdinFile = told.path("stdin.pem");
            // Both kinds take the same saved file. The count is 1 for the pipe rows and 0 where
            // the file itself is standard input, so the program is tried on input it cannot seek
            // in as well.
            options.stdinCopies = row.in == In::Pipe ? 1 : 0;
            certNamed = "(standard input)";
        }
        RunResult r = harness::run(row.told, told.runDir(), options);
        EXPECT_EQ(r.out, expected.out);
        EXPECT_EQ(r.status, expected.status);
        // The names used in this run are turned into the configured build's paths before the
        // comparison. Standard output is compared unchanged above, as no path appears in it.
        std::string err = replaced(replaced(r.err, certNamed, configuredCert), toldKey, TEST_CERTCHECK_KEY_PATH);
        EXPECT_EQ(fixtures::withoutThreadIds(err), fixtures::withoutThreadIds(expected.err));
        // Each run names its own files.
        if (expected.err.find(configuredCert) != std::string::npos) {
            // The comparison above cannot catch a message that names the built-in path despite the
            // option, because the replacement would leave it as it is and it would match. These
            // checks require the name that was given to appear in the raw text.
            EXPECT_NE(r.err.find(certNamed), std::string::npos) << r.err;
        }
        if (expected.err.find(TEST_CERTCHECK_KEY_PATH) != std::string::npos) {
            EXPECT_NE(r.err.find(toldKey), std::string::npos) << r.err;
        }
    }
}
