// sigverify's explain builds: standard output, exit status and standard error
// exactly as the build that checks alike but explains nothing, then the
// "hint: " lines for the cause.

#include <cstdio>
#include <cstdlib>
#include <string>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "explain_cases.h"
#include "fixtures.h"
#include "harness.h"
#include "test_config.h"

using harness::Program;
using harness::RunOptions;
using harness::RunResult;
using harness::Scratch;

namespace {

// What each row of explain::kCases ends with, by its name.
const explain::Expected kExpected[] = {
    // Every signer's identifier against every build's.
    {"EmptyIdCheckedByDefault", nullptr, ""},
    {"EmptyIdCheckedByDefault", "4.0",
     "hint: the signature verifies with the empty SM2 identifier \"\", which this run does not check with: run with "
     "--id=, or build with -DSIGVERIFY_SM2_ID=\"\".\n"},
    {"EmptyIdCheckedByDefault", "1.1.1",
     "hint: the signature verifies with the empty SM2 identifier \"\", which this run does not check with: run with "
     "--id=, or build with -DSIGVERIFY_SM2_ID=\"\".\n"},
    {"EmptyIdCheckedEmpty", nullptr, ""},
    {"EmptyIdCheckedGm", nullptr,
     "hint: the signature verifies with the empty SM2 identifier \"\", which this run does not check with: run with "
     "--id=, or build with -DSIGVERIFY_SM2_ID=\"\".\n"},
    {"EmptyIdCheckedOwn", nullptr,
     "hint: the signature verifies with the empty SM2 identifier \"\", which this run does not check with: run with "
     "--id=, or build with -DSIGVERIFY_SM2_ID=\"\".\n"},
    {"GmIdCheckedByDefault", nullptr,
     "hint: the signature verifies with the SM2 identifier \"1234567812345678\", which this run does not check with: "
     "run with --id=1234567812345678, or build with -DSIGVERIFY_SM2_ID=\"1234567812345678\".\n"},
    {"GmIdCheckedByDefault", "4.0", ""},
    {"GmIdCheckedEmpty", nullptr,
     "hint: the signature verifies with the SM2 identifier \"1234567812345678\", which this run does not check with: "
     "run with --id=1234567812345678, or build with -DSIGVERIFY_SM2_ID=\"1234567812345678\".\n"},
    {"GmIdCheckedGm", nullptr, ""},
    {"GmIdCheckedOwn", nullptr,
     "hint: the signature verifies with the SM2 identifier \"1234567812345678\", which this run does not check with: "
     "run with --id=1234567812345678, or build with -DSIGVERIFY_SM2_ID=\"1234567812345678\".\n"},
    {"OwnIdCheckedByDefault", nullptr,
     "hint: none of the SM2 identifiers tried (\"\", \"1234567812345678\") makes the signature verify: the data "
     "differs from what was signed, the signature file was not made over it, or the key is not the signer's, unless it "
     "was signed with an SM2 identifier not tried: run with --id=ID to check with one.\n"},
    {"OwnIdCheckedEmpty", nullptr,
     "hint: none of the SM2 identifiers tried (\"\", \"1234567812345678\") makes the signature verify: the data "
     "differs from what was signed, the signature file was not made over it, or the key is not the signer's, unless it "
     "was signed with an SM2 identifier not tried: run with --id=ID to check with one.\n"},
    {"OwnIdCheckedGm", nullptr,
     "hint: none of the SM2 identifiers tried (\"\", \"1234567812345678\") makes the signature verify: the data "
     "differs from what was signed, the signature file was not made over it, or the key is not the signer's, unless it "
     "was signed with an SM2 identifier not tried: run with --id=ID to check with one.\n"},
    {"OwnIdCheckedOwn", nullptr, ""},
    // Another key than the signer's.
    {"OtherSm2Key", nullptr,
     "hint: none of the SM2 identifiers tried (\"\", \"1234567812345678\") makes the signature verify: the data "
     "differs from what was signed, the signature file was not made over it, or the key is not the signer's, unless it "
     "was signed with an SM2 identifier not tried: run with --id=ID to check with one.\n"},
    {"OtherSm2KeyCheckedOwn", nullptr,
     "hint: none of the SM2 identifiers tried (\"\", \"1234567812345678\", \"" TEST_OWN_SM2_ID
     "\") makes the signature verify: the data differs from what was signed, the signature file was not made over it, "
     "or the key is not the signer's, unless it was signed with an SM2 identifier not tried: run with --id=ID to check "
     "with one.\n"},
    {"P256Key", nullptr,
     "hint: the key is EC prime256v1, not an SM2 key: for an SM2 signature, give the signer's SM2 public key.\n"},
    {"RsaKey", nullptr,
     "hint: the key is RSA 2048, not an SM2 key: for an SM2 signature, give the signer's SM2 public key.\n"},
    {"RsaKeyCheckedGm", nullptr,
     "hint: the key is RSA 2048, not an SM2 key: for an SM2 signature, give the signer's SM2 public key.\n"},
    // Signature values that are not the DER SEQUENCE of r and s alone.
    {"TrailingBytes", nullptr,
     "hint: the signature file ({sig size} bytes) has 2 bytes after its DER SEQUENCE of two INTEGERs ({der size} "
     "bytes): remove them.\n"},
    {"OneTrailingByte", nullptr,
     "hint: the signature file ({sig size} bytes) has 1 byte after its DER SEQUENCE of two INTEGERs ({der size} "
     "bytes): remove it.\n"},
    {"RawRS", nullptr,
     "hint: the signature file (64 bytes) is not a DER SEQUENCE of two INTEGERs: it is r and s side by side, which "
     "verify encoded as one; encode them as a DER SEQUENCE of two INTEGERs.\n"},
    {"OneInteger", nullptr,
     "hint: the signature file (5 bytes) is not a DER SEQUENCE of two INTEGERs, r and s, as it must be.\n"},
    {"EmptySignature", nullptr,
     "hint: the signature file is empty: an SM2 signature is a DER SEQUENCE of two INTEGERs, r and s.\n"},
    {"LongFormLength", nullptr,
     "hint: the signature file ({sig size} bytes) is a SEQUENCE of two INTEGERs but not in DER, which takes {der size} "
     "bytes for it: re-encode it in DER.\n"},
    {"TrailingBytesP256Key", nullptr,
     "hint: the key is EC prime256v1, not an SM2 key: for an SM2 signature, give the signer's SM2 public key.\n"
     "hint: the signature file ({sig size} bytes) has 2 bytes after its DER SEQUENCE of two INTEGERs ({der size} "
     "bytes): remove them.\n"},
    {"TrailingBytesRsaKey", nullptr,
     "hint: the key is RSA 2048, not an SM2 key: for an SM2 signature, give the signer's SM2 public key.\n"},
    // The size of raw r and s rounded up to whole bytes: 521 bits take 66.
    {"RawRSP521Key", nullptr,
     "hint: the key is EC secp521r1, not an SM2 key: for an SM2 signature, give the signer's SM2 public key.\n"
     "hint: the signature file (132 bytes) is not a DER SEQUENCE of two INTEGERs, r and s, as it must be.\n"},
    {"RawRSOf32BytesP521Key", nullptr,
     "hint: the key is EC secp521r1, not an SM2 key: for an SM2 signature, give the signer's SM2 public key.\n"
     "hint: the signature file (64 bytes) is not a DER SEQUENCE of two INTEGERs, r and s, as it must be.\n"},
    {"RsaPssKey", nullptr,
     "hint: the key is RSA-PSS 2048, not an SM2 key: for an SM2 signature, give the signer's SM2 public key.\n"},
    {"RsaPssKey", "1.1.1",
     "hint: the key is RSASSA-PSS 2048, not an SM2 key: for an SM2 signature, give the signer's SM2 public key.\n"},
    {"DsaKey", nullptr,
     "hint: the key is DSA 1024, not an SM2 key: for an SM2 signature, give the signer's SM2 public key.\n"},
    // Other schemes and algorithms.
    {"EcdsaWithSm3", nullptr, ""},
    {"EcdsaWithSm3", "1.1.1",
     "hint: the key is EC prime256v1, not an SM2 key: for an SM2 signature, give the signer's SM2 public key.\n"},
    {"EcdsaWithSm3TrailingBytes", nullptr,
     "hint: the key is EC prime256v1, not an SM2 key: for an SM2 signature, give the signer's SM2 public key.\n"
     "hint: the signature file ({sig size} bytes) has 2 bytes after its DER SEQUENCE of two INTEGERs ({der size} "
     "bytes): remove them.\n"},
};

// The hints that name the identifier a signature verifies with, where the
// test picks it by series; the last resort of a build that tries the empty
// identifier and GM/T 0009's.
const char kVerifiesWithEmpty[] = "hint: the signature verifies with the empty SM2 identifier \"\", which this run "
                                  "does not check with: run with --id=, or build with -DSIGVERIFY_SM2_ID=\"\".\n";
const char kVerifiesWithGm[] =
    "hint: the signature verifies with the SM2 identifier \"1234567812345678\", which this run does not check with: "
    "run with --id=1234567812345678, or build with -DSIGVERIFY_SM2_ID=\"1234567812345678\".\n";
const char kNoneVerifies[] =
    "hint: none of the SM2 identifiers tried (\"\", \"1234567812345678\") makes the signature verify: the data differs "
    "from what was signed, the signature file was not made over it, or the key is not the signer's, unless it was "
    "signed with an SM2 identifier not tried: run with --id=ID to check with one.\n";

using explain::Builds;

Builds buildsFor(explain::Checked checked)
{
    return explain::buildsFor(false, checked);
}

const std::string kData = "signed bytes \x00\x01\x02 of a detached signature\n";

struct Inputs {
    std::string keyPem;
    std::string signature;
    std::string data;
};

// Every line sigverify writes to standard error comes after all it wrote to
// standard output before it: on a merged stream, standard output then
// standard error, as the separate run `separate` wrote them.
void expectErrorAfterOutput(Program program, const std::string& cwd, RunOptions options, const RunResult& separate)
{
    if (!harness::mergedStreamChecks()) {
        return;
    }
    options.mergedOutput = true;
    RunResult m = harness::run(program, cwd, options);
    EXPECT_EQ(m.out, separate.out + separate.err);
    EXPECT_EQ(m.err, "");
}

// Runs both builds on the inputs and checks the explain build against the
// other: the same standard output and status, the same standard error
// followed by `hints`, and the verdict expected.
void expectExplained(const Builds& builds, const Inputs& in, bool verified, const std::string& hints,
                     const RunOptions& options = RunOptions())
{
    Scratch scratch;
    harness::writeFile(scratch.runDir() + "/client.pem", in.keyPem);
    harness::writeFile(scratch.runDir() + "/" TEST_SIGVERIFY_SIGNATURE_PATH, in.signature);
    harness::writeFile(scratch.runDir() + "/" TEST_SIGVERIFY_DATA_PATH, in.data);
    RunOptions withPath = options;
    for (std::string& e : withPath.extraEnv) {
        if (e == "SM2TOOLS_RESIZE_PATH=") {
            e += scratch.runDir() + "/" TEST_SIGVERIFY_DATA_PATH;
        }
    }
    RunResult twin = harness::run(builds.twin, scratch.runDir(), withPath);
    harness::writeFile(scratch.runDir() + "/" TEST_SIGVERIFY_DATA_PATH, in.data);
    RunResult r = harness::run(builds.explain, scratch.runDir(), withPath);
    EXPECT_EQ(r.out, twin.out);
    EXPECT_EQ(r.status, twin.status);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(fixtures::withoutThreadIds(r.err), fixtures::withoutThreadIds(twin.err) + hints);
    const std::string verdict = "ret = 1 ;\r\n";
    EXPECT_EQ(r.out.size() >= verdict.size() && r.out.substr(r.out.size() - verdict.size()) == verdict, verified)
        << r.out;
    harness::writeFile(scratch.runDir() + "/" TEST_SIGVERIFY_DATA_PATH, in.data);
    explain::expectHintsAfterOutput(builds.explain, scratch.runDir(), withPath, r.out, hints);
    harness::writeFile(scratch.runDir() + "/" TEST_SIGVERIFY_DATA_PATH, in.data);
    expectErrorAfterOutput(builds.explain, scratch.runDir(), withPath, r);
}

bool verifies(const explain::Case& c)
{
    if (c.key != explain::Key::Signers || c.encoding != explain::Encoding::Der) {
        return false;
    }
    if (c.algorithm == explain::Algorithm::EcdsaWithSm3) {
        return fixtures::librarySeries().sm3WithEcKeys;
    }
    return fixtures::expectedToVerify(explain::signerId(c.signer), explain::checkedId(c.checked));
}

class SigverifyExplain : public testing::TestWithParam<explain::Case> {};

}  // namespace

