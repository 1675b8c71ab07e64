// Runs the built programs as a user would and captures exactly what they do.
#pragma once

#include <map>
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
    std::string crashReport;  // with RunOptions::crashDir: where a run that crashed was (see failmalloc.c)
};

struct RunOptions {
    bool unprivileged = false;  // as root: run as uid/gid 65534 through setpriv
    mode_t umask = 022;
    std::vector<std::string> extraEnv;  // NAME=VALUE pairs added to the environment
    size_t addressSpaceLimit = 0;       // bytes of RLIMIT_AS for the program; 0: inherited
    bool mergedOutput = false;          // standard error on standard output's pipe, as `2>&1 | less` sees them
    int timeoutSeconds = 0;             // the program is killed after this long; 0: defaultRunSeconds()
    std::string crashDir;               // with the failmalloc module preloaded: where it reports a crash
    std::vector<std::string> args;      // the program's arguments (none: as the programs are meant to run)
    bool hostTool = false;              // runPath of a command of this machine: no wrapper, no emulator
    // What standard input reads: this file (empty: standard input is
    // closed), or with stdinCopies > 0 a pipe that a process of its own
    // fills with that many copies of the file's bytes.
    std::string stdinFile;
    long stdinCopies = 0;
    // Where standard output goes: the pipe the result is read from, /dev/full
    // (every write fails with ENOSPC), or nowhere (the descriptor closed).
    enum class Stdout { Pipe, DevFull, Closed };
    Stdout stdoutTo = Stdout::Pipe;
};

// How long a run may take when RunOptions::timeoutSeconds is 0: past it the
// program is killed and the test fails, rather than waiting on a hang.
int defaultRunSeconds();

// Which build of which program a test drives, and how: one name for each
// row of the table of test builds in tests/CMakeLists.txt (Certcheck,
// CertcheckId, SigverifyOwnIdExplain, EckeygenSplit, ...). A row of its own
// build runs it as it is; a row that runs another row's build gives it its
// options, before any a test adds.
enum class Program {
#define SM2TOOLS_TEST_PROGRAM(name, path, args) name,
#include "test_programs.inc"
#undef SM2TOOLS_TEST_PROGRAM
};
// The built program's path, with SM2TOOLS_BIN_SUFFIX (such as "-asan") appended.
std::string programPath(Program program);
// Every row of the table, in its order, and the name the table gives it.
const std::vector<Program>& allPrograms();
std::string programName(Program program);
// The options a row gives its build (none for a row of its own build).
std::vector<std::string> programArgs(Program program);
// Whether the row is a build of its own, configured as the row says.
bool ownBuild(Program program);

// Runs program in cwd with standard input closed. SM2TOOLS_WRAPPER, when
// set, is a command prefix (such as valgrind) split on spaces. In a cross
// build the program runs through the target's emulator (the build's
// CMAKE_CROSSCOMPILING_EMULATOR), which gets the LD_PRELOAD.
RunResult run(Program program, const std::string& cwd, const RunOptions& options = RunOptions());
RunResult runPath(const std::string& path, const std::string& cwd, const RunOptions& options = RunOptions());
// Starts count runs of program at once, all from the calling thread, and
// waits for them all: a test that wants runs side by side forks them from
// one thread (under qemu-user, a fork while the emulated test has other
// threads can hang before its exec).
std::vector<RunResult> runAtOnce(Program program, const std::string& cwd, const RunOptions& options, int count);

// The openssl command the tests compare with: the first on PATH where it
// runs (`openssl version` exits 0), else the system's. An OpenSSL installed
// from source in /usr/local puts its command first on PATH, and where its
// libraries are not in the loader's path that command does not run.
struct OpensslCommand {
    std::string path;     // empty: none runs
    std::string version;  // the first line of its `openssl version`
    std::string said;     // one line: which one, and why not the others
};
// The choice from searchPath (as PATH: directories joined by ':') and the
// system's command.
OpensslCommand chooseOpenssl(const std::string& searchPath, const std::string& systemCommand);
// This test's: from PATH and /usr/bin/openssl, chosen once, its line printed.
const OpensslCommand& opensslCommand();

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

