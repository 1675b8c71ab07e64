// certcheck's explain builds where what verifies is not all there is to say:
// an SM2 signature under an algorithm field that names another, an issuer
// certificate of another name whose key verifies, an issuer certificate
// whose key does not load, a key that is not SM2, and an issuer certificate
// the library's chain check refuses. Each row holds the exact lines expected;
// each cause they name is confirmed here with the library's own calls or the
// openssl command, not with the program's code.

#include <cstdio>
#include <string>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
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

const char kGmIdArg[] = "--id=1234567812345678";

const explain::Builds kPlain = {Program::CertcheckExplain, Program::Certcheck};
const explain::Builds kFromCert = {Program::CertcheckFromCertExplain, Program::CertcheckFromCert};

// A row: the certificate, the issuer's key or certificate, the build and its
// arguments, the verdict and what standard error ends with after the
// library's lines, which the build without the option prints alike.
struct Row {
    std::string name;
    explain::Builds builds;
    std::vector<std::string> args;
    std::string cert;
    std::string issuer;
    bool verified;
    std::string tail;
};

void expectRow(const Row& row)
{
    SCOPED_TRACE(row.name);
    Scratch scratch;
    harness::writeFile(scratch.root() + "/" TEST_CERTCHECK_CERT_NAME, row.cert);
    harness::writeFile(scratch.runDir() + "/" TEST_CERTCHECK_KEY_PATH, row.issuer);
    harness::RunOptions options;
    options.args = row.args;
    RunResult twin = harness::run(row.builds.twin, scratch.runDir(), options);
    RunResult r = harness::run(row.builds.explain, scratch.runDir(), options);
    EXPECT_EQ(r.out, twin.out);
    EXPECT_EQ(r.status, twin.status);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(fixtures::withoutThreadIds(r.err), fixtures::withoutThreadIds(twin.err) + row.tail);
    const std::string last = row.verified ? "ret = 1\r\n" : "ret = 0\r\n";
    ASSERT_GE(r.out.size(), last.size());
    EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last);
    explain::expectHintsAfterOutput(row.builds.explain, scratch.runDir(), options, r.out, row.tail);
    explain::expectProgramOrder(row.builds.explain, scratch.runDir(), options);
}

std::string derToPem(const std::string& der)
{
    BIO* bio = BIO_new(BIO_s_mem());
    EXPECT_GT(PEM_write_bio(bio, "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(der.data()),
                            static_cast<long>(der.size())),
              0);
    char* text = nullptr;
    long len = BIO_get_mem_data(bio, &text);
    std::string pem(text, static_cast<size_t>(len));
    BIO_free(bio);
    return pem;
}

// The certificate's DER with `from` (found once) replaced by `to`.
std::string replacedOnce(const std::string& der, const std::string& from, const std::string& to)
{
    size_t at = der.find(from);
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(der.find(from, at + 1), std::string::npos) << "found more than once";
    if (at == std::string::npos) {
        return der;
    }
    return der.substr(0, at) + to + der.substr(at + from.size());
}

// The public key's point, the BIT STRING's contents of its SubjectPublicKeyInfo.
std::string pointOf(X509* cert)
{
    const unsigned char* point = nullptr;
    int len = 0;
    EXPECT_EQ(X509_PUBKEY_get0_param(nullptr, &point, &len, nullptr, X509_get_X509_PUBKEY(cert)), 1);
    return std::string(reinterpret_cast<const char*>(point), static_cast<size_t>(len));
}

// The library's chain check, as openssl verify -partial_chain makes it with
// the issuer certificate trusted and the identifier set: every error it
// meets (the callback goes on past each) as openssl verify prints it, "error
// <n> at <depth> depth lookup"; none when it accepts the chain.
std::vector<std::string> chainErrors(const std::string& leafPem, const std::string& issuerPem, const char* id)
{
    fixtures::Cert leaf = fixtures::certFromPem(leafPem);
    fixtures::Cert issuer = fixtures::certFromPem(issuerPem);
    ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(octets, reinterpret_cast<const unsigned char*>(id), static_cast<int>(strlen(id)));
    X509_set0_distinguishing_id(leaf.get(), octets);
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, issuer.get());
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    static std::vector<std::string>* seen = nullptr;
    std::vector<std::string> errors;
    seen = &errors;
    X509_STORE_set_verify_cb(store, [](int ok, X509_STORE_CTX* ctx) {
        if (ok == 0) {
            seen->push_back("error " + std::to_string(X509_STORE_CTX_get_error(ctx)) + " at " +
                            std::to_string(X509_STORE_CTX_get_error_depth(ctx)) + " depth lookup");
        }
        return 1;
    });
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf.get(), nullptr);
    EXPECT_EQ(X509_verify_cert(ctx), 1) << "the callback takes every error";
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    ERR_clear_error();
    seen = nullptr;
    return errors;
}