TEST_P(SigverifyExplain, HintsNameTheCause)
{
    const explain::Case& c = GetParam();
    const bool ecdsa = c.algorithm == explain::Algorithm::EcdsaWithSm3;
    fixtures::Pkey signer = ecdsa ? fixtures::makeP256Key() : fixtures::makeSm2Key();
    const std::string der = fixtures::signSm3(signer.get(), kData, ecdsa ? nullptr : explain::signerId(c.signer));
    fixtures::Pkey other = explain::otherKey(c.key);
    const std::string sig = explain::encode(der, c.encoding);
    const bool verified = verifies(c);
    const std::string hints = explain::withSizes(explain::hintsFor(kExpected, c.name), sig.size(), der.size());
    if (explain::namesAnIdentifier(hints)) {
        explain::expectOpensslVerifies(fixtures::publicKeyPem(signer.get()), kData, der, explain::signerId(c.signer));
    }
    expectExplained(buildsFor(c.checked), {fixtures::publicKeyPem(other ? other.get() : signer.get()), sig, kData},
                    verified, hints);
}

INSTANTIATE_TEST_SUITE_P(Table, SigverifyExplain, testing::ValuesIn(explain::cases(explain::forSigverify)),
                         [](const testing::TestParamInfo<explain::Case>& info) {
                             return std::string(info.param.name);
                         });

