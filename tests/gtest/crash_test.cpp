// Where the allocation sweeps place a crash: inside the library, which they
// allow at the sites a series lists, or anywhere else, which fails them. The
// probe crashes on purpose in each place, linked with the shared libcrypto
// and with the static one. And that a sweep fails every allocation of the
// run, the first and the last included, and checks each run.
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "test_config.h"

namespace {

struct CrashCase {
    const char* mode;
    bool inLibrary;
    const char* function;  // CrashSite::function
    const char* caller;    // CrashSite::caller
    const char* where;     // what CrashSite::where starts with
    bool sharedOnly;       // the static probe has no libssl
};

const CrashCase kCrashCases[] = {
    {"own", false, "crashInOwnCode", "main", "crashInOwnCode in ", false},
    {"own-libc", false, "crashInLibcCall", "main", "crashInLibcCall in ", false},
    {"library", true, "BN_num_bits", "crashInLibrary", "BN_num_bits ", false},
    {"library-abort", true, "OPENSSL_die", "abortInLibrary", "OPENSSL_die ", false},
    {"ssl", true, "SSL_CTX_get_options", "crashInSsl", "SSL_CTX_get_options in libssl", true},
    {"heap", false, "", "", "the C library found the heap corrupted", false},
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
            if (c.sharedOnly && probe != TEST_CRASH_PROBE) {
                continue;
            }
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
            EXPECT_EQ(site.function, c.function) << site.where;
            EXPECT_EQ(site.caller, c.caller) << site.where;
            if (*c.function != '\0') {
                // The caller is named with its object: the probe itself.
                const std::string object = probe.substr(probe.rfind('/') + 1);
                const std::string calledFrom = std::string(", called from ") + c.caller + " in " + object;
                EXPECT_NE(site.where.find(calledFrom), std::string::npos) << site.where;
            }
            EXPECT_EQ(harness::listDir(scratch.root()), std::vector<std::string>{"run"}) << "a report left behind";
        }
    }
    // A run that left no report cannot be placed.
    harness::RunResult unreported;
    unreported.signaled = true;
    unreported.status = 128 + 11;
    EXPECT_FALSE(harness::placeCrash(TEST_CRASH_PROBE, unreported).inLibrary);
}

namespace {

std::vector<std::string> probeEnv(const char* mode)
{
    return {std::string("CRASH_PROBE=") + mode, "SM2TOOLS_FAIL_MALLOC_NOTE=1"};
}

// The failures a sweep reported, where the test does not fail for them.
std::vector<std::string> sweepFailures(const char* mode, const std::vector<std::string>& never,
                                       const harness::LibraryFaults& faults)
{
    harness::Scratch scratch;
    const std::vector<std::string> env = probeEnv(mode);
    harness::RunOptions options;
    options.extraEnv = env;
    const harness::RunResult clean = harness::runPath(TEST_CRASH_PROBE, scratch.runDir(), options);
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
        harness::expectNoFailedAllocationPrintsOf(TEST_CRASH_PROBE, scratch.runDir(), never, {0, 1}, clean, faults,
                                                  env);
    }
    std::vector<std::string> failures;
    for (int i = 0; i < results.size(); ++i) {
        failures.emplace_back(results.GetTestPartResult(i).message());
    }
    return failures;
}

}  // namespace

TEST(AllocationSweep, FailsEachAllocationOnceFromTheFirstToTheLast)
{
    if (!harness::allocationFaultsPossible()) {
        GTEST_SKIP() << "the failmalloc module is preloaded into the plain builds only";
    }
    harness::Scratch scratch;
    const long count = harness::countAllocationsOf(TEST_CRASH_PROBE, scratch.runDir(), probeEnv("allocate"));
    // The probe's own three at least.
    ASSERT_GE(count, 3);
    const std::vector<harness::RunResult> runs =
        harness::runPathWithEachAllocationFailing(TEST_CRASH_PROBE, scratch.runDir(), count, probeEnv("allocate"));
    ASSERT_EQ(runs.size(), static_cast<size_t>(count));
    for (long k = 1; k <= count; ++k) {
        const harness::RunResult& r = runs[static_cast<size_t>(k - 1)];
        EXPECT_EQ(r.err, "failmalloc: allocation " + std::to_string(k) + " failed\n") << "run " << k;
        EXPECT_FALSE(r.signaled) << "run " << k;
    }
    // The last three are the probe's, each checked: the run says it failed.
    for (long k = count - 2; k <= count; ++k) {
        EXPECT_EQ(runs[static_cast<size_t>(k - 1)].status, 1) << "run " << k;
    }
}

