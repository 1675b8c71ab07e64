// eckeygen as a user runs it: the files it leaves, their modes, what it prints.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include "eckeygen/options.h"
#include "fixtures.h"
#include "harness.h"
#include "test_config.h"

using harness::Program;
using harness::RunOptions;
using harness::Scratch;

namespace {

const char kSuccess[] = "ECC key pair generated and saved as private_key.pem and public_key.pem.\n";

// Where a build puts the pair, relative to its working directory: both files
// in it, or each in a directory of its own; or where the arguments put it.
struct Layout {
    const char* name;
    Program program;
    std::string priv;
    std::string pub;
    std::vector<std::string> args = {};
};
const Layout kLayouts[] = {
    {"one directory", Program::Eckeygen, "private_key.pem", "public_key.pem"},
    {"two directories", Program::EckeygenSplit, TEST_ECKEYGEN_SPLIT_PRIVATE_KEY_PATH,
     TEST_ECKEYGEN_SPLIT_PUBLIC_KEY_PATH},
};
// The two directories named on the command line, spelt as the build's are not.
const Layout kOptionsLayout = {"two directories, named by the options", Program::Eckeygen,
                               "./" TEST_ECKEYGEN_SPLIT_PRIVATE_KEY_PATH, "pub//public_key.pem",
                               {"--private=./" TEST_ECKEYGEN_SPLIT_PRIVATE_KEY_PATH, "--public", "pub//public_key.pem"}};

std::string successLine(const Layout& layout)
{
    return "ECC key pair generated and saved as " + layout.priv + " and " + layout.pub + ".\n";
}

// "" for a file in the working directory, else its directory and a slash.
std::string parentOf(const std::string& rel)
{
    size_t slash = rel.rfind('/');
    return slash == std::string::npos ? "" : rel.substr(0, slash + 1);
}

bool twoDirectories(const Layout& layout)
{
    return parentOf(layout.priv) != parentOf(layout.pub);
}

void makeLayoutDirs(const std::string& dir, const Layout& layout)
{
    harness::makeDirs(dir + "/" + parentOf(layout.priv));
    harness::makeDirs(dir + "/" + parentOf(layout.pub));
}

// What the layout's directories hold, as paths relative to the working directory.
std::vector<std::string> listLayout(const std::string& dir, const Layout& layout)
{
    std::vector<std::string> names;
    std::vector<std::string> parents{parentOf(layout.priv)};
    if (twoDirectories(layout)) {
        parents.push_back(parentOf(layout.pub));
    }
    for (const std::string& parent : parents) {
        for (const std::string& name : harness::listDir(dir + "/" + parent)) {
            names.push_back(parent + name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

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
void expectMatchingPair(const std::string& dir, const Layout& layout = kLayouts[0])
{
    fixtures::Pkey pub = readPublic(dir + "/" + layout.pub);
    fixtures::Pkey priv = readPrivate(dir + "/" + layout.priv);
    ASSERT_TRUE(pub);
    ASSERT_TRUE(priv);
    EXPECT_EQ(EVP_PKEY_id(pub.get()), EVP_PKEY_EC);
    EXPECT_EQ(fixtures::curveOf(pub.get()), NID_X9_62_prime256v1);
    EXPECT_EQ(fixtures::curveOf(priv.get()), NID_X9_62_prime256v1);
    EXPECT_TRUE(fixtures::samePublicKey(pub.get(), priv.get()));
    std::string privPem = harness::readFile(dir + "/" + layout.priv);
    EXPECT_EQ(privPem.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u) << privPem;
}


// The layout's directories hold the new pair and nothing else.
void expectOnlyNewPair(const std::string& dir, const Layout& layout)
{
    EXPECT_EQ(listLayout(dir, layout), (std::vector<std::string>{layout.priv, layout.pub}));
    expectMatchingPair(dir, layout);
}

// LD_PRELOAD for the rename, flush and lock injector (tests/failfileops.c).
// A sanitizer build needs its runtime loaded first; empty when it is unknown.
std::string injectorPreload()
{
    const char* suffix = std::getenv("SM2TOOLS_BIN_SUFFIX");
    if (suffix == nullptr || *suffix == '\0') {
        return std::string("LD_PRELOAD=") + TEST_FAILFILEOPS_LIB;
    }
    if (*TEST_LIBASAN == '\0') {
        return "";
    }
    return std::string("LD_PRELOAD=") + TEST_LIBASAN + " " + TEST_FAILFILEOPS_LIB;
}

const char kNoInjector[] = "the compiler did not name its libasan.so, which must be preloaded before the injector";

// The injector's settings for the nth call of a kind to fail with err.
std::vector<std::string> failing(const std::string& variable, const std::string& nth, int err)
{
    return {variable + "=" + nth, variable + "_ERRNO=" + std::to_string(err)};
}

// A file system that cannot exchange names, saying so with err.
std::vector<std::string> noExchange(int err)
{
    return failing("SM2TOOLS_NO_RENAME_EXCHANGE", "1", err);
}

void append(std::vector<std::string>& to, const std::vector<std::string>& more)
{
    to.insert(to.end(), more.begin(), more.end());
}

// What "exactly as it was" means for a file: bytes, mode, owner and inode.
struct FileState {
    std::string content;
    mode_t mode = 0;
    uid_t uid = 0;
    ino_t ino = 0;
};

FileState stateOf(const std::string& path)
{
    FileState s;
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    s.content = harness::readFile(path);
    s.mode = st.st_mode & 07777;
    s.uid = st.st_uid;
    s.ino = st.st_ino;
    return s;
}

void expectSameFile(const FileState& before, const std::string& path)
{
    FileState now = stateOf(path);
    EXPECT_EQ(now.content, before.content) << path;
    EXPECT_EQ(now.mode, before.mode) << path;
    EXPECT_EQ(now.uid, before.uid) << path;
    EXPECT_EQ(now.ino, before.ino) << path;
}

// An earlier pair that is not a key pair at all, so that any change shows;
// as root its owner is another user, to show the owner is kept too.
void placeEarlierPair(const std::string& dir, const Layout& layout = kLayouts[0])
{
    harness::writeFile(dir + "/" + layout.priv, "old private key\n", 0600);
    harness::writeFile(dir + "/" + layout.pub, "old public key\n", 0644);
    if (harness::runningAsRoot()) {
        ASSERT_EQ(chown((dir + "/" + layout.priv).c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown((dir + "/" + layout.pub).c_str(), 65534, 65534), 0);
    }
}

// One line of the injector's call log: pid, call, and for a rename the name
// it moved a file to and that file's inode; for a directory's flush, the
// directory's inode.
struct LoggedCall {
    std::string pid;
    std::string call;  // "rename public_key.pem", "exchange private_key.pem", "fsync dir", "flock", "stdout", ...
    std::string name;
    std::string ino;
};

std::vector<LoggedCall> readCallLog(const std::string& path)
{
    std::vector<LoggedCall> calls;
    std::istringstream in(harness::fileExists(path) ? harness::readFile(path) : "");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        LoggedCall c;
        std::string what;
        std::string detail;
        words >> c.pid >> what >> detail;
        if (what == "rename" || what == "exchange") {
            c.name = detail;
            words >> c.ino;
            c.call = what + " " + detail;
        } else if (what == "fsync" && detail == "dir") {
            words >> c.ino;
            c.call = "fsync dir";
        } else {
            c.call = detail.empty() ? what : what + " " + detail;
        }
        calls.push_back(c);
    }
    return calls;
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
        mode_t dirMode = 0;     // else the directory's mode during the run
    };
    const Case cases[] = {
        {"unwritable directory", true, nullptr,
         "Error: Failed to create private_key.pem: Permission denied.\n"},
        {"directory at public_key.pem", false, "public_key.pem",
         "Error: Failed to replace public_key.pem: Is a directory.\n"},
        {"directory at private_key.pem", false, "private_key.pem",
         "Error: Failed to replace private_key.pem: Is a directory.\n"},
        // Writable but not readable: it can be neither locked nor flushed.
        {"unreadable directory", true, nullptr,
         "Error: Failed to open the directory of private_key.pem: Permission denied.\n", 0333},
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
        if (c.dirMode != 0) {
            ASSERT_EQ(chmod(dir.c_str(), c.dirMode), 0);
        } else if (c.readOnlyDir && !harness::runningAsRoot()) {
            ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
        }

        harness::RunResult r = harness::run(Program::Eckeygen, dir, options);
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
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

// A rename, or the hard link that keeps the earlier file where the file
// system cannot exchange names, fails half-way through the pair: one line,
// exit 1, and the earlier pair exactly as it was (or none, when there was
// none), no stray file. Both ways of keeping the earlier file: an exchange of
// names, and a hard link. vfat and exFAT can do neither: EPERM for the link.
TEST(Eckeygen, FailedRenamePutsEarlierPairBack)
{
    const std::string preload = injectorPreload();
    if (preload.empty()) {
        GTEST_SKIP() << kNoInjector;
    }
    struct Case {
        const char* name;
        bool earlierPair;
        int noExchange;        // the errno an exchange of names fails with; 0: it works
        const char* variable;  // the injector's fault ...
        const char* nth;       // ... at this call of its kind
        int err;               // ... with this errno
        const char* step;      // what the line says failed
        bool privateFile;      // ... for the private key file, else the public one
    };
    const char* rename = "SM2TOOLS_FAIL_RENAME_NTH";
    const char* link = "SM2TOOLS_FAIL_LINK";
    const Case cases[] = {
        {"first rename, earlier pair, exchange", true, 0, rename, "1", EIO, "replace", false},
        {"second rename, earlier pair, exchange", true, 0, rename, "2", EIO, "replace", true},
        {"first rename, earlier pair, hard link", true, EINVAL, rename, "1", EIO, "replace", false},
        {"second rename, earlier pair, hard link", true, EINVAL, rename, "2", EIO, "replace", true},
        {"first rename, no earlier pair", false, 0, rename, "1", EIO, "replace", false},
        {"second rename, no earlier pair", false, 0, rename, "2", EIO, "replace", true},
        {"first hard link refused", true, EINVAL, link, "1", EPERM, "back up", false},
        {"second hard link refused", true, EINVAL, link, "2", EPERM, "back up", true},
    };
    for (const Layout& layout : kLayouts) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(layout.name) + ": " + c.name);
            Scratch scratch;
            const std::string dir = scratch.runDir();
            makeLayoutDirs(dir, layout);
            if (c.earlierPair) {
                placeEarlierPair(dir, layout);
            }
            const std::vector<std::string> before = listLayout(dir, layout);
            FileState priv;
            FileState pub;
            if (c.earlierPair) {
                priv = stateOf(dir + "/" + layout.priv);
                pub = stateOf(dir + "/" + layout.pub);
            }
            RunOptions options;
            options.extraEnv = {preload};
            append(options.extraEnv, failing(c.variable, c.nth, c.err));
            if (c.noExchange != 0) {
                append(options.extraEnv, noExchange(c.noExchange));
            }

            harness::RunResult r = harness::run(layout.program, dir, options);
            EXPECT_EQ(r.out, "");
            const std::string& file = c.privateFile ? layout.priv : layout.pub;
            EXPECT_EQ(r.err,
                      std::string("Error: Failed to ") + c.step + " " + file + ": " + std::strerror(c.err) + ".\n");
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(listLayout(dir, layout), before);
            if (c.earlierPair) {
                expectSameFile(priv, dir + "/" + layout.priv);
                expectSameFile(pub, dir + "/" + layout.pub);
            }
        }
    }
}

// The second rename fails and so does putting the first file back: the line
// says so and where the earlier public key is kept, and it is kept intact.
TEST(Eckeygen, FailedRollbackNamesWhereTheEarlierFileIsKept)
{
    const std::string preload = injectorPreload();
    if (preload.empty()) {
        GTEST_SKIP() << kNoInjector;
    }
    for (const Layout& layout : kLayouts) {
        for (bool exchange : {true, false}) {
            SCOPED_TRACE(std::string(layout.name) + (exchange ? ": exchange" : ": hard link"));
            Scratch scratch;
            const std::string dir = scratch.runDir();
            placeEarlierPair(dir, layout);
            const std::vector<std::string> before = listLayout(dir, layout);
            const FileState priv = stateOf(dir + "/" + layout.priv);
            const FileState pub = stateOf(dir + "/" + layout.pub);
            RunOptions options;
            options.extraEnv = {preload, "SM2TOOLS_FAIL_RENAME_NTH=2,3"};
            if (!exchange) {
                append(options.extraEnv, noExchange(EINVAL));
            }

            harness::RunResult r = harness::run(layout.program, dir, options);
            std::vector<std::string> after = listLayout(dir, layout);
            std::string kept;
            for (const std::string& name : after) {
                if (name.rfind(layout.pub + ".", 0) == 0) {
                    kept = name;
                }
            }
            ASSERT_FALSE(kept.empty()) << "no earlier public key kept aside";
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "Error: Failed to replace " + layout.priv + ": " + std::strerror(EIO) + "; " + layout.pub +
                                 " could not be put back (" + std::strerror(EIO) + "), the earlier one is kept as " +
                                 kept + ".\n");
            EXPECT_EQ(r.status, 1);
            std::vector<std::string> expected = before;
            expected.push_back(kept);
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(after, expected);
            expectSameFile(priv, dir + "/" + layout.priv);
            expectSameFile(pub, dir + "/" + kept);
            EXPECT_TRUE(readPublic(dir + "/" + layout.pub));
        }
    }
}

// A symbolic link at a final name, to a file or to a directory, is replaced
// as a file is: the link goes, and what it points to stays as it was; only a
// directory itself at a final name is refused. Both ways of keeping the
// earlier file. Where the second rename fails, the link is put back.
TEST(Eckeygen, SymbolicLinkAtFinalNameIsReplacedNotFollowed)
{
    const std::string preload = injectorPreload();
    if (preload.empty()) {
        GTEST_SKIP() << kNoInjector;
    }
    struct Case {
        const char* name;
        bool toDirectory;  // else to a file
        bool atPrivate;    // else at the public key's name
        bool secondRenameFails;
    };
    const Case cases[] = {
        {"link to a file at the private key's name", false, true, false},
        {"link to a directory at the private key's name", true, true, false},
        {"link to a file at the public key's name", false, false, false},
        {"link to a directory at the public key's name", true, false, false},
        {"link to a file at the public key's name, second rename fails", false, false, true},
        {"link to a directory at the public key's name, second rename fails", true, false, true},
    };
    for (const Layout& layout : kLayouts) {
        for (const Case& c : cases) {
            for (bool exchange : {true, false}) {
                SCOPED_TRACE(std::string(layout.name) + ": " + c.name + (exchange ? ", exchange" : ", hard link"));
                Scratch scratch;
                const std::string dir = scratch.runDir();
                placeEarlierPair(dir, layout);
                const std::string& linked = c.atPrivate ? layout.priv : layout.pub;
                const std::string& other = c.atPrivate ? layout.pub : layout.priv;
                // The target, outside the directory, holds something of its own.
                const std::string target = scratch.path(c.toDirectory ? "target-dir" : "target-file");
                if (c.toDirectory) {
                    harness::writeFile(target + "/inside", "not a key\n");
                } else {
                    harness::writeFile(target, "not a key\n");
                }
                ASSERT_EQ(unlink((dir + "/" + linked).c_str()), 0);
                ASSERT_EQ(symlink(target.c_str(), (dir + "/" + linked).c_str()), 0);
                struct stat before;
                ASSERT_EQ(lstat((dir + "/" + linked).c_str(), &before), 0);
                const FileState otherBefore = stateOf(dir + "/" + other);
                RunOptions options;
                options.extraEnv = {preload};
                if (!exchange) {
                    append(options.extraEnv, noExchange(EINVAL));
                }
                if (c.secondRenameFails) {
                    options.extraEnv.push_back("SM2TOOLS_FAIL_RENAME_NTH=2");
                }

                harness::RunResult r = harness::run(layout.program, dir, options);
                if (c.secondRenameFails) {
                    EXPECT_EQ(r.out, "");
                    EXPECT_EQ(r.err, "Error: Failed to replace " + layout.priv + ": " + std::strerror(EIO) + ".\n");
                    EXPECT_EQ(r.status, 1);
                    EXPECT_EQ(listLayout(dir, layout), (std::vector<std::string>{layout.priv, layout.pub}));
                    struct stat after;
                    ASSERT_EQ(lstat((dir + "/" + linked).c_str(), &after), 0);
                    EXPECT_TRUE(S_ISLNK(after.st_mode));
                    EXPECT_EQ(after.st_ino, before.st_ino) << "not the same link";
                    expectSameFile(otherBefore, dir + "/" + other);
                } else {
                    EXPECT_EQ(r.out, successLine(layout));
                    EXPECT_EQ(r.err, "");
                    EXPECT_EQ(r.status, 0);
                    struct stat after;
                    ASSERT_EQ(lstat((dir + "/" + linked).c_str(), &after), 0);
                    EXPECT_TRUE(S_ISREG(after.st_mode)) << linked << " is not a file of its own";
                    expectOnlyNewPair(dir, layout);
                    EXPECT_EQ(harness::fileMode(dir + "/" + layout.priv), 0600u);
                }
                if (c.toDirectory) {
                    EXPECT_EQ(harness::listDir(target), (std::vector<std::string>{"inside"}));
                    EXPECT_EQ(harness::readFile(target + "/inside"), "not a key\n");
                } else {
                    EXPECT_EQ(harness::readFile(target), "not a key\n");
                    EXPECT_EQ(harness::fileMode(target), 0644u);
                }
            }
        }
    }
}

// A successful run takes the lock, renames both files, flushes each directory
// and only then prints its line, with no directory left open; with or without
// an earlier pair, exchanged where the file system can (the scratch
// directory's must), else hard-linked, whichever of the three errors says it
// cannot exchange.
TEST(Eckeygen, FlushesDirectoryAfterRenamesBeforeSuccessLine)
{
    const std::string preload = injectorPreload();
    if (preload.empty()) {
        GTEST_SKIP() << kNoInjector;
    }
    struct Case {
        const char* name;
        bool earlierPair;
        int noExchange;  // the errno an exchange of names fails with; 0: it works
    };
    const Case cases[] = {
        {"earlier pair, exchange", true, 0},
        {"earlier pair, hard link", true, EINVAL},
        {"earlier pair, hard link, no exchange in the kernel", true, ENOSYS},
        {"earlier pair, hard link, no exchange in the file system", true, EOPNOTSUPP},
        {"no earlier pair", false, 0},
    };
    for (const Layout& layout : kLayouts) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(layout.name) + ": " + c.name);
            Scratch scratch;
            const std::string dir = scratch.runDir();
            makeLayoutDirs(dir, layout);
            if (c.earlierPair) {
                placeEarlierPair(dir, layout);
            }
            const std::string log = scratch.path("calls.log");
            RunOptions options;
            options.extraEnv = {preload, "SM2TOOLS_CALL_LOG=" + log};
            if (c.noExchange != 0) {
                append(options.extraEnv, noExchange(c.noExchange));
            }

            harness::RunResult r = harness::run(layout.program, dir, options);
            EXPECT_EQ(r.out, successLine(layout));
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 0);
            std::vector<LoggedCall> calls = readCallLog(log);
            std::vector<std::string> order;
            std::vector<std::string> flushed;  // the inodes of the directories flushed
            for (const LoggedCall& call : calls) {
                EXPECT_EQ(call.pid, calls.front().pid) << call.call;
                order.push_back(call.call);
                if (call.call == "fsync dir") {
                    flushed.push_back(call.ino);
                }
            }
            const std::string rename = c.earlierPair && c.noExchange == 0 ? "exchange " : "rename ";
            std::vector<std::string> expected{"fsync file", "fsync file", "flock", rename + "public_key.pem",
                                              rename + "private_key.pem", "fsync dir"};
            if (twoDirectories(layout)) {
                expected.push_back("fsync dir");
            }
            expected.push_back("stdout");
            EXPECT_EQ(order, expected);
            // Each of the layout's directories once.
            std::vector<std::string> directories;
            for (const std::string& file : {layout.priv, layout.pub}) {
                struct stat st;
                ASSERT_EQ(stat((dir + "/" + parentOf(file)).c_str(), &st), 0) << file;
                directories.push_back(std::to_string(st.st_ino));
            }
            if (!twoDirectories(layout)) {
                directories.pop_back();
            }
            std::sort(flushed.begin(), flushed.end());
            std::sort(directories.begin(), directories.end());
            EXPECT_EQ(flushed, directories) << "the inodes of the directories flushed, and of the layout's";
            expectOnlyNewPair(dir, layout);
        }
    }
}