// Whether the programs run as built: neither a sanitizer build nor under
// SM2TOOLS_WRAPPER (valgrind).
bool plainBuilds();
// Whether the runs that check where lines land on a merged stream are made:
// that is the code's own behaviour, the same in every build and on every
// CPU, so only the plain builds of a native test make them.
bool mergedStreamChecks();

// Argument lists that no program takes, each with the argument its one
// line names, as printed (control bytes as \xNN).
struct RefusedArguments {
    std::vector<std::string> args;
    std::string named;
};
// Under valgrind, some ten times slower, only the rows that take another
// path through the argument code: a short option, the empty argument, one
// after --help, and bytes that are printed escaped.
const std::vector<RefusedArguments>& refusedArguments();
// The end of the line a program prints when standard output could not take
// its output, for each way it can go: the system's reason.
std::string outputLostReason(RunOptions::Stdout to);


// Allocation failures, injected by the preloaded failmalloc module into the
// plain builds (sanitizers and valgrind replace malloc themselves).
bool allocationFaultsPossible();
// Whether the sweeps over every allocation of a run are built in (SM2TOOLS_SWEEP_TESTS).
bool allocationSweepsOn();
// How many allocations a run of program in cwd makes, when none fails.
long countAllocations(Program program, const std::string& cwd);
long countAllocationsOf(const std::string& path, const std::string& cwd, const std::vector<std::string>& extraEnv = {},
                        const std::vector<std::string>& args = {});
// Runs program in cwd once for each K = first .. count, with the Kth
// allocation of the run failing, several runs at a time; result[K - first] is
// that run's. extraEnv is added to each run's environment.
std::vector<RunResult> runWithEachAllocationFailing(Program program, const std::string& cwd, long count,
                                                    long first = 1);
std::vector<RunResult> runPathWithEachAllocationFailing(const std::string& path, const std::string& cwd, long count,
                                                        const std::vector<std::string>& extraEnv = {}, long first = 1,
                                                        const std::vector<std::string>& args = {});
// A crash inside the library that a series is known for: the function the
// run crashed in and the one that called it, as CrashSite names them.
struct LibraryCrashSite {
    std::string function;
    std::string caller;
};
// What the library itself may do with a failed allocation, by series.
struct LibraryFaults {
    bool hangs = false;  // deadlock in its own initialisation, before anything is printed
    std::vector<LibraryCrashSite> crashSites;  // the only crashes inside the library a sweep allows
};
// Fails every allocation of a run in turn, as above: no run may print `never`
// (on standard output or standard error), crash anywhere but at one of
// faults.crashSites, or end with a status not in `statuses`. With
// faults.hangs a run may also hang, printing nothing (it is killed after
// sweepRunSeconds()). Prints how many runs there were, how many printed
// otherwise than `clean`, how many hung, and how many crashed inside the
// library, and where.
void expectNoFailedAllocationPrints(Program program, const std::string& cwd, const std::vector<std::string>& never,
                                    const std::vector<int>& statuses, const RunResult& clean,
                                    const LibraryFaults& faults);
// The same for one text that no run may print.
void expectNoFailedAllocationPrints(Program program, const std::string& cwd, const std::string& never,
                                    const std::vector<int>& statuses, const RunResult& clean,
                                    const LibraryFaults& faults);
// The same from the run's allocation `first` on only: for a build whose runs
// make, up to there, the allocations of a build another sweep covers.
void expectNoFailedAllocationPrintsFrom(long first, Program program, const std::string& cwd,
                                        const std::vector<std::string>& never, const std::vector<int>& statuses,
                                        const RunResult& clean, const LibraryFaults& faults);
// The same for the program at path, each run given extraEnv too, from
// allocation `first` on.
void expectNoFailedAllocationPrintsOf(const std::string& path, const std::string& cwd,
                                      const std::vector<std::string>& never, const std::vector<int>& statuses,
                                      const RunResult& clean, const LibraryFaults& faults,
                                      const std::vector<std::string>& extraEnv = {}, long first = 1,
                                      const std::vector<std::string>& args = {});