TEST(AllocationSweep, ChecksTheFirstAndTheLastRun)
{
    if (!harness::allocationFaultsPossible()) {
        GTEST_SKIP() << "the failmalloc module is preloaded into the plain builds only";
    }
    harness::Scratch scratch;
    const long count = harness::countAllocationsOf(TEST_CRASH_PROBE, scratch.runDir(), probeEnv("allocate"));
    const std::string first = "failmalloc: allocation 1 failed\n";
    const std::string last = "failmalloc: allocation " + std::to_string(count) + " failed\n";
    const std::vector<std::string> failures = sweepFailures("allocate", {first, last}, harness::LibraryFaults());
    const std::vector<std::string> expected = {"\nallocation 1: " + first,
                                               "\nallocation " + std::to_string(count) + ": " + last};
    ASSERT_EQ(failures.size(), expected.size()) << ::testing::PrintToString(failures);
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NE(failures[i].find(expected[i]), std::string::npos) << failures[i];
    }
}

TEST(AllocationSweep, AllowsACrashInsideTheLibraryOnlyAtAListedSite)
{
    if (!harness::allocationFaultsPossible()) {
        GTEST_SKIP() << "the failmalloc module is preloaded into the plain builds only";
    }
    if (*TEST_EMULATOR != '\0') {
        // As above: where the crash handler cannot walk the stack, no crash is placed.
        harness::Scratch scratch;
        harness::RunOptions options;
        options.extraEnv = {std::string("LD_PRELOAD=") + TEST_FAILMALLOC_LIB, "CRASH_PROBE=library"};
        options.crashDir = scratch.root();
        const harness::RunResult r = harness::runPath(TEST_CRASH_PROBE, scratch.runDir(), options);
        if (harness::placeCrash(TEST_CRASH_PROBE, r).where == "a crash report cut short") {
            GTEST_SKIP() << "under this emulator the crash handler cannot walk the stack";
        }
    }
    // The probe hands a null context from a failed EVP_MD_CTX_new on: the
    // library crashes reading through it.
    const std::string object = std::string(TEST_CRASH_PROBE).substr(std::string(TEST_CRASH_PROBE).rfind('/') + 1);
    harness::LibraryFaults faults;
    const std::vector<std::string> unlisted = sweepFailures("unchecked", {}, faults);
    ASSERT_EQ(unlisted.size(), 1u) << ::testing::PrintToString(unlisted);
    EXPECT_NE(unlisted[0].find("crashed at EVP_MD_CTX_set_flags in libcrypto"), std::string::npos) << unlisted[0];
    EXPECT_NE(unlisted[0].find(", called from useContextUnchecked in " + object +
                               " (inside the library, but not at a site this series lists)"),
              std::string::npos)
        << unlisted[0];
    // Listed, function and caller: allowed.
    faults.crashSites = {{"EVP_MD_CTX_set_flags", "useContextUnchecked"}};
    EXPECT_EQ(sweepFailures("unchecked", {}, faults), std::vector<std::string>{});
    // The same function reached from another caller is not that site.
    faults.crashSites = {{"EVP_MD_CTX_set_flags", "main"}, {"EVP_MD_CTX_new", "useContextUnchecked"}};
    EXPECT_EQ(sweepFailures("unchecked", {}, faults).size(), 1u);
}