// The openssl command's word on the same chain: the lines it prints for the
// errors expected, or "OK"; left out, saying why, where no command runs.
void expectOpensslChain(const std::string& leafPem, const std::string& issuerPem, const char* id,
                        const std::vector<std::string>& errors)
{
    const harness::OpensslCommand& openssl = harness::opensslCommand();
    if (openssl.path.empty()) {
        std::printf("the openssl command's chain check left out: %s\n", openssl.said.c_str());
        return;
    }
    if (openssl.version.rfind("OpenSSL 1.", 0) == 0) {
        std::printf("the openssl command's chain check left out: %s (%s) has no -vfyopt\n", openssl.path.c_str(),
                    openssl.version.c_str());
        return;
    }
    Scratch scratch;
    harness::writeFile(scratch.runDir() + "/issuer.pem", issuerPem);
    harness::writeFile(scratch.runDir() + "/leaf.pem", leafPem);
    harness::RunOptions options;
    options.hostTool = true;
    options.args = {"verify",  "-partial_chain", "-vfyopt", std::string("distid:") + id,
                    "-CAfile", "issuer.pem",     "leaf.pem"};
    RunResult r = harness::runPath(openssl.path, scratch.runDir(), options);
    const std::string said = r.out + r.err;
    if (errors.empty()) {
        EXPECT_EQ(r.out, "leaf.pem: OK\n") << said;
        EXPECT_EQ(r.status, 0);
    } else {
        EXPECT_NE(r.status, 0) << said;
        for (const std::string& e : errors) {
            const std::string line = e + ": ";
            EXPECT_NE(said.find(line), std::string::npos) << line << " in: " << said;
        }
    }
    std::printf("the openssl command's chain check made with %s\n", openssl.path.c_str());
}

const std::vector<fixtures::Extension> kCaExtensions = {{NID_basic_constraints, "critical,CA:TRUE"},
                                                        {NID_key_usage, "critical,keyCertSign,cRLSign"}};

}  // namespace

// An SM2 signature, made with the empty identifier, under a signatureAlgorithm
// that names ecdsa-with-SHA256: the check with GM/T 0009's identifier fails,
// the empty one verifies, and the algorithm hint says only that.
TEST(CertcheckNotes, AlgorithmFieldOverAnSm2SignatureThatVerifies)
{
    fixtures::Pkey ca = fixtures::makeSm2Key();
    fixtures::Pkey server = fixtures::makeSm2Key();
    fixtures::Cert cert = fixtures::makeCert(server.get(), ca.get(), TEST_CERTCHECK_CERT_NAME, "");
    fixtures::setCertSignatureAlgorithm(cert.get(), NID_ecdsa_with_SHA256);
    const X509_ALGOR* alg = nullptr;
    X509_get0_signature(nullptr, &alg, cert.get());
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    ASSERT_EQ(OBJ_obj2nid(obj), NID_ecdsa_with_SHA256);
    const std::string tbs = fixtures::certTbs(cert.get());
    const std::string sig = fixtures::certSignatureValue(cert.get());
    ASSERT_EQ(fixtures::verifySm3(ca.get(), tbs, sig, "").result, 1) << "SM2-with-SM3 with the empty identifier";
    ASSERT_NE(fixtures::verifySm3(ca.get(), tbs, sig, explain::kGmId).result, 1);
    explain::expectOpensslVerifies(fixtures::publicKeyPem(ca.get()), tbs, sig, "");
    expectRow({"the issuer's key",
               kPlain,
               {kGmIdArg},
               fixtures::certPem(cert.get()),
               fixtures::publicKeyPem(ca.get()),
               false,
               "hint: the signature verifies with the empty SM2 identifier \"\", which this run does not check with: "
               "run with --id=, or build with -DCERTCHECK_SM2_ID=\"\".\n"
               "hint: the certificate's signature algorithm is ecdsa-with-SHA256 (1.2.840.10045.4.3.2), not "
               "SM2-with-SM3 (1.2.156.10197.1.501), while its signature verifies as SM2-with-SM3 with the empty SM2 "
               "identifier \"\".\n"});
}

