// sigverify as a user runs it: key, signature and data files in place, exact output.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include "sigverify/options.h"
#include "fixtures.h"
#include "harness.h"
#include "test_config.h"

using harness::Program;
using harness::RunOptions;
using harness::RunResult;
using harness::Scratch;

namespace {

struct Inputs {
    std::string keyPem;
    std::string signature;
    std::string data;
};

std::string keyPath(const Scratch& s) { return s.runDir() + "/client.pem"; }
std::string sigPath(const Scratch& s) { return s.runDir() + "/" TEST_SIGVERIFY_SIGNATURE_PATH; }
std::string dataPath(const Scratch& s) { return s.runDir() + "/" TEST_SIGVERIFY_DATA_PATH; }

void place(const Scratch& s, const Inputs& in)
{
    harness::writeFile(keyPath(s), in.keyPem);
    harness::writeFile(sigPath(s), in.signature);
    harness::writeFile(dataPath(s), in.data);
}

std::string idPrefix(const std::string& keyPem)
{
    return "EVP_PKEY_id " + std::to_string(fixtures::keyIdFromPem(keyPem));
}

// What follows the key type: the init's failure where the library's series
// takes no SM3 for this kind of key, else the verdict. The identifier build
// sets SM2 keys up as SM2 on every series.
std::string lastLine(const std::string& keyPem, bool verifies, bool idBuild = false)
{
    const fixtures::Series& series = fixtures::librarySeries();
    fixtures::Pkey key = fixtures::publicKeyFromPem(keyPem);
    fixtures::KeyKind kind = fixtures::keyKind(key.get());
    bool initPasses = kind == fixtures::KeyKind::Rsa ? series.sm3WithRsaKeys : series.sm3WithEcKeys;
    if (idBuild && kind == fixtures::KeyKind::Sm2) {
        initPasses = true;
    }
    if (!initPasses) {
        return "EVP_DigestVerifyInit failed ;\r\n";
    }
    return verifies ? "ret = 1 ;\r\n" : "ret = 0 ;\r\n";
}

// A build that reads the data for an SM2 key: the default one, or on a series
// that sets up no SM3 check for EC keys (1.1.1) the identifier build, with
// signatures made with its identifier.
struct Checker {
    Program program;
    const char* signId;
    bool idBuild;
};
Checker dataReadingChecker()
{
    if (fixtures::librarySeries().sm3WithEcKeys) {
        return {Program::Sigverify, nullptr, false};
    }
    return {Program::SigverifyId, "1234567812345678", true};
}

const std::string kData = "signed bytes \x00\x01\x02 of a detached signature\n";

Inputs freshInputs(EVP_PKEY* key)
{
    std::string data(kData.data(), kData.size());
    return {fixtures::publicKeyPem(key), fixtures::signSm3(key, data), data};
}

// The program reads the data file this many bytes at a time.
const size_t kChunk = TEST_SIGVERIFY_DATA_CHUNK_SIZE;

// Preloaded shims and address-space limits suit the plain builds only: the
// sanitizer runtime must come first and needs a large address space.
bool plainBuild()
{
    const char* suffix = std::getenv("SM2TOOLS_BIN_SUFFIX");
    const char* wrapper = std::getenv("SM2TOOLS_WRAPPER");
    return (suffix == nullptr || *suffix == '\0') && (wrapper == nullptr || *wrapper == '\0');
}

// Preloads the shim that truncates or extends the file at path to size bytes
// just before the read-th read of it.
RunOptions resizedBeforeRead(const std::string& path, int read, size_t size)
{
    RunOptions options;
    options.extraEnv = {std::string("LD_PRELOAD=") + TEST_RESIZE_ON_READ_LIB, "SM2TOOLS_RESIZE_PATH=" + path,
                        "SM2TOOLS_RESIZE_SIZE=" + std::to_string(size), "SM2TOOLS_RESIZE_READ=" + std::to_string(read)};
    return options;
}

// Bytes after a signature, far more than a stdio buffer holds (st_blksize,
// 4 KiB on the usual file systems).
const size_t kSignaturePadding = 64 * 1024;

}  // namespace

// What the library says for each pair decides the last line; both key kinds.
TEST(Sigverify, VerdictFollowsTheSignature)
{
    struct KeyKind {
        const char* name;
        fixtures::Pkey (*make)();
    };
    const KeyKind kinds[] = {{"SM2", fixtures::makeSm2Key}, {"P-256", fixtures::makeP256Key}};
    struct Case {
        const char* name;
        void (*spoil)(Inputs&);
        bool verifies;
    };
    const Case cases[] = {
        {"untouched", [](Inputs&) {}, true},
        {"data changed by one byte", [](Inputs& in) { in.data[3] ^= 0x01; }, false},
        {"empty signature file", [](Inputs& in) { in.signature.clear(); }, false},
        {"trailing bytes after the signature", [](Inputs& in) { in.signature += std::string("\x00\x01", 2); },
         false},
        {"empty data file", [](Inputs& in) { in.data.clear(); }, false},
    };
    for (const KeyKind& kind : kinds) {
        fixtures::Pkey key = kind.make();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kind.name) + ": " + c.name);
            Scratch scratch;
            Inputs in = freshInputs(key.get());
            c.spoil(in);
            place(scratch, in);
            RunResult r = harness::run(Program::Sigverify, scratch.runDir());
            EXPECT_EQ(r.out, idPrefix(in.keyPem) + lastLine(in.keyPem, c.verifies));
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 0);
        }
    }
}

// Data over several chunks, its size a multiple of the chunk or not: every
// byte counts, those of the last chunk included, and no byte more.
TEST(Sigverify, VerdictCoversEveryChunkOfTheData)
{
    const Checker checker = dataReadingChecker();
    fixtures::Pkey key = fixtures::makeSm2Key();
    const std::string pem = fixtures::publicKeyPem(key.get());
    struct Size {
        const char* name;
        size_t bytes;
    };
    const Size sizes[] = {{"two whole chunks", 2 * kChunk}, {"a partial third chunk", 2 * kChunk + 17}};
    struct Case {
        const char* name;
        void (*spoil)(std::string&);
        bool verifies;
    };
    const Case cases[] = {
        {"untouched", [](std::string&) {}, true},
        {"first byte of the last chunk changed", [](std::string& d) { d[(d.size() - 1) / kChunk * kChunk] ^= 0x01; },
         false},
        {"last byte changed", [](std::string& d) { d.back() ^= 0x01; }, false},
        {"last byte missing", [](std::string& d) { d.pop_back(); }, false},
        {"one byte more", [](std::string& d) { d += 'x'; }, false},
    };
    for (const Size& size : sizes) {
        const std::string data = fixtures::patternData(size.bytes);
        const std::string sig = fixtures::signSm3(key.get(), data, checker.signId);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(size.name) + ": " + c.name);
            Scratch scratch;
            Inputs in{pem, sig, data};
            c.spoil(in.data);
            place(scratch, in);
            RunResult r = harness::run(checker.program, scratch.runDir());
            EXPECT_EQ(r.out, idPrefix(pem) + lastLine(pem, c.verifies, checker.idBuild));
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 0);
        }
    }
}