// A directory cannot be flushed: the new pair stays, complete, and the one
// line says so. The file system has no locks: nothing is replaced.
TEST(Eckeygen, FlushOrLockFailureIsOneLine)
{
    const std::string preload = injectorPreload();
    if (preload.empty()) {
        GTEST_SKIP() << kNoInjector;
    }
    struct Case {
        const char* name;
        const char* setting;
        std::string err;
        bool newPair;  // the new pair is in place; else the earlier one is untouched
    };
    for (const Layout& layout : kLayouts) {
        const std::string flushFailed = std::string("Error: Failed to flush the directory of ");
        const std::string flushed = std::string(": ") + std::strerror(EIO) + "; the new key pair is in place.\n";
        std::vector<Case> cases = {
            {"directory flush fails", "SM2TOOLS_FAIL_DIR_FSYNC=1", flushFailed + layout.priv + flushed, true},
            {"no locks", "SM2TOOLS_FAIL_FLOCK=1",
             "Error: Failed to lock the directory of " + layout.priv + ": " + std::strerror(ENOLCK) + ".\n", false},
        };
        if (twoDirectories(layout)) {
            cases.push_back({"the public key's directory flush fails", "SM2TOOLS_FAIL_DIR_FSYNC=2",
                             flushFailed + layout.pub + flushed, true});
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(layout.name) + ": " + c.name);
            Scratch scratch;
            const std::string dir = scratch.runDir();
            placeEarlierPair(dir, layout);
            const FileState priv = stateOf(dir + "/" + layout.priv);
            const FileState pub = stateOf(dir + "/" + layout.pub);
            RunOptions options;
            options.extraEnv = {preload, c.setting};

            harness::RunResult r = harness::run(layout.program, dir, options);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(listLayout(dir, layout), (std::vector<std::string>{layout.priv, layout.pub}));
            if (c.newPair) {
                expectMatchingPair(dir, layout);
                EXPECT_EQ(harness::fileMode(dir + "/" + layout.priv), 0600u);
            } else {
                expectSameFile(priv, dir + "/" + layout.priv);
                expectSameFile(pub, dir + "/" + layout.pub);
            }
        }
    }
}