// The issuer's certificate under another name than the one the certificate
// names as its issuer, with the key that signed it: the name hint gives no
// advice to find another CA's certificate.
TEST(CertcheckNotes, IssuerCertificateOfAnotherNameWhoseKeyVerifies)
{
    fixtures::Pkey ca = fixtures::makeSm2Key();
    fixtures::Pkey server = fixtures::makeSm2Key();
    fixtures::Cert leaf =
        fixtures::makeChainCert(server.get(), "CN=" TEST_CERTCHECK_CERT_NAME, ca.get(), "CN=Real CA", {}, "");
    fixtures::Cert issuer =
        fixtures::makeChainCert(ca.get(), "CN=Renamed CA", ca.get(), "CN=Renamed CA", kCaExtensions, explain::kGmId);
    ASSERT_NE(X509_NAME_cmp(X509_get_subject_name(issuer.get()), X509_get_issuer_name(leaf.get())), 0);
    const std::string tbs = fixtures::certTbs(leaf.get());
    const std::string sig = fixtures::certSignatureValue(leaf.get());
    ASSERT_EQ(fixtures::verifySm3(X509_get0_pubkey(issuer.get()), tbs, sig, "").result, 1);
    explain::expectOpensslVerifies(fixtures::publicKeyPem(X509_get0_pubkey(issuer.get())), tbs, sig, "");
    expectRow({"the key verifies with the empty identifier",
               kFromCert,
               {kGmIdArg},
               fixtures::certPem(leaf.get()),
               fixtures::certPem(issuer.get()),
               false,
               "hint: the signature verifies with the empty SM2 identifier \"\", which this run does not check with: "
               "run with --id=, or build with -DCERTCHECK_SM2_ID=\"\".\n"
               "hint: the issuer certificate's subject \"CN=Renamed CA\" is not the certificate's issuer \"CN=Real "
               "CA\", though its key verifies the signature with the empty SM2 identifier \"\".\n"});
}

// The same for the issuer's certificate of the right name whose subject key
// identifier is not the one the certificate names: the key verifies, so it
// is not said to be another key of the CA.
TEST(CertcheckNotes, IssuerCertificateOfAnotherKeyIdentifierWhoseKeyVerifies)
{
    fixtures::Pkey ca = fixtures::makeSm2Key();
    fixtures::Pkey server = fixtures::makeSm2Key();
    const std::string caName = "CN=Test SM2 CA";
    fixtures::Cert named = fixtures::makeChainCert(
        ca.get(), caName, ca.get(), caName,
        {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_subject_key_identifier, "0A:0B:0C:0D"}}, explain::kGmId);
    fixtures::Cert leaf = fixtures::makeChainCert(server.get(), "CN=" TEST_CERTCHECK_CERT_NAME, ca.get(), caName,
                                                  {{NID_authority_key_identifier, "keyid:always"}}, "", named.get());
    fixtures::Cert issuer = fixtures::makeChainCert(
        ca.get(), caName, ca.get(), caName,
        {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_subject_key_identifier, "01:02:03:04"}}, explain::kGmId);
    ASSERT_EQ(X509_NAME_cmp(X509_get_subject_name(issuer.get()), X509_get_issuer_name(leaf.get())), 0);
    const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(leaf.get());
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(issuer.get());
    ASSERT_NE(aki, nullptr);
    ASSERT_NE(ski, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(aki)), 4), "\x0a\x0b\x0c\x0d");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ski)), 4), "\x01\x02\x03\x04");
    const std::string tbs = fixtures::certTbs(leaf.get());
    const std::string sig = fixtures::certSignatureValue(leaf.get());
    ASSERT_EQ(fixtures::verifySm3(X509_get0_pubkey(issuer.get()), tbs, sig, "").result, 1);
    expectRow({"the key verifies with the empty identifier",
               kFromCert,
               {kGmIdArg},
               fixtures::certPem(leaf.get()),
               fixtures::certPem(issuer.get()),
               false,
               "hint: the signature verifies with the empty SM2 identifier \"\", which this run does not check with: "
               "run with --id=, or build with -DCERTCHECK_SM2_ID=\"\".\n"
               "hint: the issuer certificate's subject key identifier 01:02:03:04 is not the certificate's authority "
               "key identifier 0A:0B:0C:0D, though its key verifies the signature with the empty SM2 identifier "
               "\"\".\n"});
}