namespace {

const size_t kChunk = TEST_SIGVERIFY_DATA_CHUNK_SIZE;

// The identifier the default build does not check with, by series.
const char* otherThanDefault()
{
    return fixtures::expectedToVerify("") ? explain::kGmId : "";
}

}  // namespace

// The identifiers are tried over every chunk of the data, in the check's own
// pass: the signer's verifies over the whole file and only over it.
TEST(SigverifyExplain, IdentifiersAreTriedOverEveryChunkOfTheData)
{
    fixtures::Pkey key = fixtures::makeSm2Key();
    const std::string pem = fixtures::publicKeyPem(key.get());
    // The hint names the signer's identifier; once the data is changed, none verifies: the last resort.
    const char* named = *otherThanDefault() == '\0' ? kVerifiesWithEmpty : kVerifiesWithGm;
    struct Size {
        const char* name;
        size_t bytes;
    };
    const Size sizes[] = {{"empty", 0}, {"two whole chunks", 2 * kChunk}, {"a partial third chunk", 2 * kChunk + 17}};
    for (const Size& size : sizes) {
        const std::string data = fixtures::patternData(size.bytes);
        const std::string sig = fixtures::signSm3(key.get(), data, otherThanDefault());
        {
            SCOPED_TRACE(std::string(size.name) + ": intact");
            expectExplained(buildsFor(explain::Checked::Default), {pem, sig, data}, false, named);
        }
        if (!data.empty()) {
            SCOPED_TRACE(std::string(size.name) + ": last byte changed");
            std::string changed = data;
            changed.back() ^= 0x01;
            expectExplained(buildsFor(explain::Checked::Default), {pem, sig, changed}, false, kNoneVerifies);
        }
        {
            SCOPED_TRACE(std::string(size.name) + ": checked with the signer's identifier");
            const explain::Checked right =
                *otherThanDefault() == '\0' ? explain::Checked::EmptyId : explain::Checked::GmId;
            expectExplained(buildsFor(right), {pem, sig, data}, true, "");
        }
    }
}