// Where a run that ended by a signal crashed, from its crash report: the
// first frame from the top of the stack outside the C library and the
// failmalloc module, and the frame above it. It is inside the library when
// that frame is in the shared libcrypto or libssl, or at a symbol of the
// static libcrypto linked into the program; a frame anywhere else, a report
// that names no frame, or the C library's word that the heap is corrupted,
// is not.
struct CrashSite {
    bool inLibrary = false;
    // "BN_CTX_end"; where no symbol is known, "an unexported function" in the
    // shared libcrypto or libssl, the address in its object elsewhere
    std::string function;
    std::string caller;    // the same for the frame above; "nothing" when there is none
    // "BN_CTX_end (static libcrypto) in certcheck, called from
    // ossl_sm2_compute_z_digest in certcheck", or why the crash is not the library's
    std::string where;
};
CrashSite placeCrash(const std::string& programFile, const RunResult& r);
// Whether the site is inside the library and one that faults lists.
bool listedLibraryCrash(const CrashSite& site, const LibraryFaults& faults);
// "N runs crashed inside the library, at SITE (n), ..." for a tally by site.
std::string libraryCrashSummary(const std::map<std::string, long>& sites);
// How long a run of a sweep may take before it counts as hung: 5 seconds,
// a minute under an emulator.
int sweepRunSeconds();

}  // namespace harness

namespace harness {

// What a configured manual page states of its program's command line and
// build: read from the page's source, its roff escapes undone.
struct ManPage {
    std::string name;                    // from .TH, in lower case: "certcheck"
    std::string section;                 // "1"
    std::vector<std::string> synopsis;   // each form of SYNOPSIS as one line of text
    std::vector<std::string> options;    // each OPTIONS entry's term: "--issuer-key=FILE", "CERTIFICATE"
    std::vector<std::string> files;      // each FILES entry's path, in order
    bool setsId = false;                 // "This build checks SM2 signatures with the identifier ..."
    std::string id;                      // that identifier
    bool explainsByDefault = false;      // "This build was made with it ..."
};
ManPage readManPage(const std::string& path);
// The configured page of a test build: the program's page as its build's
// cache variables make it.
std::string manPagePath(Program program, const std::string& programName);
// The terms of a program's table of options as its help and page name
// them: the operand (when it takes one), then "--name=VALUE" or "--name".
template <typename Options>
std::vector<std::string> optionTerms(const char* operand, const Options& options)
{
    std::vector<std::string> terms;
    if (operand != nullptr) {
        terms.emplace_back(operand);
    }
    for (const auto& o : options) {
        terms.push_back("--" + std::string(o.name) + (o.valueName != nullptr ? "=" + std::string(o.valueName) : ""));
    }
    return terms;
}

// One line of the block that says what a build reads or writes unless told
// otherwise: its label (without the colon), the path of FILES it shows (by
// its place) and what follows the path on the line, and the lines under it.
struct DefaultsLine {
    std::string label;
    std::string afterPath;
    std::vector<std::string> below;
};
// The help a build prints, as the page and the table of options say it:
// the usage lines from SYNOPSIS, one line for each option of the table (and
// the operand) in the table's order, each named as in the page's OPTIONS,
// the block of the build's defaults with the paths of FILES, the identifier
// and what it explains by default as the page states them (verifiers only),
// the OpenSSL it was built with and the page's name. The prose the page does
// not state (the paragraph under the usage lines and what each option line
// says of its option) is taken from help, in its place; an option line that
// is not in the table, or is named otherwise, is left out, so that the two
// differ.
std::string documentedHelp(const std::string& help, const ManPage& page, const std::vector<std::string>& tableTerms,
                           const std::string& heading, const std::vector<DefaultsLine>& defaults, bool verifier);
// Fails the test unless the table, the page's OPTIONS and the help name the
// same options with the same value names, and help is documentedHelp's.
void expectDocumentedHelp(const std::string& help, const ManPage& page, const std::vector<std::string>& tableTerms,
                          const std::string& heading, const std::vector<DefaultsLine>& defaults, bool verifier);

}  // namespace harness
