// eckeygen as a user runs it: the files it leaves, their modes, what it prints.

#include <string>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "harness.h"

using harness::Program;
using harness::RunOptions;
using harness::Scratch;

namespace {

const char kSuccess[] = "ECC key pair generated and saved as private_key.pem and public_key.pem.\n";

fixtures::Pkey readPublic(const std::string& path)
{
    FILE* fp = fopen(path.c_str(), "rb");
    EXPECT_NE(fp, nullptr) << path;
    if (fp == nullptr) {
        return nullptr;
    }
    fixtures::Pkey key(PEM_read_PUBKEY(fp, nullptr, nullptr, nullptr));
    fclose(fp);
    return key;
}

fixtures::Pkey readPrivate(const std::string& path)
{
    FILE* fp = fopen(path.c_str(), "rb");
    EXPECT_NE(fp, nullptr) << path;
    if (fp == nullptr) {
        return nullptr;
    }
    fixtures::Pkey key(PEM_read_PrivateKey(fp, nullptr, nullptr, nullptr));
    fclose(fp);
    return key;
}

// Checks a key pair on disk: P-256, the public file the half of the private one.
void expectMatchingPair(const std::string& dir)
{
    fixtures::Pkey pub = readPublic(dir + "/public_key.pem");
    fixtures::Pkey priv = readPrivate(dir + "/private_key.pem");
    ASSERT_TRUE(pub);
    ASSERT_TRUE(priv);
    EXPECT_EQ(EVP_PKEY_id(pub.get()), EVP_PKEY_EC);
    EXPECT_EQ(fixtures::curveOf(pub.get()), NID_X9_62_prime256v1);
    EXPECT_EQ(fixtures::curveOf(priv.get()), NID_X9_62_prime256v1);
    EXPECT_TRUE(fixtures::samePublicKey(pub.get(), priv.get()));
    std::string privPem = harness::readFile(dir + "/private_key.pem");
    EXPECT_EQ(privPem.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u) << privPem;
}

}  // namespace

TEST(Eckeygen, MakesMatchingPairWithPrivateFileOwnerOnly)
{
    for (mode_t mask : {mode_t(022), mode_t(0), mode_t(077)}) {
        SCOPED_TRACE(testing::Message() << "umask " << std::oct << mask);
        Scratch scratch;
        RunOptions options;
        options.umask = mask;
        harness::RunResult r = harness::run(Program::Eckeygen, scratch.runDir(), options);
        EXPECT_EQ(r.out, kSuccess);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(harness::listDir(scratch.runDir()),
                  (std::vector<std::string>{"private_key.pem", "public_key.pem"}));
        EXPECT_EQ(harness::fileMode(scratch.runDir() + "/private_key.pem"), 0600u);
        EXPECT_EQ(harness::fileMode(scratch.runDir() + "/public_key.pem"), 0666u & ~mask);
        expectMatchingPair(scratch.runDir());
    }
}

TEST(Eckeygen, SecondRunReplacesPairAndTightensOldPrivateMode)
{
    Scratch scratch;
    std::string dir = scratch.runDir();
    ASSERT_EQ(harness::run(Program::Eckeygen, dir).status, 0);
    std::string firstPriv = harness::readFile(dir + "/private_key.pem");
    std::string firstPub = harness::readFile(dir + "/public_key.pem");
    // A private key file left readable by everyone must not stay so.
    ASSERT_EQ(chmod((dir + "/private_key.pem").c_str(), 0666), 0);

    harness::RunResult r = harness::run(Program::Eckeygen, dir);
    EXPECT_EQ(r.out, kSuccess);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(harness::readFile(dir + "/private_key.pem"), firstPriv);
    EXPECT_NE(harness::readFile(dir + "/public_key.pem"), firstPub);
    EXPECT_EQ(harness::fileMode(dir + "/private_key.pem"), 0600u);
    EXPECT_EQ(harness::listDir(dir), (std::vector<std::string>{"private_key.pem", "public_key.pem"}));
    expectMatchingPair(dir);
}

// Each way the pair cannot be saved: one error line, exit 1, the earlier pair
// byte for byte as it was and no stray file.
TEST(Eckeygen, FailedSaveLosesNothing)
{
    struct Case {
        const char* name;
        bool readOnlyDir;       // the directory is not writable by the user
        const char* dirAtName;  // a directory stands where this file goes
        const char* expectedErr;
    };
    const Case cases[] = {
        {"unwritable directory", true, nullptr,
         "Error: Failed to create private_key.pem: Permission denied.\n"},
        {"directory at public_key.pem", false, "public_key.pem",
         "Error: Failed to replace public_key.pem: Is a directory.\n"},
        {"directory at private_key.pem", false, "private_key.pem",
         "Error: Failed to replace private_key.pem: Is a directory.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        std::string dir = scratch.runDir();
        const std::string dirAt = c.dirAtName != nullptr ? c.dirAtName : "";
        const std::string oldPriv = "old private key\n";
        const std::string oldPub = "old public key\n";
        if (dirAt != "private_key.pem") {
            harness::writeFile(dir + "/private_key.pem", oldPriv, 0600);
        }
        if (dirAt != "public_key.pem") {
            harness::writeFile(dir + "/public_key.pem", oldPub, 0644);
        }
        if (!dirAt.empty()) {
            harness::makeDirs(dir + "/" + dirAt);
        }
        std::vector<std::string> before = harness::listDir(dir);
        RunOptions options;
        options.unprivileged = c.readOnlyDir;
        if (c.readOnlyDir && !harness::runningAsRoot()) {
            ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
        }

        harness::RunResult r = harness::run(Program::Eckeygen, dir, options);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.expectedErr);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(harness::listDir(dir), before);
        if (dirAt != "private_key.pem") {
            EXPECT_EQ(harness::readFile(dir + "/private_key.pem"), oldPriv);
            EXPECT_EQ(harness::fileMode(dir + "/private_key.pem"), 0600u);
        }
        if (dirAt != "public_key.pem") {
            EXPECT_EQ(harness::readFile(dir + "/public_key.pem"), oldPub);
        }
    }
}