// The data file comes up short in the one pass, in its first chunk or in its
// last: the check and the tries had the same bytes, so the run ends as the
// build without hints does, with the short read's line and status 1, and no
// identifier is named. On a series whose init fails for the key (1.1.1), the
// pass is the tries' alone: no line of the check's, and a hint that names none.
TEST(SigverifyExplain, DataShorterInTheOnePassNamesNoIdentifier)
{
    const char* suffix = std::getenv("SM2TOOLS_BIN_SUFFIX");
    const char* wrapper = std::getenv("SM2TOOLS_WRAPPER");
    if ((suffix != nullptr && *suffix != '\0') || (wrapper != nullptr && *wrapper != '\0')) {
        GTEST_SKIP() << "files are resized by a preloaded shim in the plain builds only";
    }
    fixtures::Pkey key = fixtures::makeSm2Key();
    const std::string data = fixtures::patternData(3 * kChunk);
    const Inputs in{fixtures::publicKeyPem(key.get()), fixtures::signSm3(key.get(), data, otherThanDefault()), data};
    const bool initFails = !fixtures::librarySeries().sm3WithEcKeys;
    const Builds builds = buildsFor(explain::Checked::Default);
    // Cut before the first read, or before the last of the three.
    for (int read : {1, 3}) {
        const size_t size = read == 1 ? 100 : 2 * kChunk + 10;
        SCOPED_TRACE("cut to " + std::to_string(size) + " bytes before read " + std::to_string(read));
        Scratch scratch;
        const std::string dataPath = scratch.runDir() + "/" TEST_SIGVERIFY_DATA_PATH;
        harness::writeFile(scratch.runDir() + "/client.pem", in.keyPem);
        harness::writeFile(scratch.runDir() + "/" TEST_SIGVERIFY_SIGNATURE_PATH, in.signature);
        RunOptions options;
        options.extraEnv = {std::string("LD_PRELOAD=") + TEST_RESIZE_ON_READ_LIB, "SM2TOOLS_RESIZE_PATH=" + dataPath,
                            "SM2TOOLS_RESIZE_SIZE=" + std::to_string(size),
                            "SM2TOOLS_RESIZE_READ=" + std::to_string(read)};
        harness::writeFile(dataPath, in.data);
        RunResult twin = harness::run(builds.twin, scratch.runDir(), options);
        harness::writeFile(dataPath, in.data);
        RunResult r = harness::run(builds.explain, scratch.runDir(), options);
        const std::string type = "EVP_PKEY_id " + std::to_string(fixtures::keyIdFromPem(in.keyPem));
        if (initFails) {
            EXPECT_EQ(r.out, type + "EVP_DigestVerifyInit failed ;\r\n");
            EXPECT_EQ(r.err, "hint: the data file could not be read again in full, so no identifier is named: it "
                             "may have changed during the check.\n");
            EXPECT_EQ(r.status, 0);
            continue;
        }
        EXPECT_EQ(r.out, type);
        // Every read before the cut took a whole chunk: the bytes read are the size cut to.
        EXPECT_EQ(r.err, "Error reading data file " TEST_SIGVERIFY_DATA_PATH ": read " + std::to_string(size) + " of " +
                             std::to_string(data.size()) + " bytes\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(twin.out, r.out);
        EXPECT_EQ(twin.err, r.err);
        EXPECT_EQ(twin.status, r.status);
    }
}

// The data file rewritten, once the check has read it, to the bytes that were
// signed: it is not read again, so the hints are of the bytes the check had
// (no identifier verifies over them: the last resort), never of the file as
// it is by then, over which the identifier the build checks with verifies.
TEST(SigverifyExplain, DataRewrittenAfterTheCheckIsNotReadAgain)
{
    const char* suffix = std::getenv("SM2TOOLS_BIN_SUFFIX");
    const char* wrapper = std::getenv("SM2TOOLS_WRAPPER");
    if ((suffix != nullptr && *suffix != '\0') || (wrapper != nullptr && *wrapper != '\0')) {
        GTEST_SKIP() << "files are rewritten by a preloaded shim in the plain builds only";
    }
    fixtures::Pkey key = fixtures::makeSm2Key();
    const std::string data = fixtures::patternData(3 * kChunk);
    std::string changed = data;
    changed[kChunk + 7] ^= 0x01;
    // The identifier build checks as the same build on every series, reading
    // the data in three chunks; a fourth read would be a second pass.
    const Inputs in{fixtures::publicKeyPem(key.get()), fixtures::signSm3(key.get(), data, explain::kGmId), changed};
    Scratch source;
    harness::writeFile(source.path("signed.der"), data);
    RunOptions options;
    options.extraEnv = {std::string("LD_PRELOAD=") + TEST_RESIZE_ON_READ_LIB,
                        "SM2TOOLS_RESIZE_PATH=", "SM2TOOLS_RESIZE_FROM=" + source.path("signed.der"),
                        "SM2TOOLS_RESIZE_READ=4"};
    expectExplained(buildsFor(explain::Checked::GmId), in, false, kNoneVerifies, options);
}

// The error lines about the signature and data files come after the key's
// type on a merged stream, in the explain build as in the other.
TEST(SigverifyExplain, ErrorLinesComeAfterStandardOutputOnAMergedStream)
{
    fixtures::Pkey key = fixtures::makeSm2Key();
    struct Row {
        const char* name;
        bool signature;  // else the data file
        bool directory;  // else missing
    };
    const Row rows[] = {{"no signature file", true, false},
                        {"a directory as the signature file", true, true},
                        {"no data file", false, false},
                        {"a directory as the data file", false, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Scratch scratch;
        harness::writeFile(scratch.runDir() + "/client.pem", fixtures::publicKeyPem(key.get()));
        const std::string sigPath = scratch.runDir() + "/" TEST_SIGVERIFY_SIGNATURE_PATH;
        const std::string dataPath = scratch.runDir() + "/" TEST_SIGVERIFY_DATA_PATH;
        const std::string& broken = row.signature ? sigPath : dataPath;
        const std::string& intact = row.signature ? dataPath : sigPath;
        harness::writeFile(intact, row.signature ? kData : fixtures::signSm3(key.get(), kData));
        if (row.directory) {
            harness::makeDirs(broken);
        }
        for (Program program : {Program::Sigverify, Program::SigverifyExplain}) {
            RunResult r = harness::run(program, scratch.runDir());
            EXPECT_EQ(r.status, 1);
            ASSERT_FALSE(r.err.empty());
            expectErrorAfterOutput(program, scratch.runDir(), RunOptions(), r);
        }
    }
}

// The examples of README.md and doc/examples.md: the bundled samples
// (samples/make-samples.sh, samples/make-explain-samples.sh), and a copy of
// a signature with bytes after it.
TEST(SigverifyExplainSamples, HintsOnTheBundledSamples)
{
    using explain::Algorithm;
    using explain::Case;
    using explain::Checked;
    using explain::Encoding;
    using explain::Key;
    using explain::Signer;
    const std::string dir = std::string(TEST_SAMPLES_DIR) + "/sigverify/";
    const std::string sm2Key = harness::readFile(dir + "sm2_client.pem");
    const std::string sig = harness::readFile(dir + "sm2_signature.der");
    const std::string data = harness::readFile(dir + "signed_data.der");
    struct Sample {
        const char* name;
        Inputs in;
        Case c;
    };
    const Sample samples[] = {
        {"signed with 1234567812345678",
         {sm2Key, harness::readFile(dir + "sm2_signature_gmid.der"), data},
         {"", Signer::GmId, Checked::Default, Key::Signers, Algorithm::Sm2WithSm3, Encoding::Der}},
        {"signed with the empty identifier, checked with 1234567812345678",
         {sm2Key, sig, data},
         {"", Signer::EmptyId, Checked::GmId, Key::Signers, Algorithm::Sm2WithSm3, Encoding::Der}},
        {"tampered data",
         {sm2Key, sig, data + "tampered"},
         {"", Signer::EmptyId, Checked::Default, Key::OtherSm2, Algorithm::Sm2WithSm3, Encoding::Der}},
        {"P-256 key",
         {harness::readFile(dir + "p256_client.pem"), sig, data},
         {"", Signer::EmptyId, Checked::Default, Key::P256, Algorithm::Sm2WithSm3, Encoding::Der}},
        {"RSA key",
         {harness::readFile(dir + "rsa_client.pem"), sig, data},
         {"", Signer::EmptyId, Checked::Default, Key::Rsa, Algorithm::Sm2WithSm3, Encoding::Der}},
        {"two bytes after the signature",
         {sm2Key, sig + std::string("\0\0", 2), data},
         {"", Signer::EmptyId, Checked::Default, Key::Signers, Algorithm::Sm2WithSm3, Encoding::TrailingBytes}},
        {"P-256 signature",
         {harness::readFile(dir + "p256_client.pem"), harness::readFile(dir + "p256_signature.der"), data},
         {"", Signer::EmptyId, Checked::Default, Key::Signers, Algorithm::EcdsaWithSm3, Encoding::Der}},
    };
    const explain::Expected expected[] = {
        {"signed with 1234567812345678", nullptr,
         "hint: the signature verifies with the SM2 identifier \"1234567812345678\", which this run does not check "
         "with: run with --id=1234567812345678, or build with -DSIGVERIFY_SM2_ID=\"1234567812345678\".\n"},
        {"signed with 1234567812345678", "4.0", ""},
        {"signed with the empty identifier, checked with 1234567812345678", nullptr,
         "hint: the signature verifies with the empty SM2 identifier \"\", which this run does not check with: run "
         "with --id=, or build with -DSIGVERIFY_SM2_ID=\"\".\n"},
        {"tampered data", nullptr,
         "hint: none of the SM2 identifiers tried (\"\", \"1234567812345678\") makes the signature verify: the data "
         "differs from what was signed, the signature file was not made over it, or the key is not the signer's, "
         "unless it was signed with an SM2 identifier not tried: run with --id=ID to check with one.\n"},
        {"P-256 key", nullptr,
         "hint: the key is EC prime256v1, not an SM2 key: for an SM2 signature, give the signer's SM2 public key.\n"},
        {"RSA key", nullptr,
         "hint: the key is RSA 2048, not an SM2 key: for an SM2 signature, give the signer's SM2 public key.\n"},
        {"two bytes after the signature", nullptr,
         "hint: the signature file (73 bytes) has 2 bytes after its DER SEQUENCE of two INTEGERs (71 bytes): remove "
         "them.\n"},
        {"P-256 signature", nullptr, ""},
        {"P-256 signature", "1.1.1",
         "hint: the key is EC prime256v1, not an SM2 key: for an SM2 signature, give the signer's SM2 public key.\n"},
    };
    for (const Sample& s : samples) {
        SCOPED_TRACE(s.name);
        bool verified = verifies(s.c);
        expectExplained(buildsFor(s.c.checked), s.in, verified, explain::hintsFor(expected, s.name));
    }
}

// A key the program cannot read: the hint names the file as the program
// opened it and what it holds instead.
TEST(SigverifyExplainUnreadable, TheKeyFileIsNamedWithWhatItHoldsInstead)
{
    fixtures::Pkey key = fixtures::makeSm2Key();
    const std::string keyPem = fixtures::publicKeyPem(key.get());
    for (const explain::Unreadable& row : explain::unreadableInputs(explain::Expects::PublicKey, keyPem)) {
        SCOPED_TRACE(row.name);
        Scratch scratch;
        explain::placeUnreadable(row, scratch.runDir() + "/client.pem");
        harness::writeFile(scratch.runDir() + "/" TEST_SIGVERIFY_SIGNATURE_PATH, fixtures::signSm3(key.get(), kData));
        harness::writeFile(scratch.runDir() + "/" TEST_SIGVERIFY_DATA_PATH, kData);
        explain::expectSameRunThenHints(buildsFor(explain::Checked::Default), scratch.runDir(),
                                        "hint: the key file ./client.pem " + row.reason);
        RunOptions options;
        options.unprivileged = true;
        expectErrorAfterOutput(Program::SigverifyExplain, scratch.runDir(), options,
                               harness::run(Program::SigverifyExplain, scratch.runDir(), options));
    }
}

// Every allocation of a run of an explain build failing in turn: a failure
// may end the run early or fail the check, but never make a hint false: the
// last resort after a check that failed only for the allocation, or over a
// signature that some identifier verifies; the empty identifier for a
// signature made with GM/T 0009's; an identifier the signer did not use.
TEST(SigverifyExplainSweep, NoFailedAllocationMakesAHintFalse)
{
    if (!harness::allocationFaultsPossible()) {
        GTEST_SKIP() << "allocation faults are injected into the plain builds only";
    }
    if (!harness::allocationSweepsOn()) {
        GTEST_SKIP() << "left out: configured with -DSM2TOOLS_SWEEP_TESTS=OFF";
    }
    ASSERT_FALSE(fixtures::expectedToVerify(explain::kGmId, TEST_OWN_SM2_ID));
    const char* other = otherThanDefault();
    const std::string otherHint = *other == '\0' ? kVerifiesWithEmpty : kVerifiesWithGm;
    // The other one of the two.
    const std::string notOther = *other == '\0' ? std::string("SM2 identifier ") + explain::quoted(explain::kGmId) + ","
                                                : "empty SM2 identifier";
    struct Sweep {
        const char* name;
        Builds builds;
        const char* signedWith;
        std::vector<std::string> never;
        bool verifies;
        std::string cleanEnd;     // what the clean run's standard error ends with
        bool whole;               // else from shortly before the check on: up to there the runs are the other sweeps'
        bool sideBySide = false;  // the signature file holds r and s side by side
    };
    const Builds ownId = buildsFor(explain::Checked::OwnId);
    const Sweep sweeps[] = {
        {"a signature that verifies: no last resort", ownId, TEST_OWN_SM2_ID, {"hint: none of"}, true, "", true},
        {"signed with GM/T 0009's identifier, checked with another: never the empty one, nor the last resort",
         ownId,
         explain::kGmId,
         {"empty SM2 identifier", "hint: none of"},
         false,
         kVerifiesWithGm,
         true},
        {"signed with the identifier the default build does not check with: never the last resort, nor the other one",
         buildsFor(explain::Checked::Default),
         other,
         {"hint: none of", notOther},
         false,
         otherHint,
         false},
        {"r and s side by side, signed with the empty identifier, checked with GM/T 0009's: never the identifier "
         "checked with, nor the signature as it stands verifying",
         buildsFor(explain::Checked::GmId),
         "",
         {"which verify encoded as one;", "hint: the signature verifies"},
         false,
         "hint: the signature file (64 bytes) is not a DER SEQUENCE of two INTEGERs: it is r and s side by side, "
         "which verify encoded as one with the empty SM2 identifier \"\", which this run does not check with; encode "
         "them as a DER SEQUENCE of two INTEGERs, and run with --id=.\n",
         false,
         true},
    };
    // The build without hints makes the same allocations up to the verdict
    // and a few after it (two to ten, measured on 3.0): the sweep starts
    // this many before its count, the end of the check among them.
    const long kBeforeTheVerdict = 200;
    for (const Sweep& sweep : sweeps) {
        SCOPED_TRACE(sweep.name);
        fixtures::Pkey key = fixtures::makeSm2Key();
        Scratch scratch;
        harness::writeFile(scratch.runDir() + "/client.pem", fixtures::publicKeyPem(key.get()));
        const std::string sig = fixtures::signSm3(key.get(), kData, sweep.signedWith);
        harness::writeFile(scratch.runDir() + "/" TEST_SIGVERIFY_SIGNATURE_PATH,
                           sweep.sideBySide ? fixtures::rawSignature(sig, 32) : sig);
        harness::writeFile(scratch.runDir() + "/" TEST_SIGVERIFY_DATA_PATH, kData);
        RunResult clean = harness::run(sweep.builds.explain, scratch.runDir());
        const std::string verdict = sweep.verifies ? "ret = 1 ;\r\n" : "ret = 0 ;\r\n";
        ASSERT_GE(clean.out.size(), verdict.size());
        ASSERT_EQ(clean.out.substr(clean.out.size() - verdict.size()), verdict) << clean.out;
        std::string cleanEnd = sweep.cleanEnd;
        // Where the library cannot copy a verify context made with the
        // signer's identifier (4.0.3 with the empty one), the check of r and s
        // side by side comes to no answer, and the hint says only what the
        // file holds.
        if (sweep.sideBySide && !fixtures::verifyContextCopies(sweep.signedWith)) {
            cleanEnd =
                "hint: the signature file (64 bytes) is not a DER SEQUENCE of two INTEGERs, r and s, as it must be.\n";
        }
        ASSERT_GE(clean.err.size(), cleanEnd.size());
        ASSERT_EQ(clean.err.substr(clean.err.size() - cleanEnd.size()), cleanEnd) << clean.err;
        for (const std::string& text : sweep.never) {
            ASSERT_EQ(clean.err.find(text), std::string::npos) << text;
        }
        const long first =
            sweep.whole ? 1 : harness::countAllocations(sweep.builds.twin, scratch.runDir()) - kBeforeTheVerdict;
        harness::expectNoFailedAllocationPrintsFrom(first, sweep.builds.explain, scratch.runDir(), sweep.never, {0, 1},
                                                    clean, fixtures::libraryFaults());
    }
}

namespace {

// What a row's signature file holds: bytes of its own, the signer's r and s
// side by side (over the data, or over other bytes), or the DER signature
// as base64 or hex text.
enum class Holds { Bytes, RawRS, RawRSOverOtherBytes, Base64, Base64OfDerAndAByte, HexLines, HexUpperOneLine };

struct EncodingRow {
    const char* name;
    Holds holds;
    std::string bytes;       // Holds::Bytes
    std::string derOfSame;   // of bytes in BER: the same r and s in DER
    const char* signedWith;  // the signer's identifier
    explain::Checked checked;
    const char* sigName;  // as given with --signature; null: the build's own path
    const char* hints;    // all the explain build adds to standard error
};

std::string integer(const std::string& content)
{
    return fixtures::derTlv(0x02, content);
}

const std::string kR(32, '\x11');
const std::string kS(32, '\x22');

// As base64 wraps it: 76 characters a line.
std::string base64Lines(const std::string& bytes)
{
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(n));
    std::string lines;
    for (size_t at = 0; at < text.size(); at += 76) {
        lines += text.substr(at, 76) + "\n";
    }
    return lines;
}

// As xxd -p writes it: 60 digits a line; or in capitals on one line.
std::string hexText(const std::string& bytes, bool lines, bool upper)
{
    std::string text;
    for (unsigned char b : bytes) {
        char two[3];
        std::snprintf(two, sizeof two, upper ? "%02X" : "%02x", b);
        text += two;
        if (lines && text.size() % 61 == 60) {
            text += "\n";
        }
    }
    return lines && text.back() != '\n' ? text + "\n" : text;
}

// The library's own reading of a SEQUENCE in BER, encoded again in DER;
// empty where it refuses the bytes.
std::string libraryDer(const std::string& ber)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(ber.data());
    ASN1_SEQUENCE_ANY* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(ber.size()));
    if (seq == nullptr) {
        ERR_clear_error();
        return "";
    }
    unsigned char* der = nullptr;
    const int len = i2d_ASN1_SEQUENCE_ANY(seq, &der);
    std::string out = len > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len)) : "";
    OPENSSL_free(der);
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    return out;
}

