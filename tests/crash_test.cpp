// Where the allocation sweeps place a crash: inside the library, which they
// allow, or anywhere else, which fails them. The probe crashes on purpose in
// each place, linked with the shared libcrypto and with the static one.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "test_config.h"

namespace {

struct CrashCase {
    const char* mode;
    bool inLibrary;
    const char* where;  // what CrashSite::where starts with; "" for any
};

const CrashCase kCrashCases[] = {
    {"own", false, "crashInOwnCode in "},
    {"own-libc", false, "crashInLibcCall in "},
    {"library", true, "BN_num_bits "},
    {"library-abort", true, "OPENSSL_die "},
    {"heap", false, "the C library found the heap corrupted"},
};

}  // namespace

TEST(CrashSite, TellsTheLibraryFromTheProgram)
{
    if (!harness::allocationFaultsPossible()) {
        GTEST_SKIP() << "the failmalloc module is preloaded into the plain builds only";
    }
    std::vector<std::string> probes{TEST_CRASH_PROBE};
    if (*TEST_CRASH_PROBE_STATIC != '\0') {
        probes.emplace_back(TEST_CRASH_PROBE_STATIC);
    }
    harness::Scratch scratch;
    for (const std::string& probe : probes) {
        for (const CrashCase& c : kCrashCases) {
            SCOPED_TRACE(probe + " " + c.mode);
            harness::RunOptions options;
            options.extraEnv = {std::string("LD_PRELOAD=") + TEST_FAILMALLOC_LIB, std::string("CRASH_PROBE=") + c.mode};
            options.crashDir = scratch.root();
            const harness::RunResult r = harness::runPath(probe, scratch.runDir(), options);
            ASSERT_TRUE(r.signaled) << r.status << " " << r.err;
            const harness::CrashSite site = harness::placeCrash(probe, r);
            if (site.where == "a crash report cut short" && *TEST_EMULATOR != '\0') {
                // Seen under qemu-user on loong64: the unwinder faults walking
                // out of the signal frame, so the report ends after the
                // interrupted instruction. A sweep there fails every crash
                // (it cannot be placed); the sweeps are off in a cross build.
                GTEST_SKIP() << "under this emulator the crash handler cannot walk the stack: " << r.crashReport;
            }
            EXPECT_EQ(site.inLibrary, c.inLibrary) << site.where << "\n" << r.crashReport;
            EXPECT_EQ(site.where.compare(0, std::string(c.where).size(), c.where), 0) << site.where;
            EXPECT_EQ(harness::listDir(scratch.root()), std::vector<std::string>{"run"}) << "a report left behind";
        }
    }
    // A run that left no report cannot be placed.
    harness::RunResult unreported;
    unreported.signaled = true;
    unreported.status = 128 + 11;
    EXPECT_FALSE(harness::placeCrash(TEST_CRASH_PROBE, unreported).inLibrary);
}