// An issuer certificate whose key the library does not load: the hint says
// why, each reason shown here with the library's own calls.
TEST(CertcheckNotes, IssuerKeyThatDoesNotLoadSaysWhy)
{
    fixtures::Pkey ca = fixtures::makeSm2Key();
    fixtures::Pkey server = fixtures::makeSm2Key();
    fixtures::Cert issuer =
        fixtures::makeChainCert(ca.get(), "CN=Test SM2 CA", ca.get(), "CN=Test SM2 CA", kCaExtensions, explain::kGmId);
    fixtures::Cert leaf = fixtures::makeChainCert(server.get(), "CN=" TEST_CERTCHECK_CERT_NAME, ca.get(),
                                                  "CN=Test SM2 CA", {}, explain::kGmId);
    const std::string der = fixtures::certDer(issuer.get());
    // The SubjectPublicKeyInfo's curve: SM2's, 1.2.156.10197.1.301.
    const std::string sm2Curve("\x06\x08\x2a\x81\x1c\xcf\x55\x01\x82\x2d", 10);
    const std::string p256Curve("\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07", 10);
    // 1.2.156.10197.1.383, of the same size, an arc no library knows.
    const std::string unknownCurve("\x06\x08\x2a\x81\x1c\xcf\x55\x01\x82\x7f", 10);
    const std::string point = pointOf(issuer.get());
    ASSERT_EQ(point.size(), 65U);
    std::string offCurve = point;
    offCurve[64] = static_cast<char>(offCurve[64] ^ 0x01);
    struct KeyRow {
        const char* name;
        std::string der;
        int curve;  // the curve named, NID_undef for one unknown
        bool pointOnCurve;
        std::string reason;
    };
    const KeyRow rows[] = {
        {"the curve P-256, the point SM2's", replacedOnce(der, sm2Curve, p256Curve), NID_X9_62_prime256v1, false,
         "its point is not on its curve, prime256v1 (1.2.840.10045.3.1.7).\n"},
        {"a curve unknown to the library", replacedOnce(der, sm2Curve, unknownCurve), NID_undef, false,
         "its curve, 1.2.156.10197.1.383, is unknown to the library.\n"},
        {"the point off the SM2 curve", replacedOnce(der, point, offCurve), NID_sm2, false,
         "its point is not on its curve, SM2 (1.2.156.10197.1.301).\n"},
    };
    for (const KeyRow& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string pem = derToPem(row.der);
        fixtures::Cert parsed = fixtures::certFromPem(pem);
        ASSERT_TRUE(parsed) << "the certificate parses";
        // The library refuses the key, as a certificate's and alone.
        EXPECT_EQ(X509_get0_pubkey(parsed.get()), nullptr);
        unsigned char* spki = nullptr;
        int spkiLen = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(parsed.get()), &spki);
        ASSERT_GT(spkiLen, 0);
        const unsigned char* p = spki;
        EXPECT_EQ(fixtures::Pkey(d2i_PUBKEY(nullptr, &p, spkiLen)), nullptr);
        OPENSSL_free(spki);
        // The curve it names, and the point on it.
        const void* param = nullptr;
        int paramType = 0;
        X509_ALGOR* algor = nullptr;
        ASSERT_EQ(X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &algor, X509_get_X509_PUBKEY(parsed.get())), 1);
        X509_ALGOR_get0(nullptr, &paramType, &param, algor);
        ASSERT_EQ(paramType, V_ASN1_OBJECT);
        const int curve = OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(param));
        EXPECT_EQ(curve, row.curve);
        if (curve != NID_undef) {
            EC_GROUP* group = EC_GROUP_new_by_curve_name(curve);
            ASSERT_NE(group, nullptr);
            EC_POINT* q = EC_POINT_new(group);
            const std::string onIt = pointOf(parsed.get());
            EXPECT_EQ(EC_POINT_oct2point(group, q, reinterpret_cast<const unsigned char*>(onIt.data()), onIt.size(),
                                         nullptr) == 1,
                      row.pointOnCurve);
            EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), EC_R_POINT_IS_NOT_ON_CURVE);
            EC_POINT_free(q);
            EC_GROUP_free(group);
        }
        ERR_clear_error();
        Scratch scratch;
        harness::writeFile(scratch.root() + "/" TEST_CERTCHECK_CERT_NAME, fixtures::certPem(leaf.get()));
        harness::writeFile(scratch.runDir() + "/" TEST_CERTCHECK_KEY_PATH, pem);
        explain::expectSameRunThenHints(kFromCert, scratch.runDir(),
                                        "hint: the issuer certificate file " TEST_CERTCHECK_KEY_PATH
                                        " holds a certificate whose public key the library does not load: " +
                                            row.reason);
    }
}