// A file system with no flush for directories (EINVAL): the pair counts as
// flushed, and the run succeeds.
TEST(Eckeygen, DirectoryWithoutFlushCountsAsFlushed)
{
    const std::string preload = injectorPreload();
    if (preload.empty()) {
        GTEST_SKIP() << kNoInjector;
    }
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        Scratch scratch;
        const std::string dir = scratch.runDir();
        placeEarlierPair(dir, layout);
        RunOptions options;
        options.extraEnv = {preload};
        append(options.extraEnv, failing("SM2TOOLS_FAIL_DIR_FSYNC", "1,2", EINVAL));

        harness::RunResult r = harness::run(layout.program, dir, options);
        EXPECT_EQ(r.out, successLine(layout));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        expectOnlyNewPair(dir, layout);
    }
}

// A temporary key file cannot be flushed to disk or closed (EIO, or ENOSPC
// where the space runs out only then, as on NFS or thin storage): one line for
// that file, exit 1, and the earlier pair exactly as it was, no stray file.
// The public key's file is the second: its failure must not let the pair through.
TEST(Eckeygen, FailedKeyFileFlushLosesNothing)
{
    const std::string preload = injectorPreload();
    if (preload.empty()) {
        GTEST_SKIP() << kNoInjector;
    }
    struct Case {
        const char* name;
        const char* variable;
        const char* nth;  // 1: the private key's file, 2: the public key's
        int err;
        const char* file;
    };
    const Case cases[] = {
        {"private key file's fsync", "SM2TOOLS_FAIL_FILE_FSYNC", "1", EIO, "private_key.pem"},
        {"public key file's fsync", "SM2TOOLS_FAIL_FILE_FSYNC", "2", ENOSPC, "public_key.pem"},
        {"private key file's fclose", "SM2TOOLS_FAIL_FCLOSE", "1", ENOSPC, "private_key.pem"},
        {"public key file's fclose", "SM2TOOLS_FAIL_FCLOSE", "2", EIO, "public_key.pem"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        const std::string dir = scratch.runDir();
        placeEarlierPair(dir);
        const FileState priv = stateOf(dir + "/private_key.pem");
        const FileState pub = stateOf(dir + "/public_key.pem");
        RunOptions options;
        options.extraEnv = {preload};
        append(options.extraEnv, failing(c.variable, c.nth, c.err));

        harness::RunResult r = harness::run(Program::Eckeygen, dir, options);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("Error: Failed to save ") + c.file + ": " + std::strerror(c.err) + ".\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(harness::listDir(dir), (std::vector<std::string>{"private_key.pem", "public_key.pem"}));
        expectSameFile(priv, dir + "/private_key.pem");
        expectSameFile(pub, dir + "/public_key.pem");
    }
}

// The public key's directory is missing, or the user may not write in it:
// one line, exit 1, the earlier private key as it was, the private key's
// temporary file removed and no directory left open.
TEST(Eckeygen, UnusablePublicKeyDirectoryLosesNothing)
{
    const std::string preload = injectorPreload();
    if (preload.empty()) {
        GTEST_SKIP() << kNoInjector;
    }
    const Layout& layout = kLayouts[1];
    ASSERT_TRUE(twoDirectories(layout));
    struct Case {
        const char* name;
        bool present;  // the public key's directory exists, not writable by the user
        std::string err;
    };
    const Case cases[] = {
        {"missing", false,
         "Error: Failed to open the directory of " + layout.pub + ": " + std::strerror(ENOENT) + ".\n"},
        {"unwritable", true, "Error: Failed to create " + layout.pub + ": " + std::strerror(EACCES) + ".\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        const std::string dir = scratch.runDir();
        const std::string privDir = dir + "/" + parentOf(layout.priv);
        const std::string pubDir = dir + "/" + parentOf(layout.pub);
        harness::writeFile(dir + "/" + layout.priv, "old private key\n", 0600);
        const FileState priv = stateOf(dir + "/" + layout.priv);
        if (c.present) {
            harness::makeDirs(pubDir, harness::runningAsRoot() ? 0755 : 0555);
        }
        // The log is written by the user the program runs as.
        harness::makeDirs(scratch.path("log"), 0777);
        const std::string log = scratch.path("log/calls.log");
        RunOptions options;
        options.unprivileged = true;
        options.extraEnv = {preload, "SM2TOOLS_CALL_LOG=" + log};
        if (harness::runningAsRoot()) {
            ASSERT_EQ(chown(privDir.c_str(), 65534, 65534), 0);
        }

        harness::RunResult r = harness::run(layout.program, dir, options);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(harness::listDir(privDir), (std::vector<std::string>{"private_key.pem"}));
        expectSameFile(priv, dir + "/" + layout.priv);
        if (c.present) {
            EXPECT_EQ(harness::listDir(pubDir), (std::vector<std::string>{}));
        }
        for (const LoggedCall& call : readCallLog(log)) {
            EXPECT_NE(call.call, "open dir");
        }
    }
}

// Runs started at once in one directory (or one pair of directories), round
// after round. From the call log, in the order the calls returned: each
// run's calls from taking the lock to its success line come with no other
// run's in between, both of its files are renamed in that stretch, and the
// pair on disk is the files the last of them renamed. So every success line
// was printed while its own pair was in place, and the pair left is one
// run's whole pair.
TEST(Eckeygen, RunsAtOnceLeaveOneRunsPairAndTrueSuccessLines)
{
    const std::string preload = injectorPreload();
    if (preload.empty()) {
        GTEST_SKIP() << kNoInjector;
    }
    const char* wrapper = std::getenv("SM2TOOLS_WRAPPER");
    const bool slow = wrapper != nullptr && *wrapper != '\0';
    const int runs = 8;
    const int rounds = slow ? 3 : 30;
    for (const Layout& layout : kLayouts) {
        Scratch scratch;
        const std::string dir = scratch.runDir();
        makeLayoutDirs(dir, layout);
        for (int round = 0; round < rounds && !HasFailure(); ++round) {
            SCOPED_TRACE(testing::Message() << layout.name << ", round " << round);
            const std::string log = scratch.path("calls-" + std::to_string(round) + ".log");
            RunOptions options;
            options.extraEnv = {preload, "SM2TOOLS_CALL_LOG=" + log};
            for (const harness::RunResult& r : harness::runAtOnce(layout.program, dir, options, runs)) {
                EXPECT_EQ(r.out, successLine(layout));
                EXPECT_EQ(r.err, "");
                EXPECT_EQ(r.status, 0);
            }

            std::string holder;  // the run between its lock and its success line
            std::map<std::string, std::string> renamed;
            std::map<std::string, std::string> lastPair;
            int sections = 0;
            for (const LoggedCall& call : readCallLog(log)) {
                if (call.call == "fsync file") {
                    continue;  // the temporary files, before the lock
                }
                if (call.call == "flock") {
                    ASSERT_EQ(holder, "") << "run " << call.pid << " locked while run " << holder << " held the lock";
                    holder = call.pid;
                    renamed.clear();
                    continue;
                }
                ASSERT_EQ(call.pid, holder) << call.call << " outside its run's locked stretch";
                if (!call.name.empty()) {
                    renamed[call.name] = call.ino;
                }
                if (call.call == "stdout") {
                    ASSERT_EQ(renamed.size(), 2u) << "run " << call.pid << " printed its line without its pair";
                    lastPair = renamed;
                    holder.clear();
                    ++sections;
                }
            }
            EXPECT_EQ(sections, runs);
            EXPECT_EQ(listLayout(dir, layout), (std::vector<std::string>{layout.priv, layout.pub}));
            for (const std::string& file : {layout.priv, layout.pub}) {
                struct stat st;
                ASSERT_EQ(lstat((dir + "/" + file).c_str(), &st), 0);
                // The log names a file by the last part of its path.
                const std::string name = file.substr(parentOf(file).size());
                EXPECT_EQ(std::to_string(st.st_ino), lastPair[name]) << file << " is not the last run's";
            }
            expectMatchingPair(dir, layout);
        }
    }
}

namespace {

bool plainBuild()
{
    const char* suffix = std::getenv("SM2TOOLS_BIN_SUFFIX");
    const char* wrapper = std::getenv("SM2TOOLS_WRAPPER");
    return (suffix == nullptr || *suffix == '\0') && (wrapper == nullptr || *wrapper == '\0');
}

// The allocation shim (tests/failmalloc.c) counting every allocation of any
// size; before it, the injector when the file system is to have no exchange.
std::vector<std::string> allocationShim(int noExchangeErr)
{
    std::vector<std::string> env{std::string("LD_PRELOAD=") + TEST_FAILMALLOC_LIB +
                                     (noExchangeErr != 0 ? std::string(" ") + TEST_FAILFILEOPS_LIB : ""),
                                 "SM2TOOLS_FAIL_MALLOC_SIZE=any"};
    if (noExchangeErr != 0) {
        append(env, noExchange(noExchangeErr));
    }
    return env;
}

// How many allocations a successful run over an earlier pair makes; 0 after
// a failure of the current test.
long countAllocations(const Layout& layout, const std::vector<std::string>& shim)
{
    Scratch scratch;
    const std::string dir = scratch.runDir();
    makeLayoutDirs(dir, layout);
    placeEarlierPair(dir, layout);
    const std::string countFile = scratch.path("count");
    RunOptions options;
    options.extraEnv = shim;
    options.extraEnv.push_back("SM2TOOLS_MALLOC_COUNT=" + countFile);
    options.args = layout.args;
    harness::RunResult r = harness::run(layout.program, dir, options);
    EXPECT_EQ(r.out, successLine(layout));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    if (!harness::fileExists(countFile)) {
        ADD_FAILURE() << "the shim wrote no count";
        return 0;
    }
    return std::strtol(harness::readFile(countFile).c_str(), nullptr, 10);
}

// The lines a run may end with when one allocation fails; the last one only
// where a path is too long for std::string's own buffer (the split layout's),
// as nothing else in saving the pair allocates.
std::vector<std::string> allocationFailureLines(const Layout& layout)
{
    const std::string nomem = std::string(": ") + std::strerror(ENOMEM) + ".\n";
    return {
        "Error: Failed to create ECC key pair.\n",
        "Error: Failed to generate ECC key pair.\n",
        "Error: Failed to create " + layout.priv + nomem,
        "Error: Failed to create " + layout.pub + nomem,
        "Error: Failed to write " + layout.priv + ".\n",
        "Error: Failed to write " + layout.pub + ".\n",
        "Error: Failed to save " + layout.priv + " and " + layout.pub + nomem,
    };
}

// What is wrong with the files at the layout's names as a new pair, "" when
// nothing: P-256, the public key the half of the private one, the private
// key's file in the SEC 1 form and owner-only, and no other file.
std::string newPairProblem(const std::string& dir, const Layout& layout)
{
    std::ostringstream why;
    const std::vector<std::string> names = listLayout(dir, layout);
    if (names != std::vector<std::string>{layout.priv, layout.pub}) {
        why << " files:";
        for (const std::string& name : names) {
            why << " " << name;
        }
    }
    fixtures::Pkey priv;
    fixtures::Pkey pub;
    if (FILE* fp = fopen((dir + "/" + layout.priv).c_str(), "rb")) {
        priv.reset(PEM_read_PrivateKey(fp, nullptr, nullptr, nullptr));
        fclose(fp);
    }
    if (FILE* fp = fopen((dir + "/" + layout.pub).c_str(), "rb")) {
        pub.reset(PEM_read_PUBKEY(fp, nullptr, nullptr, nullptr));
        fclose(fp);
    }
    if (!priv || !pub) {
        why << " unreadable " << (priv ? "public" : "private") << " key";
    } else if (fixtures::curveOf(priv.get()) != NID_X9_62_prime256v1 ||
               fixtures::curveOf(pub.get()) != NID_X9_62_prime256v1 || !fixtures::samePublicKey(priv.get(), pub.get())) {
        why << " not a P-256 pair";
    }
    struct stat st;
    if (lstat((dir + "/" + layout.priv).c_str(), &st) != 0 || (st.st_mode & 07777) != 0600) {
        why << " private key file not mode 0600";
    }
    if (harness::readFile(dir + "/" + layout.priv).rfind("-----BEGIN EC PRIVATE KEY-----\n", 0) != 0) {
        why << " private key not in the SEC 1 form";
    }
    return why.str();
}

// How the file at name in dir differs from what it was, "" when it does not.
std::string changeOf(const FileState& before, const std::string& dir, const std::string& name)
{
    const std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        return " " + name + " gone";
    }
    std::ostringstream why;
    if (harness::readFile(path) != before.content) {
        why << " " << name << " rewritten";
    }
    if ((st.st_mode & 07777) != before.mode || st.st_uid != before.uid || st.st_ino != before.ino) {
        why << " " << name << " not the same file";
    }
    return why.str();
}

// What one run with allocation k failing ended with.
struct SweepRun {
    bool succeeded = false;
    bool hung = false;         // killed after sweepRunSeconds()
    std::string libraryCrash;  // where it crashed inside the library (harness::placeCrash)
    std::string errLine;       // when it failed
    std::string problem;  // what is wrong with the outcome, "" when nothing
};

// A run over an earlier pair with allocation k failing: either a whole new
// pair and the success line, or one line from the allowed ones, exit 1, and
// the earlier pair exactly as it was with nothing beside it.
SweepRun runWithAllocationFailing(const std::string& root, const Layout& layout, const std::vector<std::string>& shim,
                                  const std::vector<std::string>& allowed, long k)
{
    const std::string dir = root + "/" + std::to_string(k);
    makeLayoutDirs(dir, layout);
    placeEarlierPair(dir, layout);
    const FileState priv = stateOf(dir + "/" + layout.priv);
    const FileState pub = stateOf(dir + "/" + layout.pub);
    RunOptions options;
    options.extraEnv = shim;
    options.extraEnv.push_back("SM2TOOLS_FAIL_MALLOC_NTH=" + std::to_string(k));
    options.timeoutSeconds = harness::sweepRunSeconds();
    options.crashDir = dir;
    options.args = layout.args;
    const harness::RunResult r = harness::run(layout.program, dir, options);

    SweepRun run;
    std::ostringstream why;
    if (r.timedOut) {
        // Where the library deadlocks in its own initialisation: before
        // anything is printed or written.
        run.hung = true;
        if (!fixtures::failedAllocationMayHang() || !r.out.empty() || !r.err.empty()) {
            why << " hung, having printed [" << r.out << "] [" << r.err << "]";
        }
        if (listLayout(dir, layout) != std::vector<std::string>{layout.priv, layout.pub}) {
            why << " hung, with other files than the pair";
        }
        why << changeOf(priv, dir, layout.priv) << changeOf(pub, dir, layout.pub);
    } else if (r.signaled) {
        // Only at a site the series' row lists, and with the earlier pair as it was.
        const harness::CrashSite site = harness::placeCrash(harness::programPath(layout.program), r);
        if (harness::listedLibraryCrash(site, fixtures::libraryFaults())) {
            run.libraryCrash = site.where;
        } else {
            why << " crashed (status " << r.status << ") at " << site.where
                << (site.inLibrary ? " (inside the library, but not at a site this series lists)" : "") << ": "
                << r.err;
        }
        if (listLayout(dir, layout) != std::vector<std::string>{layout.priv, layout.pub}) {
            why << " crashed, leaving other files than the pair";
        }
        why << changeOf(priv, dir, layout.priv) << changeOf(pub, dir, layout.pub);
    } else if (r.status == 0 && !r.signaled) {
        run.succeeded = true;
        if (r.out != successLine(layout) || !r.err.empty()) {
            why << " printed [" << r.out << "] [" << r.err << "]";
        }
        why << newPairProblem(dir, layout);
    } else {
        run.errLine = r.err;
        if (r.status != 1 || r.signaled || !r.out.empty()) {
            why << " status " << r.status << ", standard output [" << r.out << "]";
        }
        if (std::find(allowed.begin(), allowed.end(), r.err) == allowed.end()) {
            why << " standard error [" << r.err << "]";
        }
        const std::vector<std::string> names = listLayout(dir, layout);
        if (names != std::vector<std::string>{layout.priv, layout.pub}) {
            why << " files:";
            for (const std::string& name : names) {
                why << " " << name;
            }
        }
        why << changeOf(priv, dir, layout.priv) << changeOf(pub, dir, layout.pub);
    }
    run.problem = why.str();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return run;
}

// How many runs go at once: the processors this test may use, at most 4.
unsigned sweepThreads()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    unsigned n = sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 1;
    return std::max(1u, std::min(n, 4u));
}

// Runs with each of the given allocations failing in turn, over an earlier
// pair; fails the test for each run that ends otherwise. Returns the lines
// the failed runs ended with, by how many ended so.
std::map<std::string, int> sweepAllocations(const Layout& layout, int noExchangeErr, const std::vector<long>& failing)
{
    const std::vector<std::string> shim = allocationShim(noExchangeErr);
    const std::vector<std::string> allowed = allocationFailureLines(layout);
    Scratch scratch;
    std::vector<SweepRun> runs(failing.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < sweepThreads(); ++t) {
        threads.emplace_back([&] {
            for (size_t i = next++; i < failing.size(); i = next++) {
                runs[i] = runWithAllocationFailing(scratch.root(), layout, shim, allowed, failing[i]);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    std::map<std::string, int> lines;
    int problems = 0;
    long hung = 0;
    std::map<std::string, long> crashes;
    for (size_t i = 0; i < failing.size(); ++i) {
        if (runs[i].hung) {
            ++hung;
        } else if (!runs[i].libraryCrash.empty()) {
            ++crashes[runs[i].libraryCrash];
        } else if (!runs[i].succeeded) {
            ++lines[runs[i].errLine];
        }
        if (!runs[i].problem.empty() && ++problems <= 10) {
            ADD_FAILURE() << "allocation " << failing[i] << " failing:" << runs[i].problem;
        }
    }
    EXPECT_EQ(problems, 0) << "runs that ended otherwise, of " << runs.size();
    std::printf("%zu allocations failed in turn, %ld runs hung, %s\n", runs.size(), hung,
                harness::libraryCrashSummary(crashes).c_str());
    return lines;
}

// The last allocations of a run, from before its first temporary file on
// (measured: about 150 in two directories with the hard-link fallback, a
// few more or less by system, so with room to spare).
const long kSavingAllocations = 250;

// Allocations 1, 1 + stride, ... up to the last kSavingAllocations of a run
// of last allocations, and then each of those; with stride 0 those only.
std::vector<long> allocationsToFail(long last, long stride)
{
    std::vector<long> failing;
    const long saving = std::max(1L, last - kSavingAllocations + 1);
    for (long k = 1; stride > 0 && k < saving; k += stride) {
        failing.push_back(k);
    }
    for (long k = saving; k <= last; ++k) {
        failing.push_back(k);
    }
    return failing;
}

}  // namespace

// Every allocation of a run over an earlier pair made to fail in turn: each
// run either saves a whole new pair and says so, or ends with one line and
// exit 1, the earlier pair exactly as it was and no temporary file left; and
// the failures reach every step that can fail. The shim replaces malloc, as
// the sanitizers and valgrind do: the plain build only.
// SM2TOOLS_ALLOCATION_STRIDE=S, for a slow machine or an emulator, takes
// only every Sth allocation before the file handling, and all of that.
TEST(Eckeygen, EveryFailedAllocationLeavesOnePairAndOneLine)
{
    if (!plainBuild()) {
        GTEST_SKIP() << "allocation faults are injected into the plain builds only";
    }
    if (!harness::allocationSweepsOn()) {
        GTEST_SKIP() << "left out: configured with -DSM2TOOLS_SWEEP_TESTS=OFF";
    }
    const char* strideSetting = std::getenv("SM2TOOLS_ALLOCATION_STRIDE");
    const long stride = std::max(1L, strideSetting != nullptr ? std::strtol(strideSetting, nullptr, 10) : 1L);
    const Layout& layout = kLayouts[0];
    const long count = countAllocations(layout, allocationShim(0));
    // Some 850 on 1.1.1, 7,000 on 3.0.
    ASSERT_GT(count, 500) << "the shim counted too few allocations to have seen the run's";
    std::map<std::string, int> lines = sweepAllocations(layout, 0, allocationsToFail(count, stride));
    std::vector<std::string> expected = allocationFailureLines(layout);
    expected.pop_back();  // the split layout's, below
    if (stride > 1) {
        expected.erase(expected.begin(), expected.begin() + 2);  // the key's own, which a stride may step over
    }
    for (const std::string& line : expected) {
        EXPECT_GT(lines[line], 0) << "no failed allocation ended with " << line;
    }
}

// The same for the last allocations of a run, from its first temporary file
// on: in both layouts, with the paths given as options (each line names
// them as given), and where the earlier files are kept by a hard link.
TEST(Eckeygen, FailedAllocationWhileSavingLosesNothing)
{
    if (!plainBuild()) {
        GTEST_SKIP() << "allocation faults are injected into the plain builds only";
    }
    if (injectorPreload().empty()) {
        GTEST_SKIP() << kNoInjector;
    }
    for (const Layout* each : {&kLayouts[0], &kLayouts[1], &kOptionsLayout}) {
        const Layout& layout = *each;
        for (int noExchangeErr : {0, EINVAL}) {
            if (!twoDirectories(layout) && noExchangeErr == 0) {
                continue;  // the whole sweep above
            }
            SCOPED_TRACE(std::string(layout.name) + (noExchangeErr != 0 ? ": hard link" : ": exchange"));
            const long count = countAllocations(layout, allocationShim(noExchangeErr));
            ASSERT_GT(count, kSavingAllocations);
            std::map<std::string, int> lines =
                sweepAllocations(layout, noExchangeErr, allocationsToFail(count, 0));
            const std::string created = "Error: Failed to create " + layout.priv + ": " + std::strerror(ENOMEM) + ".\n";
            if (twoDirectories(layout)) {
                const std::string saved = allocationFailureLines(layout).back();
                EXPECT_GT(lines[saved], 0) << "no failed allocation ended with " << saved;
            }
            if (std::string(TEST_EMULATOR).empty()) {
                EXPECT_GT(lines[created], 0) << "the sweep began after the first temporary file";
            } else if (lines[created] == 0) {
                // Under qemu-user the window does not reliably take in the
                // first temporary file's allocation (seen on loong64: in some
                // runs all three cases did, in others none).
                std::printf("no run of the window ended with: %s", created.c_str());
            }
        }
    }
}

namespace {

// The signals eckeygen takes as a stop, by the names the signal shim takes.
struct StopSignal {
    const char* name;
    int number;
};
const StopSignal kStopSignals[] = {{"INT", SIGINT}, {"TERM", SIGTERM}, {"HUP", SIGHUP}, {"QUIT", SIGQUIT}};

// How a run is started in the signal tests: the layout, whether an earlier
// pair is there, and whether the file system can exchange names; and steps
// the run must have, in this order among its others ("CALL N", the Nth call
// of CALL the shim counted), so that the steps found take in the commit.
struct SignalSetup {
    const char* name;
    const Layout& layout;
    bool earlierPair;
    bool hardLink;  // no exchange: the earlier files are kept by a hard link
    std::vector<std::string> landmarks;
};

// The signal shim (tests/raise-signal.c), and after it the injector where
// the file system is to have no exchange.
std::vector<std::string> signalShim(const SignalSetup& setup)
{
    std::vector<std::string> env{std::string("LD_PRELOAD=") + TEST_RAISE_SIGNAL_LIB +
                                 (setup.hardLink ? std::string(" ") + TEST_FAILFILEOPS_LIB : "")};
    if (setup.hardLink) {
        append(env, noExchange(EINVAL));
    }
    return env;
}

void prepareSignalRun(const std::string& dir, const SignalSetup& setup)
{
    makeLayoutDirs(dir, setup.layout);
    if (setup.earlierPair) {
        placeEarlierPair(dir, setup.layout);
    }
}

// The steps of a run that no signal stops, in order, as the shim lists them.
std::vector<std::string> stepsOfRun(const SignalSetup& setup)
{
    Scratch scratch;
    const std::string dir = scratch.runDir();
    prepareSignalRun(dir, setup);
    const std::string log = scratch.path("steps.log");
    RunOptions options;
    options.extraEnv = signalShim(setup);
    options.extraEnv.push_back("SM2TOOLS_STEP_LOG=" + log);
    harness::RunResult r = harness::run(setup.layout.program, dir, options);
    EXPECT_EQ(r.out, successLine(setup.layout));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> steps;
    std::istringstream in(harness::fileExists(log) ? harness::readFile(log) : "");
    for (std::string line; std::getline(in, line);) {
        steps.push_back(line);
    }
    return steps;
}

// What a run stopped by a signal left at the layout's names.
enum class Left { Earlier, None, New, Other };

struct SignalRun {
    Left left = Left::Other;
    std::string problem;  // what is wrong with how it ended, "" when nothing
};

// Standard error less the line qemu-user adds where a signal that dumps
// core (SIGQUIT) ends the program it runs; the program's own bytes stay.
std::string withoutEmulatorSignalLine(const std::string& err)
{
    const std::string line = "qemu: uncaught target signal ";
    const size_t at = err.find(line);
    if (std::string(TEST_EMULATOR).empty() || at == std::string::npos) {
        return err;
    }
    const size_t end = err.find('\n', at);
    return err.substr(0, at) + (end == std::string::npos ? "" : err.substr(end + 1));
}

// A run with the signal raised at `at` (SIGNAL:CALL:N[:after]): it must end
// by that signal, print nothing but perhaps its success line, and leave
// exactly the earlier pair as it was (or none, when there was none) or a
// whole new pair, with no other file beside it.
SignalRun runWithSignalAt(const std::string& dir, const SignalSetup& setup, const StopSignal& sig,
                          const std::string& at)
{
    const Layout& layout = setup.layout;
    prepareSignalRun(dir, setup);
    FileState priv;
    FileState pub;
    if (setup.earlierPair) {
        priv = stateOf(dir + "/" + layout.priv);
        pub = stateOf(dir + "/" + layout.pub);
    }
    RunOptions options;
    options.extraEnv = signalShim(setup);
    options.extraEnv.push_back("SM2TOOLS_RAISE_AT=" + at);
    const harness::RunResult r = harness::run(layout.program, dir, options);

    SignalRun run;
    std::ostringstream why;
    if (!r.signaled || r.status != 128 + sig.number) {
        why << " ended with status " << r.status << (r.signaled ? " by a signal" : "") << ", not by SIG" << sig.name;
    }
    if (!withoutEmulatorSignalLine(r.err).empty()) {
        why << " standard error [" << r.err << "]";
    }
    const std::vector<std::string> names = listLayout(dir, layout);
    if (names == std::vector<std::string>{layout.priv, layout.pub}) {
        const std::string notNew = newPairProblem(dir, layout);
        const std::string changed =
            setup.earlierPair ? changeOf(priv, dir, layout.priv) + changeOf(pub, dir, layout.pub) : " no earlier pair";
        if (notNew.empty()) {
            run.left = Left::New;
        } else if (changed.empty()) {
            run.left = Left::Earlier;
        } else {
            why << " left neither the earlier pair nor a new one:" << notNew << ";" << changed;
        }
    } else if (names.empty() && !setup.earlierPair) {
        run.left = Left::None;
    } else {
        why << " files:";
        for (const std::string& name : names) {
            why << " " << name;
        }
    }
    if (!r.out.empty() && (r.out != successLine(layout) || run.left != Left::New)) {
        why << " standard output [" << r.out << "]";
    }
    run.problem = why.str();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return run;
}

}  // namespace

// A stop signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT) raised at each step of a
// run, before the call and after it returns, each step found in a run that
// no signal stops: the run ends by that signal, and leaves the earlier pair
// exactly as it was (or none) or a whole new pair, never a temporary file
// and never the new public key beside the earlier private key. Along the
// steps a run leaves the earlier pair up to some step and the new one from
// there on. In both layouts, with no earlier pair, and where the earlier
// files are kept by a hard link. The shim is preloaded into the plain builds
// only.
TEST(Eckeygen, StopSignalAtEachStepLeavesOnePairAndNoTemporaryFile)
{
    if (!plainBuild()) {
        GTEST_SKIP() << "the signal shim is preloaded into the plain builds only";
    }
    const std::vector<SignalSetup> setups = {
        {"one directory, earlier pair", kLayouts[0], true, false,
         {"mkstemp 1", "mkstemp 2", "fsync 1", "fsync 2", "flock 1", "renameat2 1", "renameat2 2", "unlink 1",
          "unlink 2", "fsync 3"}},
        {"one directory, no earlier pair", kLayouts[0], false, false,
         {"mkstemp 1", "mkstemp 2", "flock 1", "rename 1", "rename 2", "fsync 3"}},
        {"one directory, earlier pair, hard link", kLayouts[0], true, true,
         {"mkstemp 1", "mkstemp 2", "flock 1", "renameat2 1", "mkstemp 3", "link 1", "rename 1", "renameat2 2",
          "mkstemp 4", "link 2", "rename 2", "unlink 3", "unlink 4", "fsync 3"}},
        {"two directories, earlier pair", kLayouts[1], true, false,
         {"open 1", "open 2", "mkstemp 1", "mkstemp 2", "flock 1", "renameat2 1", "renameat2 2", "fsync 3",
          "fsync 4"}},
    };
    for (const SignalSetup& setup : setups) {
        SCOPED_TRACE(setup.name);
        const std::vector<std::string> steps = stepsOfRun(setup);
        std::string listed;
        for (const std::string& step : steps) {
            listed += " [" + step + "]";
        }
        auto from = steps.begin();
        for (const std::string& landmark : setup.landmarks) {
            from = std::find(from, steps.end(), landmark);
            ASSERT_TRUE(from != steps.end()) << "no step " << landmark << " in this order among the run's:" << listed;
        }
        // Each signal at each point, in the order of the steps.
        struct Point {
            const StopSignal* sig;
            std::string at;
        };
        std::vector<Point> points;
        for (const StopSignal& sig : kStopSignals) {
            for (const std::string& step : steps) {
                const std::string call = step.substr(0, step.find(' ')) + ":" + step.substr(step.find(' ') + 1);
                points.push_back({&sig, std::string(sig.name) + ":" + call});
                points.push_back({&sig, std::string(sig.name) + ":" + call + ":after"});
            }
        }
        Scratch scratch;
        std::vector<SignalRun> runs(points.size());
        std::atomic<size_t> next{0};
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < sweepThreads(); ++t) {
            threads.emplace_back([&] {
                for (size_t i = next++; i < points.size(); i = next++) {
                    runs[i] = runWithSignalAt(scratch.path(std::to_string(i)), setup, *points[i].sig, points[i].at);
                }
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
        int problems = 0;
        std::map<Left, int> left;
        const StopSignal* sig = nullptr;
        bool newSeen = false;
        for (size_t i = 0; i < points.size(); ++i) {
            if (points[i].sig != sig) {
                sig = points[i].sig;
                newSeen = false;
            }
            std::string problem = runs[i].problem;
            if (newSeen && runs[i].left != Left::New && runs[i].left != Left::Other) {
                problem += " left the earlier pair (or none) after a run stopped at an earlier step left a new one";
            }
            newSeen = newSeen || runs[i].left == Left::New;
            ++left[runs[i].left];
            if (!problem.empty() && ++problems <= 10) {
                ADD_FAILURE() << points[i].at << ":" << problem;
            }
        }
        EXPECT_EQ(problems, 0) << "runs that ended otherwise, of " << runs.size();
        EXPECT_GT(left[setup.earlierPair ? Left::Earlier : Left::None], 0) << "no run left the pair it started with";
        EXPECT_GT(left[Left::New], 0) << "no run left a new pair";
        std::printf("%s: %zu steps, %zu runs: %d left the earlier pair, %d none, %d a new one\n", setup.name,
                    steps.size(), runs.size(), left[Left::Earlier], left[Left::None], left[Left::New]);
    }
}

// A stop signal ignored from the start, as under nohup, stays ignored: raised
// while the temporary files are there or between the renames, the run goes
// on and saves its pair as if nothing had come.
TEST(Eckeygen, IgnoredStopSignalIsLeftIgnored)
{
    if (!plainBuild()) {
        GTEST_SKIP() << "the signal shim is preloaded into the plain builds only";
    }
    const SignalSetup setup{"one directory, earlier pair", kLayouts[0], true, false, {}};
    for (const StopSignal& sig : kStopSignals) {
        for (const char* at : {"mkstemp:2:after", "renameat2:1:after"}) {
            SCOPED_TRACE(std::string(sig.name) + " at " + at);
            Scratch scratch;
            const std::string dir = scratch.runDir();
            prepareSignalRun(dir, setup);
            RunOptions options;
            options.extraEnv = signalShim(setup);
            append(options.extraEnv, {"SM2TOOLS_RAISE_AT=" + std::string(sig.name) + ":" + at, "SM2TOOLS_RAISE_IGNORED=1"});

            harness::RunResult r = harness::run(setup.layout.program, dir, options);
            EXPECT_EQ(r.out, kSuccess);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 0);
            EXPECT_FALSE(r.signaled);
            expectOnlyNewPair(dir, setup.layout);
        }
    }
}

namespace {

// Everything under dir, as paths relative to it, each with its kind, mode
// and inode: a file made, removed or replaced shows.
std::vector<std::string> listTree(const std::string& dir)
{
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        struct stat st;
        EXPECT_EQ(lstat(entry.path().c_str(), &st), 0) << entry.path();
        std::ostringstream line;
        line << entry.path().lexically_relative(dir).string() << " " << std::oct << st.st_mode << std::dec << " "
             << st.st_ino;
        entries.push_back(line.str());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Under a wrapper such as valgrind, some ten times slower, the tables of
// runs below take fewer of their rows where the others take no other path.
bool wrapped()
{
    const char* wrapper = std::getenv("SM2TOOLS_WRAPPER");
    return wrapper != nullptr && *wrapper != '\0';
}

// The line of a usage error, as the program prints it.
std::string usageLine(const std::string& what)
{
    return "eckeygen: " + what + " (see eckeygen --help)\n";
}

// The line for both keys named to one file, each path as it is given.
std::string sameFileLine(const std::string& priv, const std::string& pub)
{
    return usageLine("the private key \"" + priv + "\" and the public key \"" + pub + "\" name one file");
}

}  // namespace

// No command line but one it takes makes a key: --help and --version
// answer, anything else is one line on standard error and exit 2; the
// earlier pair stays byte for byte (its bytes, mode, owner and inode), no
// other file appears, and a directory without a pair gets none.
TEST(EckeygenArguments, HelpVersionAndUsageErrorsLeaveThePair)
{
    const std::string version = "eckeygen (sm2tools) " TEST_PROJECT_VERSION "\nbuilt with:   " OPENSSL_VERSION_TEXT
                                "\nrunning with: " +
                                std::string(OpenSSL_version(OPENSSL_VERSION)) + "\n";
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        // Wrapped, the other layout and the empty directory take no other
        // path; a layout run with options has its command line already.
        if ((wrapped() && &layout != &kLayouts[0]) || !harness::ownBuild(layout.program)) {
            continue;
        }
        Scratch withPair;
        Scratch empty;
        const std::string dir = withPair.runDir();
        for (const std::string& runDir : {dir, empty.runDir()}) {
            makeLayoutDirs(runDir, layout);
            // A directory to name key files in, and another name for it.
            harness::makeDirs(runDir + "/sub");
            ASSERT_EQ(symlink("sub", (runDir + "/link").c_str()), 0);
        }
        placeEarlierPair(dir, layout);
        const FileState priv = stateOf(dir + "/" + layout.priv);
        const FileState pub = stateOf(dir + "/" + layout.pub);
        const std::vector<std::string> listed = listTree(dir);
        const std::vector<std::string> listedEmpty = listTree(empty.runDir());
        struct Case {
            std::vector<std::string> args;
            std::string out;
            std::string err;
            int status;
            bool help = false;  // out is the help its manual page and table of options say
        };
        const std::vector<Case> cases = {
            {{"--help"}, "", "", 0, true},
            {{"--version"}, version, "", 0},
            // Options it does not have; no abbreviation, no short form.
            {{"-h"}, "", usageLine("unknown option \"-h\""), 2},
            {{"--helpx"}, "", usageLine("unknown option \"--helpx\""), 2},
            {{"--HELP"}, "", usageLine("unknown option \"--HELP\""), 2},
            {{"--help=all"}, "", usageLine("unknown option \"--help=all\""), 2},
            {{"--priv=a.pem"}, "", usageLine("unknown option \"--priv=a.pem\""), 2},
            {{"--private=a.pem", "-p", "b.pem"}, "", usageLine("unknown option \"-p\""), 2},
            // A value missing, empty, given twice, or standard input.
            {{"--private"}, "", usageLine("option --private needs a value"), 2},
            {{"--public=a.pem", "--private"}, "", usageLine("option --private needs a value"), 2},
            {{"--public"}, "", usageLine("option --public needs a value"), 2},
            {{"--private="}, "", usageLine("option --private needs a file name, not an empty one"), 2},
            {{"--public", ""}, "", usageLine("option --public needs a file name, not an empty one"), 2},
            {{"--private=a.pem", "--private=b.pem"}, "", usageLine("option --private is given twice"), 2},
            {{"--public", "a.pem", "--public=a.pem"}, "", usageLine("option --public is given twice"), 2},
            {{"--private=-"}, "", usageLine("option --private takes a file name, not \"-\""), 2},
            {{"--public", "-"}, "", usageLine("option --public takes a file name, not \"-\""), 2},
            // Operands: it takes none, "-" and "" included, nor after "--".
            {{"-"}, "", usageLine("unexpected argument \"-\": it takes options only"), 2},
            {{""}, "", usageLine("unexpected argument \"\": it takes options only"), 2},
            {{"help"}, "", usageLine("unexpected argument \"help\": it takes options only"), 2},
            {{layout.priv}, "", usageLine("unexpected argument \"" + layout.priv + "\": it takes options only"), 2},
            {{"--", "--private=a.pem"}, "", usageLine("unexpected argument \"--private=a.pem\": it takes options only"),
             2},
            {{"two\nlines\x7f"}, "", usageLine("unexpected argument \"two\\x0Alines\\x7F\": it takes options only"), 2},
            // --help and --version alone.
            {{"--help", "--version"}, "", usageLine("--help is answered alone, not with \"--version\""), 2},
            {{"--version", "--private=a.pem"}, "", usageLine("--version is answered alone, not with \"--private=a.pem\""),
             2},
            {{"--public=a.pem", "--help"}, "", usageLine("--help is answered alone, not with \"--public=a.pem\""), 2},
            // One file for both keys: the same text, the same name in the
            // same directory however it is spelt, the build's own path too.
            {{"--private=a.pem", "--public=a.pem"}, "", sameFileLine("a.pem", "a.pem"), 2},
            {{"--private=a.pem", "--public=./a.pem"}, "", sameFileLine("a.pem", "./a.pem"), 2},
            {{"--private=sub/../a.pem", "--public=a.pem"}, "", sameFileLine("sub/../a.pem", "a.pem"), 2},
            {{"--private", "sub/k.pem", "--public", "link//k.pem"}, "", sameFileLine("sub/k.pem", "link//k.pem"), 2},
            {{"--public=" + layout.priv}, "", sameFileLine(layout.priv, layout.priv), 2},
            {{"--private=./" + layout.pub}, "", sameFileLine("./" + layout.pub, layout.pub), 2},
        };
        for (const Case& c : cases) {
            std::string traced;
            for (const std::string& arg : c.args) {
                traced += " [" + arg + "]";
            }
            SCOPED_TRACE(traced);
            RunOptions options;
            options.args = c.args;
            for (const std::string& runDir : {dir, empty.runDir()}) {
                if (wrapped() && runDir != dir) {
                    continue;
                }
                harness::RunResult r = harness::run(layout.program, runDir, options);
                if (c.help) {
                    // The paths of the page's FILES; the private key's mode after its path.
                    const std::vector<harness::DefaultsLine> writes = {{"private key", " (mode 0600)", {}},
                                                                       {"public key", "", {}}};
                    harness::expectDocumentedHelp(
                        r.out, harness::readManPage(harness::manPagePath(layout.program, "eckeygen")),
                        harness::optionTerms(eckeygen::kOperand, eckeygen::kOptions),
                        "This build writes, unless told otherwise:", writes, false);
                } else {
                    EXPECT_EQ(r.out, c.out);
                }
                EXPECT_EQ(r.err, c.err);
                EXPECT_EQ(r.status, c.status);
            }
            expectSameFile(priv, dir + "/" + layout.priv);
            expectSameFile(pub, dir + "/" + layout.pub);
            EXPECT_EQ(listTree(dir), listed);
            EXPECT_EQ(listTree(empty.runDir()), listedEmpty);
        }
    }
}

namespace {

// A run with --private and --public and the build configured with those
// paths: the other build to compare with, the program that runs with the
// options, and the paths they give, spelt as they may be.
struct OptionsCase {
    const char* name;
    const Layout& configured;
    Program optioned;
    std::vector<std::string> args;
    std::string priv;  // as given, naming configured.priv's file
    std::string pub;
};

// How the directory is before the run.
enum class Before { Nothing, EarlierPair, NoPrivateDirectory, PublicIsDirectory, PublicIsLinkToPrivate };

struct BeforeCase {
    const char* name;
    Before before;
};

void prepare(const std::string& dir, const Layout& layout, Before before)
{
    harness::makeDirs(dir);
    if (before != Before::NoPrivateDirectory) {
        makeLayoutDirs(dir, layout);
    } else {
        harness::makeDirs(dir + "/" + parentOf(layout.pub));
        ASSERT_TRUE(twoDirectories(layout));
    }
    if (before == Before::EarlierPair || before == Before::PublicIsDirectory) {
        placeEarlierPair(dir, layout);
        // A private key file readable by everyone does not stay so.
        ASSERT_EQ(chmod((dir + "/" + layout.priv).c_str(), 0644), 0);
    }
    if (before == Before::PublicIsDirectory) {
        ASSERT_EQ(unlink((dir + "/" + layout.pub).c_str()), 0);
        harness::makeDirs(dir + "/" + layout.pub);
    }
    if (before == Before::PublicIsLinkToPrivate) {
        harness::writeFile(dir + "/" + layout.priv, "old private key\n", 0600);
        std::string target = layout.priv;
        for (size_t slash = layout.pub.find('/'); slash != std::string::npos; slash = layout.pub.find('/', slash + 1)) {
            target = "../" + target;
        }
        ASSERT_EQ(symlink(target.c_str(), (dir + "/" + layout.pub).c_str()), 0);
    }
}

// text with each of the configured paths replaced by the one given.
std::string withGivenPaths(const std::string& text, const OptionsCase& c)
{
    const std::string& from1 = c.configured.priv;
    const std::string& from2 = c.configured.pub;
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        size_t p1 = text.find(from1, at);
        size_t p2 = text.find(from2, at);
        size_t p = std::min(p1, p2);
        if (p == std::string::npos) {
            break;
        }
        bool first = p1 == p && (p2 != p || from1.size() >= from2.size());
        out += text.substr(at, p - at) + (first ? c.priv : c.pub);
        at = p + (first ? from1 : from2).size();
    }
    return out + text.substr(std::min(at, text.size()));
}

// The tree under dir without its inodes, which differ between any two runs.
std::vector<std::string> shapeOfTree(const std::string& dir)
{
    std::vector<std::string> entries = listTree(dir);
    for (std::string& e : entries) {
        e = e.substr(0, e.rfind(' '));
    }
    return entries;
}

}  // namespace

// --private and --public write what a build configured with those paths
// writes, and what is not given is the build's own: the same lines but for
// the paths, which are named as given, the same exit status, the same files
// with the same modes, an earlier pair replaced as a whole, and on a failure
// the earlier pair as it was.
TEST(EckeygenOptions, WriteWhatABuildWithThosePathsWrites)
{
    const Layout& one = kLayouts[0];
    const Layout& split = kLayouts[1];
    const std::vector<OptionsCase> cases = {
        {"both paths, as configured", split, Program::Eckeygen,
         {"--private=" + split.priv, "--public=" + split.pub}, split.priv, split.pub},
        {"both paths, spelt otherwise, as separate arguments", split, Program::Eckeygen,
         {"--public", "./" + split.pub, "--private", parentOf(split.priv) + "/" + one.priv},
         parentOf(split.priv) + "/" + one.priv, "./" + split.pub},
        {"the public key's path, the build's private one", one, Program::Eckeygen,
         {"--public=./" + one.pub}, one.priv, "./" + one.pub},
        {"no option", one, Program::Eckeygen, {"--"}, one.priv, one.pub},
    };
    const std::vector<BeforeCase> befores = {
        {"no earlier pair", Before::Nothing},
        {"an earlier pair", Before::EarlierPair},
        {"no directory for the private key", Before::NoPrivateDirectory},
        {"a directory at the public key's name", Before::PublicIsDirectory},
        {"the public key's name a link to the private key", Before::PublicIsLinkToPrivate},
    };
    for (const OptionsCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const BeforeCase& b : befores) {
            if (b.before == Before::NoPrivateDirectory && !twoDirectories(c.configured)) {
                continue;
            }
            // Wrapped, one success and one failure for each command line.
            if (wrapped() && b.before != Before::EarlierPair && b.before != Before::PublicIsDirectory) {
                continue;
            }
            SCOPED_TRACE(b.name);
            Scratch configured;
            Scratch optioned;
            prepare(configured.runDir(), c.configured, b.before);
            prepare(optioned.runDir(), c.configured, b.before);
            const std::vector<std::string> before = listTree(optioned.runDir());
            harness::RunResult want = harness::run(c.configured.program, configured.runDir());
            RunOptions options;
            options.args = c.args;
            harness::RunResult got = harness::run(c.optioned, optioned.runDir(), options);
            EXPECT_EQ(got.out, withGivenPaths(want.out, c));
            EXPECT_EQ(got.err, withGivenPaths(want.err, c));
            EXPECT_EQ(got.status, want.status);
            EXPECT_EQ(shapeOfTree(optioned.runDir()), shapeOfTree(configured.runDir()));
            if (b.before == Before::Nothing || b.before == Before::EarlierPair ||
                b.before == Before::PublicIsLinkToPrivate) {
                EXPECT_EQ(got.out, "ECC key pair generated and saved as " + c.priv + " and " + c.pub + ".\n");
                EXPECT_EQ(got.status, 0);
                expectOnlyNewPair(optioned.runDir(), c.configured);
            } else {
                EXPECT_EQ(got.status, 1);
                EXPECT_EQ(listTree(optioned.runDir()), before);
            }
        }
    }
}

// Standard output that takes nothing (/dev/full) or is closed: the pair is
// saved, and the one line on standard error says so in place of the success
// line; exit 3. --help and --version lost likewise end with 3.
TEST(EckeygenArguments, LostOutputEndsWithThree)
{
    for (RunOptions::Stdout to : {RunOptions::Stdout::DevFull, RunOptions::Stdout::Closed}) {
        SCOPED_TRACE(to == RunOptions::Stdout::Closed ? "closed" : "/dev/full");
        const std::string reason = harness::outputLostReason(to);
        for (const Layout& layout : kLayouts) {
            SCOPED_TRACE(layout.name);
            Scratch scratch;
            makeLayoutDirs(scratch.runDir(), layout);
            RunOptions options;
            options.stdoutTo = to;
            harness::RunResult r = harness::run(layout.program, scratch.runDir(), options);
            EXPECT_EQ(r.err, "Error: Failed to print the success line to standard output: " + reason +
                                 "; the new key pair is in place.\n");
            EXPECT_EQ(r.status, 3);
            expectOnlyNewPair(scratch.runDir(), layout);
        }
        for (const char* arg : {"help", "version"}) {
            Scratch scratch;
            RunOptions options;
            options.stdoutTo = to;
            options.args = {std::string("--") + arg};
            harness::RunResult r = harness::run(Program::Eckeygen, scratch.runDir(), options);
            EXPECT_EQ(r.err,
                      std::string("Error: Failed to print the ") + arg + " to standard output: " + reason + ".\n");
            EXPECT_EQ(r.status, 3);
            EXPECT_EQ(harness::listDir(scratch.runDir()), std::vector<std::string>{});
        }
    }
}
