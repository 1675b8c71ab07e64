// The crashes inside the library that the sweeps allow are the sites the
// series' row lists (fixtures::seriesCrashSites). Each is shown here on the
// probe, which calls the library as the programs do but correctly, every
// result checked and nothing null handed on: swept over every failed
// allocation as the programs are, it must crash at each listed site that
// this point release shows and at no other. Built into the certcheck tests
// too, where the probe is linked with the static libcrypto as certcheck is.
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "harness.h"
#include "test_config.h"

namespace {

#ifdef TEST_STATIC_CRYPTO
const char* const kProbe = TEST_CRASH_PROBE_STATIC;
// certcheck's steps.
const std::vector<std::string> kModes = {"certificate"};
#else
const char* const kProbe = TEST_CRASH_PROBE;
// sigverify's and eckeygen's.
const std::vector<std::string> kModes = {"verify", "keygen"};
#endif

using Site = std::pair<std::string, std::string>;  // function, caller

// The probe's inputs, as the sweeps give the programs theirs: a signature
// and a certificate made with the library's default identifier, checked
// with an identifier of their own.
void placeInputs(const harness::Scratch& scratch)
{
    const char* byDefault = fixtures::librarySeries().defaultSm2Id;
    const char* signedWith = byDefault != nullptr ? byDefault : "";
    fixtures::Pkey issuer = fixtures::makeSm2Key();
    fixtures::Pkey server = fixtures::makeSm2Key();
    const std::string data = fixtures::patternData(1000);
    harness::writeFile(scratch.runDir() + "/key.pem", fixtures::publicKeyPem(issuer.get()));
    harness::writeFile(scratch.runDir() + "/sig.bin", fixtures::signSm3(issuer.get(), data, signedWith));
    harness::writeFile(scratch.runDir() + "/data.bin", data);
    fixtures::Cert cert = fixtures::makeCert(server.get(), issuer.get(), "probe", signedWith);
    harness::writeFile(scratch.runDir() + "/cert.pem", fixtures::certPem(cert.get()));
}

}  // namespace

TEST(LibraryCrashSites, TheProbeCrashesAtTheListedSitesAndNowhereElse)
{
    if (!harness::allocationFaultsPossible()) {
        GTEST_SKIP() << "allocation faults are injected into the plain builds only";
    }
    if (!harness::allocationSweepsOn()) {
        GTEST_SKIP() << "left out: configured with -DSM2TOOLS_SWEEP_TESTS=OFF";
    }
    if (*kProbe == '\0') {
        GTEST_SKIP() << "no probe linked as these tests are";
    }
    harness::Scratch scratch;
    placeInputs(scratch);
    std::map<Site, long> shown;
    std::map<std::string, std::set<Site>> shownBy;  // by the probe's steps
    for (const std::string& mode : kModes) {
        SCOPED_TRACE(mode);
        const std::vector<std::string> env = {"CRASH_PROBE=" + mode, std::string("CRASH_PROBE_ID=") + TEST_OWN_SM2_ID};
        const long count = harness::countAllocationsOf(kProbe, scratch.runDir(), env);
        const std::vector<harness::RunResult> runs =
            harness::runPathWithEachAllocationFailing(kProbe, scratch.runDir(), count, env);
        std::map<std::string, long> crashes;
        long hung = 0;
        for (size_t i = 0; i < runs.size(); ++i) {
            const harness::RunResult& r = runs[i];
            if (r.timedOut) {
                ++hung;
                EXPECT_TRUE(fixtures::failedAllocationMayHang()) << "allocation " << i + 1 << ": the probe hung";
            } else if (r.signaled) {
                const harness::CrashSite site = harness::placeCrash(kProbe, r);
                if (site.inLibrary) {
                    ++shown[{site.function, site.caller}];
                    shownBy[mode].insert({site.function, site.caller});
                    ++crashes[site.where];
                } else {
                    ADD_FAILURE() << "allocation " << i + 1 << ": the probe crashed outside the library, at "
                                  << site.where;
                }
            } else {
                EXPECT_TRUE(r.status == 0 || r.status == 1) << "allocation " << i + 1 << ": status " << r.status;
            }
        }
        std::printf("%s: %ld allocations failed in turn, %ld hung, %s\n", mode.c_str(), count, hung,
                    harness::libraryCrashSummary(crashes).c_str());
    }
    std::set<Site> listed;
    for (const fixtures::SeriesCrashSite& s : fixtures::seriesCrashSiteRows()) {
        const bool ours = std::find(kModes.begin(), kModes.end(), s.probe) != kModes.end();
        listed.insert({s.function, s.caller});
        if (ours && fixtures::shownOnThisRelease(s)) {
            EXPECT_NE(shownBy[s.probe].count({s.function, s.caller}), 0u)
                << "the " << fixtures::librarySeries().name << " row lists " << s.function << ", called from "
                << s.caller << ", which the probe (" << s.probe << ") does not crash at";
        }
    }
    for (const auto& entry : shown) {
        EXPECT_NE(listed.count(entry.first), 0u)
            << "the probe crashed " << entry.second << " times at " << entry.first.first << ", called from "
            << entry.first.second << ", which the " << fixtures::librarySeries().name << " row does not list";
    }
}