// A P-256 issuer key, SM2-with-SM3 in both algorithm fields and an ECDSA
// signature over SM3: it verifies, and the note says the key is not SM2.
TEST(CertcheckNotes, KeyThatIsNotSm2AndVerifies)
{
    fixtures::Pkey sm2Ca = fixtures::makeSm2Key();
    fixtures::Pkey p256 = fixtures::makeP256Key();
    fixtures::Pkey server = fixtures::makeSm2Key();
    fixtures::Cert made = fixtures::makeChainCert(server.get(), "CN=" TEST_CERTCHECK_CERT_NAME, sm2Ca.get(),
                                                  "CN=P-256 CA", {}, explain::kGmId);
    fixtures::CertParts parts = fixtures::certParts(made.get());
    parts.sigValue = fixtures::signSm3(p256.get(), parts.tbs);
    const std::string pem = fixtures::assembleCertPem(parts);
    fixtures::Cert cert = fixtures::certFromPem(pem);
    ASSERT_TRUE(cert);
    EXPECT_EQ(OBJ_obj2nid(X509_get0_tbs_sigalg(cert.get())->algorithm), NID_SM2_with_SM3);
    const X509_ALGOR* outer = nullptr;
    X509_get0_signature(nullptr, &outer, cert.get());
    EXPECT_EQ(OBJ_obj2nid(outer->algorithm), NID_SM2_with_SM3);
    EXPECT_FALSE(EVP_PKEY_is_a(p256.get(), "SM2"));
    EXPECT_EQ(fixtures::curveOf(p256.get()), NID_X9_62_prime256v1);
    ASSERT_EQ(fixtures::verifySm3(p256.get(), parts.tbs, parts.sigValue).result, 1) << "ECDSA over SM3";
    fixtures::Cert p256CaCert =
        fixtures::makeChainCert(p256.get(), "CN=P-256 CA", sm2Ca.get(), "CN=P-256 CA", kCaExtensions, explain::kGmId);
    // The library's own certificate check refuses the key's type.
    EXPECT_NE(X509_verify(cert.get(), p256.get()), 1);
    ERR_clear_error();
    const std::string note =
        "note: the library's own certificate check (X509_verify, as openssl verify makes it) rejects this "
        "certificate, which this check verifies: the library gives the reason \"wrong public key type\".\n"
        "note: the issuer key is EC prime256v1, not an SM2 key: the check that verified was not an SM2 "
        "verification.\n";
    expectRow({"the issuer's key", kPlain, {}, pem, fixtures::publicKeyPem(p256.get()), true, note});
    expectRow(
        {"the issuer's certificate, a CA's", kFromCert, {}, pem, fixtures::certPem(p256CaCert.get()), true, note});
}