// Data larger than the program may map at all still verifies.
TEST(Sigverify, DataLargerThanTheAddressSpaceLimitVerifies)
{
    if (!plainBuild()) {
        GTEST_SKIP() << "the sanitizers and valgrind need a large address space";
    }
    // The plain program starts with about 12 MiB of address space.
    const size_t limit = size_t(32) << 20;
    const Checker checker = dataReadingChecker();
    fixtures::Pkey key = fixtures::makeSm2Key();
    const std::string data = fixtures::patternData(2 * limit);
    Scratch scratch;
    Inputs in{fixtures::publicKeyPem(key.get()), fixtures::signSm3(key.get(), data, checker.signId), data};
    place(scratch, in);
    RunOptions options;
    options.addressSpaceLimit = limit;
    RunResult r = harness::run(checker.program, scratch.runDir(), options);
    EXPECT_EQ(r.out, idPrefix(in.keyPem) + lastLine(in.keyPem, true, checker.idBuild));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// The data file changes length after its size was taken: a file that comes
// up short is not verified; bytes added later are not read. With a partial
// last chunk, a last read of a whole chunk would take in the bytes added.
TEST(Sigverify, OnlyTheSizeTakenAtTheOpenIsRead)
{
    if (!plainBuild()) {
        GTEST_SKIP() << "files are resized by a preloaded shim in the plain builds only";
    }
    const Checker checker = dataReadingChecker();
    fixtures::Pkey key = fixtures::makeSm2Key();
    const std::string pem = fixtures::publicKeyPem(key.get());
    const std::string id = idPrefix(pem);
    const std::string verified = id + lastLine(pem, true, checker.idBuild);
    const std::string dataLine = "Error reading data file " TEST_SIGVERIFY_DATA_PATH ": read ";
    struct Size {
        const char* name;
        size_t bytes;
    };
    const Size sizes[] = {{"three whole chunks", 3 * kChunk}, {"two chunks and 17 bytes", 2 * kChunk + 17}};
    for (const Size& size : sizes) {
        const std::string data = fixtures::patternData(size.bytes);
        const Inputs in{pem, fixtures::signSm3(key.get(), data, checker.signId), data};
        const std::string ofData = " of " + std::to_string(data.size()) + " bytes\n";
        struct Case {
            std::string name;
            int read;  // the file is resized just before this read of it
            size_t size;
            std::string out;
            std::string err;
            int status;
        };
        const Case cases[] = {
            {"truncated before the first read", 1, 100, id, dataLine + "100" + ofData, 1},
            {"truncated to nothing", 1, 0, id, dataLine + "0" + ofData, 1},
            {"truncated after one chunk", 2, kChunk + 1000, id,
             dataLine + std::to_string(kChunk + 1000) + ofData, 1},
            {"truncated in the last chunk", 3, data.size() - 1, id,
             dataLine + std::to_string(data.size() - 1) + ofData, 1},
            {"extended before the first read", 1, data.size() + 4096, verified, "", 0},
            {"extended after one chunk", 2, data.size() + 1, verified, "", 0},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(size.name) + ": " + c.name);
            Scratch scratch;
            place(scratch, in);
            RunResult r =
                harness::run(checker.program, scratch.runDir(), resizedBeforeRead(dataPath(scratch), c.read, c.size));
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.status, c.status);
        }
    }
}

// The signature file comes up shorter than when its size was taken: it is
// not verified, lest the zero fill be. The file is padded past stdio's
// buffer, which the seek back to its start fills, so that the read after the
// size reaches the file.
TEST(Sigverify, SignatureShorterThanAtItsOpenIsNotVerified)
{
    if (!plainBuild()) {
        GTEST_SKIP() << "files are resized by a preloaded shim in the plain builds only";
    }
    fixtures::Pkey key = fixtures::makeP256Key();
    Inputs in = freshInputs(key.get());
    const size_t signatureLen = in.signature.size();
    in.signature += std::string(kSignaturePadding, '\0');
    const size_t cut = signatureLen + kSignaturePadding / 2;
    Scratch scratch;
    place(scratch, in);
    RunResult r = harness::run(Program::Sigverify, scratch.runDir(), resizedBeforeRead(sigPath(scratch), 1, cut));
    EXPECT_EQ(r.out, idPrefix(in.keyPem));
    EXPECT_EQ(r.err, "Error reading signature file " TEST_SIGVERIFY_SIGNATURE_PATH ": read " + std::to_string(cut) +
                         " of " + std::to_string(in.signature.size()) + " bytes\n");
    EXPECT_EQ(r.status, 1);
}

TEST(Sigverify, EmptyDataSignedIsAccepted)
{
    fixtures::Pkey key = fixtures::makeSm2Key();
    Scratch scratch;
    Inputs in{fixtures::publicKeyPem(key.get()), fixtures::signSm3(key.get(), ""), ""};
    place(scratch, in);
    RunResult r = harness::run(Program::Sigverify, scratch.runDir());
    EXPECT_EQ(r.out, idPrefix(in.keyPem) + lastLine(in.keyPem, true));
    EXPECT_EQ(r.status, 0);
}

