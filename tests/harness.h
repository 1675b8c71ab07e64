// Runs the built programs as a user would and captures exactly what they do.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace harness {

struct RunResult {
    std::string out;   // standard output, byte for byte
    std::string err;   // standard error, byte for byte
    int status = -1;   // exit status; 128 + signal number when killed
    bool signaled = false;
    bool timedOut = false;  // killed when RunOptions::timeoutSeconds ran out
};

struct RunOptions {
    bool unprivileged = false;  // as root: run as uid/gid 65534 through setpriv
    mode_t umask = 022;
    std::vector<std::string> extraEnv;  // NAME=VALUE pairs added to the environment
    size_t addressSpaceLimit = 0;       // bytes of RLIMIT_AS for the program; 0: inherited
    bool mergedOutput = false;          // standard error on standard output's pipe, as `2>&1 | less` sees them
    int timeoutSeconds = 0;             // the program is killed after this long; 0: waited for
};

// Which build of which program a test drives: the default-path builds and
// the variants built with the identifier, the issuer-certificate or the
// explain option (each explain build checks as the build named before it).
enum class Program {
    Certcheck,
    CertcheckFromCert,
    CertcheckId,       // identifier "1234567812345678"
    CertcheckEmptyId,  // identifier set to the empty string
    CertcheckOwnId,    // identifier TEST_OWN_SM2_ID
    CertcheckExplain,
    CertcheckFromCertExplain,
    CertcheckIdExplain,
    CertcheckEmptyIdExplain,
    CertcheckOwnIdExplain,
    Sigverify,
    SigverifyId,       // identifier "1234567812345678"
    SigverifyEmptyId,  // identifier set to the empty string
    SigverifyOwnId,    // identifier TEST_OWN_SM2_ID
    SigverifyExplain,
    SigverifyIdExplain,
    SigverifyEmptyIdExplain,
    SigverifyOwnIdExplain,
    Eckeygen,
    EckeygenSplit,     // the two key files in different directories
};
// The built program's path, with SM2TOOLS_BIN_SUFFIX (such as "-asan") appended.
std::string programPath(Program program);

// Runs program in cwd with standard input closed. SM2TOOLS_WRAPPER, when
// set, is a command prefix (such as valgrind) split on spaces. In a cross
// build the program runs through the target's emulator (the build's
// CMAKE_CROSSCOMPILING_EMULATOR), which gets the LD_PRELOAD.
RunResult run(Program program, const std::string& cwd, const RunOptions& options = RunOptions());
RunResult runPath(const std::string& path, const std::string& cwd, const RunOptions& options = RunOptions());

// A fresh directory of its own for one test, removed afterwards (kept when
// SM2TOOLS_KEEP_SCRATCH is set). Its "run" subdirectory is the working
// directory the programs are started in.
class Scratch {
public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const std::string& root() const { return root_; }
    std::string runDir() const { return root_ + "/run"; }
    std::string path(const std::string& rel) const { return root_ + "/" + rel; }

private:
    std::string root_;
};

bool runningAsRoot();

// File helpers; they fail the current test on error.
void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644);
std::string readFile(const std::string& path);
bool fileExists(const std::string& path);
mode_t fileMode(const std::string& path);
void makeDirs(const std::string& path, mode_t mode = 0755);
std::vector<std::string> listDir(const std::string& path);

}  // namespace harness

namespace harness {

// Allocation failures, injected by the preloaded failmalloc module into the
// plain builds (sanitizers and valgrind replace malloc themselves).
bool allocationFaultsPossible();
// Whether the sweeps over every allocation of a run are built in (SM2TOOLS_SWEEP_TESTS).
bool allocationSweepsOn();
// How many allocations a run of program in cwd makes, when none fails.
long countAllocations(Program program, const std::string& cwd);
// Runs program in cwd once for each K = 1 .. count, with the Kth allocation
// of the run failing, several runs at a time; result[K - 1] is that run's.
std::vector<RunResult> runWithEachAllocationFailing(Program program, const std::string& cwd, long count);
// Fails every allocation of a run in turn, as above: no run may print `never`
// (on standard output or standard error), be killed, or end with a status not in `statuses`.
// What the library itself may do with a failed allocation, by series.
struct LibraryFaults {
    bool hangs = false;   // deadlock in its own initialisation, before anything is printed
    bool aborts = false;  // abort in one of its own assertions
};
// With faults.hangs, a run may also hang, printing nothing (it is killed
// after sweepRunSeconds()); with faults.aborts, end in the library's own
// assertion. Prints how many runs there were, how many printed otherwise
// than `clean`, and how many hung or aborted.
void expectNoFailedAllocationPrints(Program program, const std::string& cwd, const std::string& never,
                                    const std::vector<int>& statuses, const RunResult& clean,
                                    const LibraryFaults& faults);
// A run that ended in one of the library's own assertions.
bool abortedInLibrary(const RunResult& r);
// How long a run of a sweep may take before it counts as hung: 5 seconds,
// a minute under an emulator.
int sweepRunSeconds();

}  // namespace harness