// Certificates that verify under the issuer's certificate where the
// library's chain check refuses that certificate as a CA, each refusal shown
// by the library's X509_verify_cert and the openssl command; and two the
// chain check takes, with nothing said.
TEST(CertcheckNotes, IssuerCertificateTheChainCheckRefuses)
{
    fixtures::Pkey ca = fixtures::makeSm2Key();
    fixtures::Pkey server = fixtures::makeSm2Key();
    const char* id = explain::kGmId;
    const std::string refuses =
        "note: the library's chain check (openssl verify, the issuer certificate trusted) refuses the issuer "
        "certificate as the certificate's CA: ";
    auto caCert = [&](const std::string& name, const std::vector<fixtures::Extension>& extensions, bool v1,
                      const std::string& issuerName) {
        fixtures::Cert cert = fixtures::makeChainCert(ca.get(), name, ca.get(), issuerName, extensions, id);
        if (v1) {
            // A trusted certificate's own signature is not checked: it is left as it was.
            EXPECT_EQ(X509_set_version(cert.get(), X509_VERSION_1), 1);
        }
        return fixtures::certPem(cert.get());
    };
    // As openssl verify prints them: the issuer at depth 1, the certificate at 0.
    const std::string invalidCa = "error " + std::to_string(X509_V_ERR_INVALID_CA) + " at 1 depth lookup";
    const std::string noCertSign = "error " + std::to_string(X509_V_ERR_KEYUSAGE_NO_CERTSIGN) + " at 1 depth lookup";
    const std::string notFound =
        "error " + std::to_string(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY) + " at 0 depth lookup";
    struct ChainRow {
        const char* name;
        std::string issuer;
        std::string issuerName;
        std::vector<std::string> errors;
        std::string tail;
    };
    const ChainRow rows[] = {
        {"CA:FALSE",
         caCert("CN=Leaf CA", {{NID_basic_constraints, "critical,CA:FALSE"}}, false, "CN=Root"),
         "CN=Leaf CA",
         {invalidCa},
         refuses + "its basicConstraints says CA:FALSE.\n"},
        {"CA:TRUE, key usage without keyCertSign",
         caCert("CN=Signing CA",
                {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,digitalSignature"}}, false,
                "CN=Root"),
         "CN=Signing CA",
         {invalidCa, noCertSign},
         refuses + "its key usage lacks keyCertSign.\n"},
        {"CA:FALSE, key usage without keyCertSign",
         caCert("CN=Signing CA",
                {{NID_basic_constraints, "critical,CA:FALSE"}, {NID_key_usage, "critical,digitalSignature"}}, false,
                "CN=Root"),
         "CN=Signing CA",
         {invalidCa, noCertSign},
         refuses + "its basicConstraints says CA:FALSE; its key usage lacks keyCertSign.\n"},
        {"no basicConstraints",
         caCert("CN=Plain CA", {{NID_subject_key_identifier, "hash"}}, false, "CN=Root"),
         "CN=Plain CA",
         {invalidCa},
         refuses + "it has no basicConstraints extension.\n"},
        {"version 1, not self-issued",
         caCert("CN=V1 CA", {}, true, "CN=Root"),
         "CN=V1 CA",
         {invalidCa},
         refuses + "it is a version 1 certificate that is not self-issued, which only as a root is taken as a CA.\n"},
        {"basicConstraints twice",
         caCert("CN=Twice CA",
                {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_basic_constraints, "critical,CA:TRUE"}}, false,
                "CN=Root"),
         "CN=Twice CA",
         {notFound},
         refuses + "its extensions are not valid as the library reads them.\n"},
        {"version 1, self-issued", caCert("CN=V1 Root", {}, true, "CN=V1 Root"), "CN=V1 Root", {}, ""},
        {"key usage keyCertSign, no basicConstraints",
         caCert("CN=Usage CA", {{NID_key_usage, "critical,keyCertSign"}}, false, "CN=Root"),
         "CN=Usage CA",
         {},
         ""},
        {"CA:TRUE with keyCertSign", caCert("CN=Good CA", kCaExtensions, false, "CN=Root"), "CN=Good CA", {}, ""},
    };
    for (const ChainRow& row : rows) {
        SCOPED_TRACE(row.name);
        fixtures::Cert leaf =
            fixtures::makeChainCert(server.get(), "CN=" TEST_CERTCHECK_CERT_NAME, ca.get(), row.issuerName, {}, id);
        const std::string leafPem = fixtures::certPem(leaf.get());
        EXPECT_EQ(chainErrors(leafPem, row.issuer, id), row.errors);
        expectOpensslChain(leafPem, row.issuer, id, row.errors);
        expectRow({row.name, kFromCert, {kGmIdArg}, leafPem, row.issuer, true, row.tail});
    }
}