TEST(Sigverify, AcceptsKeyWrittenByEckeygen)
{
    Scratch scratch;
    ASSERT_EQ(harness::run(Program::Eckeygen, scratch.runDir()).status, 0);
    std::string pubPem = harness::readFile(scratch.runDir() + "/public_key.pem");
    FILE* fp = fopen((scratch.runDir() + "/private_key.pem").c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    fixtures::Pkey priv(PEM_read_PrivateKey(fp, nullptr, nullptr, nullptr));
    fclose(fp);
    ASSERT_TRUE(priv);

    Inputs in{pubPem, fixtures::signSm3(priv.get(), kData), kData};
    place(scratch, in);
    RunResult r = harness::run(Program::Sigverify, scratch.runDir());
    EXPECT_EQ(r.out, idPrefix(pubPem) + lastLine(pubPem, true));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// Made by the openssl command (see samples/make-samples.sh). The SM2
// signatures carry an identifier each: the one the library defaults to verifies.
TEST(Sigverify, OpensslMadeSamplesVerify)
{
    struct Sample {
        const char* key;
        const char* sig;
        const char* sm2Id;  // null: not an SM2 signature
    };
    const Sample samples[] = {{"sm2_client.pem", "sm2_signature.der", ""},
                              {"sm2_client.pem", "sm2_signature_gmid.der", "1234567812345678"},
                              {"p256_client.pem", "p256_signature.der", nullptr}};
    for (const Sample& sample : samples) {
        SCOPED_TRACE(sample.sig);
        Scratch scratch;
        Inputs in{harness::readFile(std::string(TEST_SAMPLES_DIR) + "/sigverify/" + sample.key),
                  harness::readFile(std::string(TEST_SAMPLES_DIR) + "/sigverify/" + sample.sig),
                  harness::readFile(std::string(TEST_SAMPLES_DIR) + "/sigverify/signed_data.der")};
        place(scratch, in);
        RunResult r = harness::run(Program::Sigverify, scratch.runDir());
        bool verifies = sample.sm2Id == nullptr || fixtures::expectedToVerify(sample.sm2Id);
        EXPECT_EQ(r.out, idPrefix(in.keyPem) + lastLine(in.keyPem, verifies));
        EXPECT_EQ(r.status, 0);

        in.data += "x";
        place(scratch, in);
        r = harness::run(Program::Sigverify, scratch.runDir());
        EXPECT_EQ(r.out, idPrefix(in.keyPem) + lastLine(in.keyPem, false));
        EXPECT_EQ(r.status, 0);
    }
}

// Which step turns an RSA key down, by series: the init, or the final.
TEST(Sigverify, RsaKeyIsTurnedDown)
{
    fixtures::Pkey rsa = fixtures::makeRsaKey();
    Scratch scratch;
    Inputs in{fixtures::publicKeyPem(rsa.get()), std::string(256, '\x5a'), kData};
    place(scratch, in);
    RunResult r = harness::run(Program::Sigverify, scratch.runDir());
    EXPECT_EQ(r.out, "EVP_PKEY_id " + std::to_string(EVP_PKEY_RSA) + lastLine(in.keyPem, false));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// Inputs that stop the run before any verification: one line, exit 1.
TEST(Sigverify, MissingOrUnusableInputsEndWithStatusOne)
{
    fixtures::Pkey key = fixtures::makeSm2Key();
    const std::string pem = fixtures::publicKeyPem(key.get());
    const std::string id = idPrefix(pem);
    const std::string sigName = TEST_SIGVERIFY_SIGNATURE_PATH;
    const std::string dataName = TEST_SIGVERIFY_DATA_PATH;
    struct Case {
        std::string name;
        void (*spoil)(const Scratch&);
        bool unprivileged;
        std::string out;
        std::string err;
        bool signsEmptyData = false;  // the signature is over no data at all
    };
    const Case cases[] = {
        {"no key file", [](const Scratch& s) { unlink(keyPath(s).c_str()); }, false,
         "public_key opens is failed ;\r\n", ""},
        {"key file unreadable", [](const Scratch& s) { chmod(keyPath(s).c_str(), 0); }, true,
         "public_key opens is failed ;\r\n", ""},
        {"key file with no PEM public key",
         [](const Scratch& s) { harness::writeFile(keyPath(s), "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"); },
         false, "public_key is null ;\r\n", ""},
        {"no signature file", [](const Scratch& s) { unlink(sigPath(s).c_str()); }, false, id,
         "Error opening signature file " + sigName + ": No such file or directory\n"},
        {"no data file", [](const Scratch& s) { unlink(dataPath(s).c_str()); }, false, id,
         "Error opening data file " + dataName + ": No such file or directory\n"},
        {"directory in place of the data file",
         [](const Scratch& s) {
             unlink(dataPath(s).c_str());
             harness::makeDirs(dataPath(s));
         },
         false, id, "Error taking the size of data file " + dataName + ": Is a directory\n"},
        {"pipe in place of the signature file",
         [](const Scratch& s) {
             unlink(sigPath(s).c_str());
             ASSERT_EQ(mkfifo(sigPath(s).c_str(), 0644), 0);
         },
         false, id, "Error taking the size of signature file " + sigName + ": Illegal seek\n"},
        // Read as a file it would be empty data, over which the signature verifies.
        {"character device in place of the data file",
         [](const Scratch& s) {
             unlink(dataPath(s).c_str());
             ASSERT_EQ(symlink("/dev/zero", dataPath(s).c_str()), 0);
         },
         false, id, "Error taking the size of data file " + dataName + ": Illegal seek\n", true},
        {"data file unreadable", [](const Scratch& s) { chmod(dataPath(s).c_str(), 0); }, true, id,
         "Error opening data file " + dataName + ": Permission denied\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        Inputs in = freshInputs(key.get());
        in.keyPem = pem;
        in.signature = fixtures::signSm3(key.get(), c.signsEmptyData ? "" : in.data);
        place(scratch, in);
        c.spoil(scratch);
        // A writer kept attached to a pipe lets the program's open go through.
        int fifoWriter = -1;
        struct stat st;
        if (stat(sigPath(scratch).c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
            fifoWriter = open(sigPath(scratch).c_str(), O_RDWR | O_NONBLOCK);
            ASSERT_GE(fifoWriter, 0);
        }
        RunOptions options;
        options.unprivileged = c.unprivileged;
        RunResult r = harness::run(Program::Sigverify, scratch.runDir(), options);
        if (fifoWriter >= 0) {
            close(fifoWriter);
        }
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 1);
    }
}

// GB/T 32918.5-2017 Annex A: the standard's signature, made with identifier
// "1234567812345678" (files and their source: tests/fixtures/sm2-annex-a).
TEST(SigverifyIdentifier, StandardExampleVerifiesOnlyWithItsIdentifier)
{
    const std::string dir = std::string(TEST_FIXTURES_DIR) + "/sm2-annex-a/";
    Inputs in{harness::readFile(dir + "public_key.pem"), harness::readFile(dir + "signature.der"),
              harness::readFile(dir + "message.bin")};
    ASSERT_EQ(in.data, "message digest");
    struct Build {
        const char* name;
        Program program;
        std::string last;
    };
    const Build builds[] = {
        {"identifier build", Program::SigverifyId, lastLine(in.keyPem, true, true)},
        {"default build", Program::Sigverify, lastLine(in.keyPem, fixtures::expectedToVerify("1234567812345678"))},
    };
    for (const Build& b : builds) {
        SCOPED_TRACE(b.name);
        Scratch scratch;
        place(scratch, in);
        RunResult r = harness::run(b.program, scratch.runDir());
        EXPECT_EQ(r.out, idPrefix(in.keyPem) + b.last);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

// The identifier is for SM2 keys only: other keys verify as before, and a
// signature made with the empty identifier no longer does.
TEST(SigverifyIdentifier, IdentifierBuildLeavesOtherKeysAlone)
{
    fixtures::Pkey p256 = fixtures::makeP256Key();
    fixtures::Pkey sm2 = fixtures::makeSm2Key();
    struct Case {
        const char* name;
        EVP_PKEY* key;
        const char* signId;
        bool verifies;
    };
    const Case cases[] = {
        {"P-256", p256.get(), nullptr, true},
        {"SM2 signed with the identifier", sm2.get(), "1234567812345678", true},
        {"SM2 signed with the empty identifier", sm2.get(), "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        Inputs in{fixtures::publicKeyPem(c.key), fixtures::signSm3(c.key, kData, c.signId), kData};
        place(scratch, in);
        RunResult r = harness::run(Program::SigverifyId, scratch.runDir());
        EXPECT_EQ(r.out, idPrefix(in.keyPem) + lastLine(in.keyPem, c.verifies, true));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

// The buffer for a file cannot be allocated: one line, exit 1, no verification.
TEST(Sigverify, AllocationFailureForAFileEndsWithStatusOne)
{
    if (!plainBuild()) {
        GTEST_SKIP() << "allocation faults are injected into the plain builds only";
    }
    fixtures::Pkey key = fixtures::makeP256Key();
    // Sizes no other allocation of the run asks for. A data file smaller
    // than a chunk gets a buffer of its own size.
    const std::string sig = std::string(65431, 'S');
    const std::string data = std::string(47777, 'D');
    ASSERT_LT(data.size(), kChunk);
    struct Case {
        const char* name;
        size_t size;
        std::string err;
    };
    const Case cases[] = {
        {"signature file", sig.size(),
         "Error allocating memory for signature file " TEST_SIGVERIFY_SIGNATURE_PATH ": Cannot allocate memory\n"},
        {"data file", data.size(),
         "Error allocating memory for data file " TEST_SIGVERIFY_DATA_PATH ": Cannot allocate memory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        Inputs in{fixtures::publicKeyPem(key.get()), sig, data};
        place(scratch, in);
        RunOptions options;
        options.extraEnv = {std::string("LD_PRELOAD=") + TEST_FAILMALLOC_LIB,
                            "SM2TOOLS_FAIL_MALLOC_SIZE=" + std::to_string(c.size), "SM2TOOLS_FAIL_MALLOC_NTH=1"};
        RunResult r = harness::run(Program::Sigverify, scratch.runDir(), options);
        EXPECT_EQ(r.out, idPrefix(in.keyPem));
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 1);
    }
}

// Every allocation of a run of an identifier build failing in turn, over a
// signature made with the library's default identifier, which that build must
// reject: a failure may end the run early, but never with "ret = 1".
TEST(SigverifyIdentifier, NoFailedAllocationMakesTheDefaultIdentifierVerify)
{
    if (!harness::allocationFaultsPossible()) {
        GTEST_SKIP() << "allocation faults are injected into the plain builds only";
    }
    if (!harness::allocationSweepsOn()) {
        GTEST_SKIP() << "left out: configured with -DSM2TOOLS_SWEEP_TESTS=OFF";
    }
    const char* byDefault = fixtures::librarySeries().defaultSm2Id;
    const char* signedWith = byDefault != nullptr ? byDefault : "";
    ASSERT_FALSE(fixtures::expectedToVerify(signedWith, TEST_OWN_SM2_ID));
    fixtures::Pkey sm2 = fixtures::makeSm2Key();
    Inputs in{fixtures::publicKeyPem(sm2.get()), fixtures::signSm3(sm2.get(), kData, signedWith), kData};
    Scratch scratch;
    place(scratch, in);
    RunResult clean = harness::run(Program::SigverifyOwnId, scratch.runDir());
    ASSERT_EQ(clean.out, idPrefix(in.keyPem) + "ret = 0 ;\r\n");
    harness::expectNoFailedAllocationPrints(Program::SigverifyOwnId, scratch.runDir(), "ret = 1", {0, 1}, clean,
                                            fixtures::libraryFaults());
}

namespace {

// What the help of a test build says it reads, by the paths of its page's
// FILES, and how much of the signature.
std::vector<harness::DefaultsLine> sigverifyDefaults()
{
    return {{"public key", "", {}},
            {"signature",
             "",
             {"(at most " + std::to_string(TEST_SIGVERIFY_SIGNATURE_MAX) +
              " bytes are read; a larger one does not verify)"}},
            {"signed data", "", {}}};
}

}  // namespace

// --help and --version answer on standard output; none of these runs reads
// an input, so one that did would print the key type or an error. Every
// sigverify build of the table in tests/CMakeLists.txt is here: its help is
// the one its manual page and the table of options say, the identifier it
// was built with most of all (on 3.x the library's default is the empty
// one, so a build that lost its "" checks alike and only its help tells).
TEST(SigverifyArguments, HelpAndVersion)
{
    struct Build {
        Program program;
    };
    const std::vector<Build> builds = {
        {Program::Sigverify},
        {Program::SigverifyId},
        {Program::SigverifyExplain},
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
        {Program::SigverifyEmptyId, "--id="},
        {Program::SigverifyOwnId, "--id=" TEST_OWN_SM2_ID},
        {Program::SigverifyIdExplain, "--explain"},
        {Program::SigverifyEmptyIdExplain, "--id="},
        {Program::SigverifyOwnIdExplain, "--id=" TEST_OWN_SM2_ID},
    };
    for (Program p : harness::allPrograms()) {
        const std::string name = harness::programName(p);
        if (name.rfind("Sigverify", 0) != 0) {
            continue;
        }
        if (harness::ownBuild(p)) {
            EXPECT_TRUE(std::any_of(builds.begin(), builds.end(), [p](const Build& b) { return b.program == p; }))
                << name << ", a sigverify build of the table, has no help expected here";
        } else {
            EXPECT_TRUE(std::any_of(runRows.begin(), runRows.end(), [p](const RunRow& r) { return r.program == p; }))
                << name << ", a sigverify row of the table, has no options expected here";
        }
    }
    const std::string version = "sigverify (sm2tools) " TEST_PROJECT_VERSION "\nbuilt with:   " OPENSSL_VERSION_TEXT
                                "\nrunning with: " +
                                std::string(OpenSSL_version(OPENSSL_VERSION)) + "\n";
    Scratch scratch;
    for (const Build& b : builds) {
        SCOPED_TRACE(harness::programPath(b.program));
        RunOptions options;
        options.args = {"--help"};
        RunResult r = harness::run(b.program, scratch.runDir(), options);
        const harness::ManPage page = harness::readManPage(harness::manPagePath(b.program, "sigverify"));
        harness::expectDocumentedHelp(r.out, page, harness::optionTerms(sigverify::kOperand, sigverify::kOptions),
                                      "This build reads, unless told otherwise:", sigverifyDefaults(), true);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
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
        EXPECT_EQ(r.err, std::string("sigverify: --help is answered alone, not with \"") + row.firstOption +
                             "\" (see sigverify --help)\n");
        EXPECT_EQ(r.status, 2);
    }
    EXPECT_EQ(harness::listDir(scratch.runDir()), std::vector<std::string>{});
}

// A command line it does not take: one line on standard error naming what
// is wrong, exit status 2, and nothing read: the inputs are in place, and a
// run that read the key would print its type. The builds with an identifier
// or hints of their own refuse alike.
TEST(SigverifyArguments, UsageErrorsAreOneLineAndStatusTwo)
{
    const std::string longest(8191, 'i');
    struct Case {
        std::vector<std::string> args;
        std::string what;  // the line between "sigverify: " and " (see sigverify --help)"
    };
    const std::vector<Case> cases = {
        {{"--frobnicate"}, "unknown option \"--frobnicate\""},
        {{"-k", "key.pem"}, "unknown option \"-k\""},
        {{"--KEY=key.pem"}, "unknown option \"--KEY=key.pem\""},
        {{"--ke=key.pem"}, "unknown option \"--ke=key.pem\""},
        {{"--explain", "--bad\n\x7f"}, "unknown option \"--bad\\x0A\\x7F\""},
        {{"--signature"}, "option --signature needs a value"},
        {{"data.der", "--id"}, "option --id needs a value"},
        {{"--key=a.pem", "--key", "b.pem"}, "option --key is given twice"},
        {{"--explain", "--explain"}, "option --explain is given twice"},
        {{"--id=", "--id=1234567812345678"}, "option --id is given twice"},
        {{"--id=1234567812345678", "--default-id"}, "--id and --default-id cannot both be given"},
        {{"--default-id", "--id="}, "--id and --default-id cannot both be given"},
        {{"--id=" + longest + "i"}, "--id is longer than SM2 allows (8191 bytes)"},
        {{"a.der", "b.der"}, "one DATA at most, and \"b.der\" is a second"},
        {{"-", "--", "-"}, "one DATA at most, and \"-\" is a second"},
        {{""}, "an empty DATA file name"},
        {{"--key="}, "option --key needs a file name, not an empty one"},
        {{"--signature", ""}, "option --signature needs a file name, not an empty one"},
        {{"--help", "--version"}, "--help is answered alone, not with \"--version\""},
        {{"--version", "data.der"}, "--version is answered alone, not with \"data.der\""},
        {{"--key=k.pem", "--help"}, "--help is answered alone, not with \"--key=k.pem\""},
        {{"--explain=yes"}, "option --explain takes no value"},
        {{"--exit-code="}, "option --exit-code takes no value"},
        {{"--default-id=1"}, "option --default-id takes no value"},
        {{"--key=-"}, "option --key takes a file name; only the DATA is read from standard input"},
        {{"--signature", "-"}, "option --signature takes a file name; only the DATA is read from standard input"},
    };
    fixtures::Pkey key = fixtures::makeSm2Key();
    Scratch scratch;
    place(scratch, freshInputs(key.get()));
    const std::vector<std::string> before = harness::listDir(scratch.runDir());
    // Under valgrind, some ten times slower, the plain build alone.
    std::vector<Program> builds = {Program::Sigverify};
    if (harness::plainBuilds()) {
        builds.insert(builds.end(), {Program::SigverifyId, Program::SigverifyExplain});
    }
    for (Program program : builds) {
        for (const Case& c : cases) {
            SCOPED_TRACE(harness::programName(program) + ": " + c.what);
            RunOptions options;
            options.args = c.args;
            RunResult r = harness::run(program, scratch.runDir(), options);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "sigverify: " + c.what + " (see sigverify --help)\n");
            EXPECT_EQ(r.status, 2);
        }
    }
    EXPECT_EQ(harness::listDir(scratch.runDir()), before);
}

namespace {

// Where a run with options finds its inputs: beside the build's own paths,
// so that one scratch serves both runs.
const char kGivenKey[] = "given/key.pem";
const char kGivenSignature[] = "given/signature.der";
const char kGivenData[] = "given/data.der";

std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// What a run of a configured build prints with its paths named as the
// options gave them.
std::string withGivenPaths(const std::string& text, const std::string& dataName)
{
    std::string out = replaceAll(text, "./client.pem", kGivenKey);
    out = replaceAll(out, TEST_SIGVERIFY_SIGNATURE_PATH, kGivenSignature);
    return replaceAll(out, TEST_SIGVERIFY_DATA_PATH, dataName);
}

}  // namespace

// One table: the same inputs through a build configured with them (its
// paths, identifier, hints) and through the plain build told them by its
// options; standard output, standard error (the paths as given) and the exit
// status are the same. The data from standard input too: a file, and a pipe
// of many copies of a file, larger than the address space the run may take.
TEST(SigverifyOptions, SameAsTheBuildConfiguredSo)
{
    fixtures::Pkey key = fixtures::makeSm2Key();
    fixtures::Pkey p256 = fixtures::makeP256Key();
    const std::string pem = fixtures::publicKeyPem(key.get());
    // Of the two the default build does not check with, the one verifying
    // with the default identifier: so that the hints name one.
    const char* byDefault = fixtures::librarySeries().defaultSm2Id;
    const char* other = fixtures::expectedToVerify("") ? "1234567812345678" : "";
    const std::string threeChunks = fixtures::patternData(2 * kChunk + 17);
    // The pipe: a file of 1 MiB, 64 copies of it, twice the limit below.
    const size_t limit = size_t(32) << 20;
    const std::string piece = fixtures::patternData(size_t(1) << 20);
    const long copies = static_cast<long>(2 * limit / piece.size());
    std::string large;
    if (plainBuild()) {
        large.reserve(piece.size() * static_cast<size_t>(copies));
        for (long i = 0; i < copies; ++i) {
            large += piece;
        }
    }
    enum class Stdin { None, File, Pipe };
    struct Row {
        std::string name;
        Program configured;
        Inputs in;
        std::vector<std::string> options;  // besides --key and --signature
        Stdin data;                        // where the plain build's data comes from: kGivenData, or "-"
        bool large;                        // a pipe larger than the address-space limit
        Program plain;
    };
    const Inputs good{pem, fixtures::signSm3(key.get(), kData, byDefault), kData};
    Inputs changed = good;
    changed.data[3] ^= 0x01;
    const Inputs gm{pem, fixtures::signSm3(key.get(), kData, "1234567812345678"), kData};
    const Inputs own{pem, fixtures::signSm3(key.get(), kData, TEST_OWN_SM2_ID), kData};
    const Inputs empty{pem, fixtures::signSm3(key.get(), kData, ""), kData};
    const Inputs byOther{pem, fixtures::signSm3(key.get(), threeChunks, other), threeChunks};
    const Inputs ecdsa{fixtures::publicKeyPem(p256.get()), fixtures::signSm3(p256.get(), kData), kData};
    const Inputs trailing{pem, gm.signature + std::string("\0", 1), kData};
    std::vector<Row> rows = {
        {"verifies", Program::Sigverify, good, {}, Stdin::None, false, Program::Sigverify},
        {"data changed", Program::Sigverify, changed, {}, Stdin::None, false, Program::Sigverify},
        {"a P-256 key", Program::Sigverify, ecdsa, {}, Stdin::None, false, Program::Sigverify},
        {"--id=1234567812345678",
         Program::SigverifyId,
         gm,
         {"--id=1234567812345678"},
         Stdin::None,
         false,
         Program::Sigverify},
        {"--id of its own",
         Program::SigverifyOwnId,
         own,
         {"--id", TEST_OWN_SM2_ID},
         Stdin::None,
         false,
         Program::Sigverify},
        {"--id=, the empty one", Program::SigverifyEmptyId, empty, {"--id="}, Stdin::None, false, Program::Sigverify},
        {"--id=1234567812345678 over the empty one's",
         Program::SigverifyId,
         empty,
         {"--id=1234567812345678"},
         Stdin::None,
         false,
         Program::Sigverify},
        {"--default-id on an identifier build",
         Program::Sigverify,
         gm,
         {"--default-id"},
         Stdin::None,
         false,
         Program::SigverifyId},
        {"--id on an identifier build",
         Program::SigverifyOwnId,
         own,
         {"--id=" TEST_OWN_SM2_ID},
         Stdin::None,
         false,
         Program::SigverifyId},
        {"--explain", Program::SigverifyExplain, byOther, {"--explain"}, Stdin::None, false, Program::Sigverify},
        {"--explain, the last resort",
         Program::SigverifyExplain,
         changed,
         {"--explain"},
         Stdin::None,
         false,
         Program::Sigverify},
        {"--explain, a P-256 key",
         Program::SigverifyExplain,
         ecdsa,
         {"--explain"},
         Stdin::None,
         false,
         Program::Sigverify},
        {"--explain --id",
         Program::SigverifyIdExplain,
         empty,
         {"--explain", "--id=1234567812345678"},
         Stdin::None,
         false,
         Program::Sigverify},
        {"--explain --id, a byte after the signature",
         Program::SigverifyIdExplain,
         trailing,
         {"--explain", "--id=1234567812345678"},
         Stdin::None,
         false,
         Program::Sigverify},
        {"--explain on an explain build",
         Program::SigverifyExplain,
         byOther,
         {"--explain"},
         Stdin::None,
         false,
         Program::SigverifyExplain},
        {"--explain --default-id on an identifier build",
         Program::SigverifyExplain,
         byOther,
         {"--default-id"},
         Stdin::None,
         false,
         Program::SigverifyIdExplain},
        {"data from standard input", Program::Sigverify, good, {}, Stdin::File, false, Program::Sigverify},
        {"data from standard input, changed", Program::Sigverify, changed, {}, Stdin::File, false, Program::Sigverify},
        {"empty data from standard input",
         Program::Sigverify,
         {pem, fixtures::signSm3(key.get(), "", byDefault), ""},
         {},
         Stdin::File,
         false,
         Program::Sigverify},
        {"data from a pipe, three chunks",
         Program::SigverifyId,
         {pem, fixtures::signSm3(key.get(), threeChunks, "1234567812345678"), threeChunks},
         {"--id=1234567812345678"},
         Stdin::Pipe,
         false,
         Program::Sigverify},
        {"data from a pipe, explained",
         Program::SigverifyExplain,
         byOther,
         {"--explain"},
         Stdin::Pipe,
         false,
         Program::Sigverify},
        {"data from a pipe, explained, the last resort",
         Program::SigverifyIdExplain,
         {pem, byOther.signature, threeChunks + "x"},
         {"--explain", "--id=1234567812345678"},
         Stdin::Pipe,
         false,
         Program::Sigverify},
    };
    if (plainBuild()) {
        rows.push_back({"data from a pipe larger than the address space",
                        Program::SigverifyId,
                        {pem, fixtures::signSm3(key.get(), large, "1234567812345678"), large},
                        {"--id=1234567812345678"},
                        Stdin::Pipe,
                        true,
                        Program::Sigverify});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Scratch scratch;
        place(scratch, row.in);
        harness::makeDirs(scratch.runDir() + "/given");
        harness::writeFile(scratch.runDir() + "/" + kGivenKey, row.in.keyPem);
        harness::writeFile(scratch.runDir() + "/" + kGivenSignature, row.in.signature);
        RunOptions configured;
        RunOptions plain;
        plain.args = {"--key=" + std::string(kGivenKey), "--signature", kGivenSignature};
        plain.args.insert(plain.args.end(), row.options.begin(), row.options.end());
        if (row.large) {
            configured.addressSpaceLimit = limit;
            plain.addressSpaceLimit = limit;
        }
        if (row.data == Stdin::None) {
            harness::writeFile(scratch.runDir() + "/" + kGivenData, row.in.data);
            plain.args.push_back(kGivenData);
        } else {
            plain.args.push_back("-");
            // The pipe's copies are of one piece: the large data, or all of it.
            plain.stdinFile = scratch.path("piece");
            harness::writeFile(plain.stdinFile, row.large ? piece : row.in.data);
            plain.stdinCopies = row.data == Stdin::Pipe ? (row.large ? copies : 1) : 0;
        }
        const RunResult want = harness::run(row.configured, scratch.runDir(), configured);
        const RunResult r = harness::run(row.plain, scratch.runDir(), plain);
        EXPECT_EQ(r.out, want.out);
        EXPECT_EQ(r.err, withGivenPaths(want.err, row.data == Stdin::None ? kGivenData : "(standard input)"));
        EXPECT_EQ(r.status, want.status);
        // Each row shows what it is named for: a verdict, or a failure line.
        EXPECT_NE(r.out.find("EVP_PKEY_id "), std::string::npos) << r.out;
    }
}

// The same for inputs that end the run early: the error line names the path
// as given.
TEST(SigverifyOptions, ErrorLinesNameThePathAsGiven)
{
    fixtures::Pkey key = fixtures::makeSm2Key();
    const Inputs in = freshInputs(key.get());
    struct Row {
        const char* name;
        void (*spoil)(const Scratch&);
        Program configured;
        std::vector<std::string> options;
        bool unprivileged;
        bool cut = false;  // the data file cut short before its first read (plain builds)
    };
    const Row rows[] = {
        {"no key file", [](const Scratch& s) { unlink(keyPath(s).c_str()); }, Program::Sigverify, {}, false},
        {"no key file, explained",
         [](const Scratch& s) { unlink(keyPath(s).c_str()); },
         Program::SigverifyExplain,
         {"--explain"},
         false},
        {"a certificate as the key, explained",
         [](const Scratch& s) {
             harness::writeFile(keyPath(s), "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
         },
         Program::SigverifyExplain,
         {"--explain"},
         false},
        {"a directory as the key, explained",
         [](const Scratch& s) {
             unlink(keyPath(s).c_str());
             harness::makeDirs(keyPath(s));
         },
         Program::SigverifyExplain,
         {"--explain"},
         false},
        {"key file unreadable, explained",
         [](const Scratch& s) { chmod(keyPath(s).c_str(), 0); },
         Program::SigverifyExplain,
         {"--explain"},
         true},
        {"no signature file", [](const Scratch& s) { unlink(sigPath(s).c_str()); }, Program::Sigverify, {}, false},
        {"no data file", [](const Scratch& s) { unlink(dataPath(s).c_str()); }, Program::Sigverify, {}, false},
        {"a directory as the data file",
         [](const Scratch& s) {
             unlink(dataPath(s).c_str());
             harness::makeDirs(dataPath(s));
         },
         Program::Sigverify,
         {},
         false},
        // With an identifier, so that 1.1.1 too checks the key as SM2 and reads the data.
        {"data file cut short",
         [](const Scratch&) {},
         Program::SigverifyId,
         {"--id=1234567812345678"},
         false,
         true},
    };
    // Cut after its first chunk: stdio reads a small file whole at the seek back to its start.
    const std::string longData = fixtures::patternData(3 * kChunk);
    const Inputs longIn{in.keyPem, fixtures::signSm3(key.get(), longData), longData};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.cut && !plainBuild()) {
            continue;
        }
        Scratch scratch;
        const Inputs& inputs = row.cut ? longIn : in;
        place(scratch, inputs);
        row.spoil(scratch);
        RunOptions options;
        if (row.cut) {
            options = resizedBeforeRead(dataPath(scratch), 2, kChunk + 10);
        }
        options.unprivileged = row.unprivileged;
        const RunResult want = harness::run(row.configured, scratch.runDir(), options);
        // The options name the build's own files another way: the lines name them so.
        const std::string key = "./../run/client.pem";
        const std::string sig = "./" TEST_SIGVERIFY_SIGNATURE_PATH;
        const std::string data = "./" TEST_SIGVERIFY_DATA_PATH;
        options.args = {"--key", key, "--signature=" + sig};
        options.args.insert(options.args.end(), row.options.begin(), row.options.end());
        options.args.push_back(data);
        if (row.cut) {
            place(scratch, inputs);  // whole again, to be cut as before
        }
        const RunResult r = harness::run(Program::Sigverify, scratch.runDir(), options);
        EXPECT_EQ(r.out, want.out);
        std::string err = replaceAll(want.err, "./client.pem", key);
        err = replaceAll(err, TEST_SIGVERIFY_SIGNATURE_PATH, sig);
        EXPECT_EQ(r.err, replaceAll(err, TEST_SIGVERIFY_DATA_PATH, data));
        EXPECT_EQ(r.status, want.status);
        EXPECT_EQ(r.status, 1);
    }
}

// With --exit-code the status tells the verdict: 0 when it verifies, 1 for
// any other end of a check, the lines as without it; a command line not
// taken and lost output keep their own statuses.
TEST(SigverifyOptions, ExitCodeTellsTheVerdict)
{
    const Checker checker = dataReadingChecker();
    fixtures::Pkey key = fixtures::makeSm2Key();
    fixtures::Pkey rsa = fixtures::makeRsaKey();
    const std::string pem = fixtures::publicKeyPem(key.get());
    const Inputs good{pem, fixtures::signSm3(key.get(), kData, checker.signId), kData};
    Inputs changed = good;
    changed.data[0] ^= 0x01;
    struct Row {
        const char* name;
        Inputs in;
        void (*spoil)(const Scratch&);
        std::vector<std::string> args;
        int without;  // the status without --exit-code
        int with;
        RunOptions::Stdout to;
    };
    auto keep = [](const Scratch&) {};
    const std::vector<Row> rows = {
        {"verifies", good, keep, {}, 0, 0, RunOptions::Stdout::Pipe},
        {"does not verify", changed, keep, {}, 0, 1, RunOptions::Stdout::Pipe},
        {"does not verify, explained", changed, keep, {"--explain"}, 0, 1, RunOptions::Stdout::Pipe},
        {"an RSA key",
         {fixtures::publicKeyPem(rsa.get()), std::string(256, 'Z'), kData},
         keep,
         {},
         0,
         1,
         RunOptions::Stdout::Pipe},
        {"no key file", good, [](const Scratch& s) { unlink(keyPath(s).c_str()); }, {}, 1, 1, RunOptions::Stdout::Pipe},
        {"no data file",
         good,
         [](const Scratch& s) { unlink(dataPath(s).c_str()); },
         {},
         1,
         1,
         RunOptions::Stdout::Pipe},
        {"a command line not taken", good, keep, {"--key="}, 2, 2, RunOptions::Stdout::Pipe},
        {"verifies, output lost", good, keep, {}, 3, 3, RunOptions::Stdout::DevFull},
        {"does not verify, output lost", changed, keep, {}, 3, 3, RunOptions::Stdout::Closed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Scratch scratch;
        place(scratch, row.in);
        row.spoil(scratch);
        RunOptions options;
        options.stdoutTo = row.to;
        options.args = row.args;
        if (checker.signId != nullptr) {
            options.args.push_back(std::string("--id=") + checker.signId);
        }
        const RunResult without = harness::run(Program::Sigverify, scratch.runDir(), options);
        EXPECT_EQ(without.status, row.without);
        options.args.insert(options.args.begin(), "--exit-code");
        const RunResult with = harness::run(Program::Sigverify, scratch.runDir(), options);
        EXPECT_EQ(with.out, without.out);
        EXPECT_EQ(with.err, without.err);
        EXPECT_EQ(with.status, row.with);
    }
}

// An identifier of 8191 bytes, the most SM2's length field holds, is taken
// (the library's answer to it is the run's, as for any identifier); one more
// is refused (above).
TEST(SigverifyOptions, LongestIdentifierIsTaken)
{
    fixtures::Pkey key = fixtures::makeSm2Key();
    Scratch scratch;
    place(scratch, freshInputs(key.get()));
    RunOptions options;
    options.args = {"--id=" + std::string(8191, 'i')};
    RunResult r = harness::run(Program::Sigverify, scratch.runDir(), options);
    const std::string type = idPrefix(fixtures::publicKeyPem(key.get()));
    ASSERT_EQ(r.out.substr(0, type.size()), type) << r.out;
    EXPECT_NE(r.out, type) << "no verdict and no failure line";
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// Standard input that cannot be read (closed) is the data file's read error,
// named as standard input, and ends the run with status 1.
TEST(SigverifyOptions, UnreadableStandardInputEndsWithStatusOne)
{
    const Checker checker = dataReadingChecker();
    fixtures::Pkey key = fixtures::makeSm2Key();
    Scratch scratch;
    const Inputs in = freshInputs(key.get());
    place(scratch, in);
    RunOptions options;
    if (checker.signId != nullptr) {
        options.args.push_back(std::string("--id=") + checker.signId);
    }
    options.args.push_back("-");
    RunResult r = harness::run(Program::Sigverify, scratch.runDir(), options);
    EXPECT_EQ(r.out, idPrefix(in.keyPem));
    EXPECT_EQ(r.err, "Error reading data file (standard input): Bad file descriptor\n");
    EXPECT_EQ(r.status, 1);
}

// Standard output that takes nothing (/dev/full) or is closed: the verdict,
// whichever it is, or the failure line is lost, and the run says so on
// standard error (after anything it put there) and ends with 3.
TEST(SigverifyArguments, LostOutputEndsWithThree)
{
    const Checker checker = dataReadingChecker();
    fixtures::Pkey key = fixtures::makeSm2Key();
    const std::string data = kData;
    const std::string goodSig = fixtures::signSm3(key.get(), data, checker.signId);
    struct Case {
        const char* name;
        Program program;
        std::string signature;
        bool withKey;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"verifies", checker.program, goodSig, true, {}},
        {"does not verify, explain build", Program::SigverifyExplain, goodSig.substr(1), true, {}},
        {"no key", checker.program, goodSig, false, {}},
        {"--help", checker.program, goodSig, true, {"--help"}},
        {"--version", checker.program, goodSig, true, {"--version"}},
    };
    for (const Case& c : cases) {
        Scratch scratch;
        place(scratch, {fixtures::publicKeyPem(key.get()), c.signature, data});
        if (!c.withKey) {
            unlink(keyPath(scratch).c_str());
        }
        RunOptions options;
        options.args = c.args;
        const RunResult piped = harness::run(c.program, scratch.runDir(), options);
        ASSERT_NE(piped.out, "") << c.name;
        for (RunOptions::Stdout to : {RunOptions::Stdout::DevFull, RunOptions::Stdout::Closed}) {
            SCOPED_TRACE(std::string(c.name) + (to == RunOptions::Stdout::Closed ? ", closed" : ", /dev/full"));
            options.stdoutTo = to;
            RunResult r = harness::run(c.program, scratch.runDir(), options);
            EXPECT_EQ(r.err, piped.err + "sigverify: cannot write standard output; what it printed is lost\n");
            EXPECT_EQ(r.status, 3);
        }
    }
}

// A signature file larger than the bound is not read (it could not verify):
// the run ends as for one that does not verify, within an address space far
// smaller than the file.
TEST(Sigverify, SignatureLargerThanTheBoundIsNotRead)
{
    if (!plainBuild()) {
        GTEST_SKIP() << "the sanitizers and valgrind need a large address space";
    }
    const size_t limit = size_t(32) << 20;
    const Checker checker = dataReadingChecker();
    fixtures::Pkey key = fixtures::makeSm2Key();
    const std::string sig = fixtures::signSm3(key.get(), kData, checker.signId);
    const std::string pem = fixtures::publicKeyPem(key.get());
    const size_t bound = TEST_SIGVERIFY_SIGNATURE_MAX;
    RunOptions limited;
    limited.addressSpaceLimit = limit;
    for (size_t size : {bound + 1, 3 * limit}) {
        SCOPED_TRACE(size);
        Scratch scratch;
        std::string padded = sig;
        padded.resize(size, '\0');
        place(scratch, {pem, padded, kData});
        RunResult r = harness::run(checker.program, scratch.runDir(), limited);
        EXPECT_EQ(r.out, idPrefix(pem) + lastLine(pem, false, checker.idBuild));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

// Where the bound lies: the explain build hints at the bytes after the
// signature it read, and has nothing to say of a signature it did not read.
TEST(Sigverify, SignatureOfTheBoundIsReadOneByteMoreIsNot)
{
    if (!fixtures::librarySeries().sm3WithEcKeys) {
        GTEST_SKIP() << "this series stops at the init for an SM2 key in a build without an identifier";
    }
    fixtures::Pkey key = fixtures::makeSm2Key();
    const std::string pem = fixtures::publicKeyPem(key.get());
    const std::string sig = fixtures::signSm3(key.get(), kData);
    const size_t bound = TEST_SIGVERIFY_SIGNATURE_MAX;
    for (size_t size : {bound, bound + 1}) {
        SCOPED_TRACE(size);
        Scratch scratch;
        std::string padded = sig;
        padded.resize(size, '\0');
        place(scratch, {pem, padded, kData});
        RunResult r = harness::run(Program::SigverifyExplain, scratch.runDir());
        EXPECT_EQ(r.out, idPrefix(pem) + "ret = 0 ;\r\n");
        EXPECT_EQ(r.err.empty(), size > bound) << r.err;
        EXPECT_EQ(r.status, 0);
    }
}