bool has(const std::string& text, const char* words)
{
    return text.find(words) != std::string::npos;
}

// The command a hint gives between "decode it with " and ", and run with".
std::string decodeCommand(const std::string& hint)
{
    const std::string from = "decode it with ";
    const size_t at = hint.find(from);
    const size_t end = hint.find(", and run with");
    if (at == std::string::npos || end == std::string::npos || end < at) {
        ADD_FAILURE() << "no command in " << hint;
        return "";
    }
    return hint.substr(at + from.size(), end - at - from.size());
}

}  // namespace

// Each way a signature file is not the DER SEQUENCE of r and s, as the hint
// tells it: a negative or zero r or s, BER, r and s side by side only where
// they verify once in DER, base64 or hex text of a DER signature. Each cause
// is confirmed apart from the program: the INTEGERs by the test's own strict
// DER reading, r and s by the library's verify of their DER, the text by the
// command the hint gives, run here.
TEST(SigverifyExplainEncoding, TheHintSaysWhatTheSignatureIs)
{
    using explain::Checked;
    const std::string zero(1, '\0');
    const EncodingRow rows[] = {
        {"r negative", Holds::Bytes, fixtures::derTlv(0x30, integer("\x80" + std::string(31, '\x01')) + integer(kS)),
         "", "", Checked::GmId, nullptr,
         "hint: the signature file (70 bytes) is a DER SEQUENCE of two INTEGERs, but its r is negative: r and s of an "
         "SM2 or ECDSA signature are above zero and below the order of the curve, so it verifies under no key.\n"},
        {"s zero", Holds::Bytes, fixtures::derTlv(0x30, integer(kR) + integer(zero)), "", "", Checked::GmId, nullptr,
         "hint: the signature file (39 bytes) is a DER SEQUENCE of two INTEGERs, but its s is zero: r and s of an SM2 "
         "or ECDSA signature are above zero and below the order of the curve, so it verifies under no key.\n"},
        {"r zero, s negative", Holds::Bytes, std::string("\x30\x06\x02\x01\x00\x02\x01\xff", 8), "", "", Checked::GmId,
         nullptr,
         "hint: the signature file (8 bytes) is a DER SEQUENCE of two INTEGERs, but its r is zero and its s is "
         "negative: r and s of an SM2 or ECDSA signature are above zero and below the order of the curve, so it "
         "verifies under no key.\n"},
        {"both negative, two bytes after", Holds::Bytes, std::string("\x30\x06\x02\x01\xff\x02\x01\x80\x00\x00", 10),
         "", "", Checked::GmId, nullptr,
         "hint: the signature file (10 bytes) is a DER SEQUENCE of two INTEGERs, but its r and s are negative: r and s "
         "of an SM2 or ECDSA signature are above zero and below the order of the curve, so it verifies under no key.\n"
         "hint: the signature file (10 bytes) has 2 bytes after its DER SEQUENCE of two INTEGERs (8 bytes): remove "
         "them.\n"},
        {"BER, s zero", Holds::Bytes, "\x30\x81\x25" + integer(kR) + integer(zero),
         fixtures::derTlv(0x30, integer(kR) + integer(zero)), "", Checked::GmId, nullptr,
         "hint: the signature file (40 bytes) is a SEQUENCE of two INTEGERs not in DER, and its s is zero: r and s of "
         "an SM2 or ECDSA signature are above zero and below the order of the curve, so it verifies under no key.\n"},
        {"BER, r with a zero octet to spare", Holds::Bytes, fixtures::derTlv(0x30, integer(zero + kR) + integer(kS)),
         fixtures::derTlv(0x30, integer(kR) + integer(kS)), "", Checked::GmId, nullptr,
         "hint: the signature file (71 bytes) is a SEQUENCE of two INTEGERs but not in DER, which takes 70 bytes for "
         "it: re-encode it in DER.\n"},
        {"BER, indefinite length", Holds::Bytes, "\x30\x80" + integer(kR) + integer(kS) + zero + zero,
         fixtures::derTlv(0x30, integer(kR) + integer(kS)), "", Checked::GmId, nullptr,
         "hint: the signature file (72 bytes) is a SEQUENCE of two INTEGERs but not in DER, which takes 70 bytes for "
         "it: re-encode it in DER.\n"},
        {"a SET of two INTEGERs", Holds::Bytes, fixtures::derTlv(0x31, integer(kR) + integer(kS)), "", "",
         Checked::GmId, nullptr,
         "hint: the signature file (70 bytes) is not a DER SEQUENCE of two INTEGERs, r and s, as it must be.\n"},
        {"r and s side by side, the identifier checked with", Holds::RawRS, "", "", explain::kGmId, Checked::GmId,
         nullptr,
         "hint: the signature file (64 bytes) is not a DER SEQUENCE of two INTEGERs: it is r and s side by side, "
         "which verify encoded as one; encode them as a DER SEQUENCE of two INTEGERs.\n"},
        {"r and s side by side, another identifier tried", Holds::RawRS, "", "", "", Checked::GmId, nullptr,
         "hint: the signature file (64 bytes) is not a DER SEQUENCE of two INTEGERs: it is r and s side by side, "
         "which verify encoded as one with the empty SM2 identifier \"\", which this run does not check with; encode "
         "them as a DER SEQUENCE of two INTEGERs, and run with --id=.\n"},
        {"r and s side by side, an identifier not tried", Holds::RawRS, "", "", TEST_OWN_SM2_ID, Checked::GmId, nullptr,
         "hint: the signature file (64 bytes) is not a DER SEQUENCE of two INTEGERs, r and s, as it must be.\n"},
        {"r and s side by side, over other bytes", Holds::RawRSOverOtherBytes, "", "", explain::kGmId, Checked::GmId,
         nullptr,
         "hint: the signature file (64 bytes) is not a DER SEQUENCE of two INTEGERs, r and s, as it must be.\n"},
        {"base64 text", Holds::Base64, "", "", explain::kGmId, Checked::GmId, "signature.b64",
         "hint: the signature file (98 bytes) holds base64 text of a DER SEQUENCE of two INTEGERs (71 bytes), not the "
         "DER itself: decode it with base64 -d < signature.b64 > signature.b64.decoded.der, and run with "
         "--signature=signature.b64.decoded.der.\n"},
        {"hex text in lines", Holds::HexLines, "", "", explain::kGmId, Checked::GmId, "signature.der",
         "hint: the signature file (145 bytes) holds hex text of a DER SEQUENCE of two INTEGERs (71 bytes), not the "
         "DER itself: decode it with tr a-f A-F < signature.der | basenc --base16 -d > signature.decoded.der, and run "
         "with --signature=signature.decoded.der.\n"},
        {"hex text in capitals, a name to quote", Holds::HexUpperOneLine, "", "", explain::kGmId, Checked::GmId,
         "my sig.hex",
         "hint: the signature file (142 bytes) holds hex text of a DER SEQUENCE of two INTEGERs (71 bytes), not the "
         "DER itself: decode it with tr a-f A-F < 'my sig.hex' | basenc --base16 -d > 'my sig.hex.decoded.der', and "
         "run with --signature='my sig.hex.decoded.der'.\n"},
        {"base64 text of a DER signature and a byte", Holds::Base64OfDerAndAByte, "", "", explain::kGmId, Checked::GmId,
         "signature.b64",
         "hint: the signature file (98 bytes) is not a DER SEQUENCE of two INTEGERs, r and s, as it must be.\n"},
    };
    fixtures::Pkey key = fixtures::makeSm2Key();
    const std::string keyPem = fixtures::publicKeyPem(key.get());
    for (const EncodingRow& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string der = fixtures::signSm3OfSize(key.get(), kData, row.signedWith, 71);
        std::string sig = row.bytes;
        switch (row.holds) {
        case Holds::Bytes:
            break;
        case Holds::RawRS:
            sig = fixtures::rawSignature(der, 32);
            break;
        case Holds::RawRSOverOtherBytes:
            sig = fixtures::rawSignature(fixtures::signSm3(key.get(), kData + "other", row.signedWith), 32);
            break;
        case Holds::Base64:
            sig = base64Lines(der);
            break;
        case Holds::Base64OfDerAndAByte:
            sig = base64Lines(der + std::string(1, '\0'));
            break;
        case Holds::HexLines:
            sig = hexText(der, true, false);
            break;
        case Holds::HexUpperOneLine:
            sig = hexText(der, false, true);
            break;
        }
        // The cause, confirmed apart from the program. The INTEGERs: by a
        // strict DER reading of the SEQUENCE, or of the same r and s in DER.
        std::string hints = row.hints;
        // As in the sweep: without a copy of the signer's identifier's
        // context, the check of r and s side by side comes to no answer.
        if (row.holds == Holds::RawRS && !fixtures::verifyContextCopies(row.signedWith)) {
            hints =
                "hint: the signature file (64 bytes) is not a DER SEQUENCE of two INTEGERs, r and s, as it must be.\n";
        }
        fixtures::SignatureIntegers ints;
        if (!row.derOfSame.empty()) {
            EXPECT_FALSE(fixtures::readDerSignature(sig).der);
            ints = fixtures::readDerSignature(row.derOfSame);
            ASSERT_TRUE(ints.der);
            // Where the library reads the BER, it gives that DER back.
            const std::string library = libraryDer(sig);
            if (!library.empty()) {
                EXPECT_EQ(library, row.derOfSame);
            }
            EXPECT_EQ(has(hints, "takes 70 bytes"), row.derOfSame.size() == 70);
        } else if (has(hints, "is a DER SEQUENCE")) {
            // The SEQUENCE alone, without the bytes after it.
            ints = fixtures::readDerSignature(sig.substr(0, 2 + static_cast<unsigned char>(sig[1])));
            ASSERT_TRUE(ints.der);
        } else {
            EXPECT_FALSE(fixtures::readDerSignature(sig).der);
        }
        if (ints.der) {
            EXPECT_EQ(has(hints, "its r is negative") || has(hints, "r and s are negative"), ints.rSign < 0);
            EXPECT_EQ(has(hints, "its r is zero"), ints.rSign == 0);
            EXPECT_EQ(has(hints, "s is zero"), ints.sSign == 0);
            EXPECT_EQ(has(hints, "s is negative") || has(hints, "r and s are negative"), ints.sSign < 0);
        }
        // r and s: by the library's verify of their DER, with each identifier tried.
        if (row.holds == Holds::RawRS || row.holds == Holds::RawRSOverOtherBytes) {
            const std::string asDer = fixtures::derFromRawSignature(sig);
            const bool sideBySide = has(hints, "side by side");
            const bool other = has(hints, "empty SM2 identifier");
            if (fixtures::verifyContextCopies(row.signedWith)) {
                EXPECT_EQ(fixtures::verifySm3(key.get(), kData, asDer, explain::kGmId).result == 1,
                          sideBySide && !other);
                EXPECT_EQ(fixtures::verifySm3(key.get(), kData, asDer, "").result == 1, other);
            } else {
                // No copy of the signer's try: its check came to no answer.
                EXPECT_FALSE(sideBySide);
            }
            // The signer's r and s over the data, whether its identifier is tried or not.
            EXPECT_EQ(fixtures::verifySm3(key.get(), kData, asDer, row.signedWith).result == 1,
                      row.holds == Holds::RawRS);
        }
        Scratch scratch;
        const std::string sigPath =
            row.sigName != nullptr ? std::string(row.sigName) : std::string(TEST_SIGVERIFY_SIGNATURE_PATH);
        harness::writeFile(scratch.runDir() + "/client.pem", keyPem);
        harness::writeFile(scratch.runDir() + "/" + sigPath, sig);
        harness::writeFile(scratch.runDir() + "/" TEST_SIGVERIFY_DATA_PATH, kData);
        RunOptions options;
        if (row.sigName != nullptr) {
            options.args = {std::string("--signature=") + row.sigName};
        }
        const Builds builds = buildsFor(row.checked);
        RunResult twin = harness::run(builds.twin, scratch.runDir(), options);
        RunResult r = harness::run(builds.explain, scratch.runDir(), options);
        EXPECT_EQ(r.out, twin.out);
        EXPECT_EQ(r.status, twin.status);
        EXPECT_EQ(twin.err, "");
        EXPECT_EQ(r.err, hints);
        const std::string verdict = "ret = 0 ;\r\n";
        EXPECT_TRUE(r.out.size() >= verdict.size() && r.out.substr(r.out.size() - verdict.size()) == verdict) << r.out;
        explain::expectHintsAfterOutput(builds.explain, scratch.runDir(), options, r.out, hints);
        if (hints.find("decode it with") != std::string::npos) {
            // The command as the program printed it gives back the DER signature.
            RunOptions shell;
            shell.hostTool = true;
            shell.args = {"-c", decodeCommand(r.err)};
            RunResult decoded = harness::runPath("/bin/sh", scratch.runDir(), shell);
            EXPECT_EQ(decoded.status, 0) << decoded.err;
            const std::string outName =
                row.holds == Holds::HexLines ? "signature.decoded.der" : std::string(row.sigName) + ".decoded.der";
            EXPECT_EQ(harness::readFile(scratch.runDir() + "/" + outName), der);
            EXPECT_TRUE(fixtures::readDerSignature(der).der);
        }
        if (row.holds == Holds::Base64OfDerAndAByte) {
            // What the text stands for is not a DER signature alone.
            EXPECT_FALSE(fixtures::readDerSignature(der + std::string(1, '\0')).der);
        }
    }
}