// The certificate checked is the issuer's certificate itself: it verifies
// under its own key, and the note says that this is all it shows.
TEST(CertcheckNotes, CertificateCheckedIsTheIssuerCertificateItself)
{
    fixtures::Pkey ca = fixtures::makeSm2Key();
    const char* id = explain::kGmId;
    const std::string note =
        "note: the certificate checked is the issuer certificate itself (the first certificate of both files): this "
        "check verified its own signature, not that of a certificate it issued.\n";
    struct SelfRow {
        const char* name;
        std::vector<fixtures::Extension> extensions;
    };
    const SelfRow rows[] = {
        {"a CA's root", kCaExtensions},
        // The chain check takes it too: the certificate is the one trusted.
        {"CA:FALSE", {{NID_basic_constraints, "critical,CA:FALSE"}}},
    };
    for (const SelfRow& row : rows) {
        SCOPED_TRACE(row.name);
        fixtures::Cert root = fixtures::makeChainCert(ca.get(), "CN=Root", ca.get(), "CN=Root", row.extensions, id);
        const std::string pem = fixtures::certPem(root.get());
        fixtures::Cert again = fixtures::certFromPem(pem);
        EXPECT_EQ(X509_cmp(root.get(), again.get()), 0);
        EXPECT_EQ(X509_check_issued(root.get(), root.get()), X509_V_OK) << "self-issued";
        EXPECT_EQ(chainErrors(pem, pem, id), std::vector<std::string>());
        expectOpensslChain(pem, pem, id, {});
        expectRow({row.name, kFromCert, {kGmIdArg}, pem, pem, true, note});
    }
}

// A root signed again by its own key, checked under the root as issued
// first: the check verifies, and the chain check refuses it as a self-signed
// certificate that is not the one trusted.
TEST(CertcheckNotes, SelfIssuedCertificateThatIsNotTheIssuerCertificate)
{
    fixtures::Pkey ca = fixtures::makeSm2Key();
    const char* id = explain::kGmId;
    fixtures::Cert root = fixtures::makeChainCert(ca.get(), "CN=Root", ca.get(), "CN=Root", kCaExtensions, id);
    fixtures::Cert again = fixtures::makeChainCert(ca.get(), "CN=Root", ca.get(), "CN=Root", kCaExtensions, id);
    const std::string rootPem = fixtures::certPem(root.get());
    const std::string againPem = fixtures::certPem(again.get());
    EXPECT_NE(X509_cmp(root.get(), again.get()), 0) << "two certificates";
    EXPECT_EQ(X509_check_issued(again.get(), again.get()), X509_V_OK) << "self-issued";
    const std::vector<std::string> errors = chainErrors(againPem, rootPem, id);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front(), "error " + std::to_string(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT) + " at 0 depth lookup");
    expectOpensslChain(againPem, rootPem, id, errors);
    expectRow({"a root signed again",
               kFromCert,
               {kGmIdArg},
               againPem,
               rootPem,
               true,
               "note: the certificate checked is self-issued (its issuer is its own subject, \"CN=Root\") and is not "
               "the issuer certificate: the library's chain check (openssl verify, the issuer certificate trusted) "
               "refuses it as a self-signed certificate that is not itself trusted.\n"});
}

// With the empty identifier, where the library's own certificate check takes
// none (measured on 4.0.3: X509_verify with an empty distinguishing
// identifier rejects a certificate that verifies with it), the note says so;
// elsewhere that check accepts it and nothing is said.
TEST(CertcheckNotes, EmptyIdentifierTheLibraryCheckDoesNotTake)
{
    fixtures::Pkey ca = fixtures::makeSm2Key();
    fixtures::Pkey server = fixtures::makeSm2Key();
    fixtures::Cert cert = fixtures::makeCert(server.get(), ca.get(), TEST_CERTCHECK_CERT_NAME, "");
    const fixtures::CertParts parts = fixtures::certParts(cert.get());
    ASSERT_EQ(fixtures::verifySm3(ca.get(), parts.tbs, parts.sigValue, "").result, 1);
    ASN1_OCTET_STRING* empty = ASN1_OCTET_STRING_new();
    ASSERT_NE(empty, nullptr);
    X509_set0_distinguishing_id(cert.get(), empty);
    const bool libraryTakesIt = X509_verify(cert.get(), ca.get()) == 1;
    ERR_clear_error();
    EXPECT_EQ(libraryTakesIt, fixtures::librarySeries().name != std::string("4.0"))
        << "measured: 4.0 takes no empty identifier, 3.x does";
    const std::string note =
        libraryTakesIt ? ""
                       : "note: the library's own certificate check (X509_verify, as openssl verify makes it) rejects "
                         "this certificate, which this check verifies: the library's check takes no empty SM2 "
                         "identifier, the one this check verifies with (OpenSSL 4.0 and later).\n";
    expectRow({"signed with the empty identifier",
               kPlain,
               {"--id="},
               fixtures::certPem(cert.get()),
               fixtures::publicKeyPem(ca.get()),
               true,
               note});
}
