#include "harness.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cxxabi.h>
#include <openssl/opensslv.h>
#include <gtest/gtest.h>

#include "test_config.h"

extern char** environ;

namespace harness {

namespace {

const char* envOr(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    return (value != nullptr && *value != '\0') ? value : fallback;
}

std::vector<std::string> splitWords(const std::string& text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        words.push_back(word);
    }
    return words;
}

void drain(int fd, std::string& into, bool& open)
{
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
        into.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        open = false;
    }
}

}  // namespace

const std::vector<Program>& allPrograms()
{
    static const std::vector<Program> programs = {
#define SM2TOOLS_TEST_PROGRAM(name, file, args) Program::name,
#include "test_programs.inc"
#undef SM2TOOLS_TEST_PROGRAM
    };
    return programs;
}

std::string programName(Program program)
{
    switch (program) {
#define SM2TOOLS_TEST_PROGRAM(name, file, args) \
    case Program::name: return #name;
#include "test_programs.inc"
#undef SM2TOOLS_TEST_PROGRAM
    }
    return "";
}

std::string programPath(Program program)
{
    const char* path = "";
    switch (program) {
#define SM2TOOLS_TEST_PROGRAM(name, file, args) \
    case Program::name: path = file; break;
#include "test_programs.inc"
#undef SM2TOOLS_TEST_PROGRAM
    }
    if (*path == '\0') {
        ADD_FAILURE() << "that build is not made here (certcheck is not built)";
    }
    return std::string(path) + envOr("SM2TOOLS_BIN_SUFFIX", "");
}

std::vector<std::string> programArgs(Program program)
{
    const char* joined = "";
    switch (program) {
#define SM2TOOLS_TEST_PROGRAM(name, file, args) \
    case Program::name: joined = args; break;
#include "test_programs.inc"
#undef SM2TOOLS_TEST_PROGRAM
    }
    std::vector<std::string> words;
    for (const char* p = joined; *p != '\0';) {
        const char* end = std::strchr(p, '\n');
        words.emplace_back(p, end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p));
        p = end != nullptr ? end + 1 : p + std::strlen(p);
    }
    return words;
}

bool ownBuild(Program program)
{
    return programArgs(program).empty();
}

namespace {

// The run's options with the row's own first.
RunOptions withProgramArgs(Program program, const RunOptions& options)
{
    RunOptions given = options;
    given.args = programArgs(program);
    given.args.insert(given.args.end(), options.args.begin(), options.args.end());
    return given;
}

}  // namespace

bool runningAsRoot()
{
    return geteuid() == 0;
}

RunResult run(Program program, const std::string& cwd, const RunOptions& options)
{
    return runPath(programPath(program), cwd, withProgramArgs(program, options));
}

namespace {

// One started run of a program, until it is reaped.
struct Child {
    std::string path;
    RunOptions options;
    pid_t pid = -1;
    int out = -1;  // the read ends of its standard output and error; -1 once at their end
    int err = -1;
    int seconds = 0;
    std::chrono::steady_clock::time_point deadline;
    bool neverExeced = false;
    pid_t feeder = -1;  // the process that fills a standard input pipe
    RunResult result;
};

void closePipe(const int ends[2])
{
    close(ends[0]);
    close(ends[1]);
}

int millisecondsLeft(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
}

// Waits for a child whose output has ended, and fills in how it ended.
void reap(Child& c)
{
    int wstatus = 0;
    while (waitpid(c.pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (c.feeder > 0) {
        // What the program did not read is no longer wanted.
        kill(c.feeder, SIGKILL);
        while (waitpid(c.feeder, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    RunResult& result = c.result;
    if (WIFEXITED(wstatus)) {
        result.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        result.signaled = true;
        result.status = 128 + WTERMSIG(wstatus);
    }
    if (!c.options.crashDir.empty()) {
        const std::string report = c.options.crashDir + "/crash." + std::to_string(c.pid);
        if (result.signaled && fileExists(report)) {
            result.crashReport = readFile(report);
        }
        std::remove(report.c_str());
    }
    if (c.neverExeced) {
        ADD_FAILURE() << c.path << ": the child forked to run it was still not at its exec after " << c.seconds
                      << " s and was killed";
    } else if (result.timedOut && c.options.timeoutSeconds == 0) {
        // A run that asked for no limit of its own is not waited on for ever.
        ADD_FAILURE() << c.path << " still ran after " << c.seconds << " s and was killed; it printed [" << result.out
                      << "] [" << result.err << "]";
    }
}

// The umask the test process has, read once before any thread starts.
const mode_t kProcessUmask = [] {
    const mode_t mask = umask(022);
    umask(mask);
    return mask;
}();

// Whether a run can be started with posix_spawn, a vfork underneath: a fork
// copies the test's page tables and leaves its memory copy-on-write while
// the child lives, which in the sweeps' thousands of runs costs more than
// the runs themselves. A umask of its own or an address-space limit needs a
// fork, and so does a test that is itself emulated (qemu-user makes a
// vfork a fork).
bool spawnable(const RunOptions& options)
{
    return options.umask == kProcessUmask && options.addressSpaceLimit == 0 && std::string(TEST_EMULATOR).empty();
}

// The descriptor the run's standard input reads (-1: none, it is closed):
// the file itself, or a pipe that *feeder fills with copies of its bytes.
int openStandardInput(const RunOptions& options, pid_t* feeder)
{
    if (options.stdinFile.empty()) {
        return -1;
    }
    if (options.stdinCopies <= 0) {
        int fd = open(options.stdinFile.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            ADD_FAILURE() << options.stdinFile << ": " << std::strerror(errno);
        }
        return fd;
    }
    // Read before the fork: the feeder only writes.
    const std::string bytes = readFile(options.stdinFile);
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return -1;
    }
    *feeder = fork();
    if (*feeder == 0) {
        close(ends[0]);
        for (long i = 0; i < options.stdinCopies; ++i) {
            for (size_t done = 0; done < bytes.size();) {
                ssize_t n = write(ends[1], bytes.data() + done, bytes.size() - done);
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    _exit(1);
                }
                done += static_cast<size_t>(n);
            }
        }
        _exit(0);
    }
    close(ends[1]);
    if (*feeder < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        close(ends[0]);
        return -1;
    }
    return ends[0];
}

// Starts the run as the fork below would; 0, or the error that kept the
// program from starting.
int spawnChild(std::vector<char*>& cargv, std::vector<char*>& cenv, const std::string& cwd, const RunOptions& options,
               int inFd, int outFd, int errFd, pid_t& pid)
{
    posix_spawn_file_actions_t actions;
    int err = posix_spawn_file_actions_init(&actions);
    if (err != 0) {
        return err;
    }
    // Each step's error is kept: a run whose actions were not all taken is not started.
    err = posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    if (err == 0) {
        err = posix_spawn_file_actions_adddup2(&actions, options.mergedOutput ? outFd : errFd, 2);
    }
    if (err == 0 && inFd >= 0) {
        err = posix_spawn_file_actions_adddup2(&actions, inFd, 0);
    } else if (err == 0) {
        err = posix_spawn_file_actions_addclose(&actions, 0);  // the programs must not depend on standard input
    }
    if (err == 0 && options.stdoutTo == RunOptions::Stdout::Closed) {
        err = posix_spawn_file_actions_addclose(&actions, 1);
    } else if (err == 0 && options.stdoutTo == RunOptions::Stdout::DevFull) {
        err = posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
    }
    if (err == 0) {
        err = posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    }
    if (err == 0) {
        err = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
    }
    posix_spawn_file_actions_destroy(&actions);
    return err;
}

// What a run is started with: the command, from setpriv and a wrapper
// through the program and its arguments, and the environment.
struct Launch {
    std::vector<std::string> argv;
    std::vector<std::string> env;
};

// The words before the program: setpriv when root runs it unprivileged, then
// SM2TOOLS_WRAPPER's.
std::vector<std::string> commandPrefix(const RunOptions& options)
{
    std::vector<std::string> argv;
    if (options.unprivileged && runningAsRoot()) {
        argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    }
    for (const std::string& word : splitWords(options.hostTool ? "" : envOr("SM2TOOLS_WRAPPER", ""))) {
        argv.push_back(word);
    }
    return argv;
}

// The test's environment with what the run adds.
std::vector<std::string> runEnvironment(const RunOptions& options)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    if (*envOr("SM2TOOLS_BIN_SUFFIX", "") != '\0') {
        // Sanitizer builds: stop at the first report with a status no program documents.
        env.emplace_back("ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:exitcode=86");
        env.emplace_back("UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=87");
    }
    env.insert(env.end(), options.extraEnv.begin(), options.extraEnv.end());
    if (!options.crashDir.empty()) {
        env.push_back("SM2TOOLS_CRASH_DIR=" + options.crashDir);
    }
    return env;
}

// Takes every LD_PRELOAD out of env and returns the one that counts (the
// last set, as in an environment); empty when there is none.
std::string takePreload(std::vector<std::string>& env)
{
    std::string preload;
    env.erase(std::remove_if(env.begin(), env.end(),
                             [&preload](const std::string& e) {
                                 if (e.compare(0, 11, "LD_PRELOAD=") != 0) {
                                     return false;
                                 }
                                 preload = e;
                                 return true;
                             }),
              env.end());
    return preload;
}

// Programs built for another CPU run through its user-mode emulator. A
// preload is for the emulated program: the emulator's own loader would
// refuse the foreign module, so it goes to the emulator's -E instead.
void addEmulator(Launch& launch, const RunOptions& options)
{
    const std::vector<std::string> emulator = splitWords(options.hostTool ? "" : TEST_EMULATOR);
    if (emulator.empty()) {
        return;
    }
    launch.argv.insert(launch.argv.end(), emulator.begin(), emulator.end());
    const std::string preload = takePreload(launch.env);
    if (!preload.empty()) {
        launch.argv.push_back("-E");
        launch.argv.push_back(preload);
    }
}

Launch launchOf(const std::string& path, const RunOptions& options)
{
    Launch launch{commandPrefix(options), runEnvironment(options)};
    addEmulator(launch, options);
    launch.argv.push_back(path);
    launch.argv.insert(launch.argv.end(), options.args.begin(), options.args.end());
    return launch;
}

// The words as exec takes them, ended by a null; they point into words.
std::vector<char*> execWords(std::vector<std::string>& words)
{
    std::vector<char*> c;
    for (std::string& w : words) {
        c.push_back(&w[0]);
    }
    c.push_back(nullptr);
    return c;
}

// The pipes a run's standard output and error are read from.
struct OutputPipes {
    int out[2];
    int err[2];
};

bool openOutputPipes(OutputPipes& pipes)
{
    if (pipe2(pipes.out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return false;
    }
    if (pipe2(pipes.err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        closePipe(pipes.out);
        return false;
    }
    return true;
}

// The parent's side once the run is started: it reads the pipes and keeps
// no write end or standard input open.
void keepReadEnds(Child& child, const OutputPipes& pipes, int inFd)
{
    child.out = pipes.out[0];
    child.err = pipes.err[0];
    close(pipes.out[1]);
    close(pipes.err[1]);
    if (inFd >= 0) {
        close(inFd);
    }
}

// A run that could not be started ends as a fork's child would have: its
// line, status 127.
void endUnstarted(Child& child, const char* command, int err)
{
    close(child.out);
    close(child.err);
    child.out = -1;
    child.err = -1;
    child.pid = -1;
    if (child.feeder > 0) {
        kill(child.feeder, SIGKILL);
        waitpid(child.feeder, nullptr, 0);
    }
    child.result.err = std::string("harness: exec ") + command + ": " + std::strerror(err) + "\n";
    child.result.status = 127;
}

void startBySpawn(Child& child, std::vector<char*>& cargv, std::vector<char*>& cenv, const std::string& cwd,
                  const OutputPipes& pipes, int inFd)
{
    const int err = spawnChild(cargv, cenv, cwd, child.options, inFd, pipes.out[1], pipes.err[1], child.pid);
    keepReadEnds(child, pipes, inFd);
    if (err != 0) {
        endUnstarted(child, cargv[0], err);
    }
}

// In the forked child: one line and status 127 for a step that failed.
[[noreturn]] void failInChild(const char* what, const char* arg)
{
    dprintf(2, "harness: %s%s: %s\n", what, arg, std::strerror(errno));
    _exit(127);
}

// In the forked child: standard input, output and error as the run wants them.
void redirectInChild(const RunOptions& options, const OutputPipes& pipes, int inFd)
{
    dup2(pipes.out[1], 1);
    dup2(options.mergedOutput ? pipes.out[1] : pipes.err[1], 2);
    if (inFd >= 0) {
        dup2(inFd, 0);
    } else {
        close(0);  // the programs must not depend on standard input
    }
    if (options.stdoutTo == RunOptions::Stdout::Closed) {
        close(1);
    } else if (options.stdoutTo == RunOptions::Stdout::DevFull) {
        int full = open("/dev/full", O_WRONLY);
        if (full < 0 || dup2(full, 1) != 1) {
            failInChild("/dev/full", "");
        }
        close(full);
    }
}

// In the forked child: everything up to the exec, which does not return.
[[noreturn]] void execInChild(std::vector<char*>& cargv, std::vector<char*>& cenv, const std::string& cwd,
                              const RunOptions& options, const OutputPipes& pipes, int inFd)
{
    redirectInChild(options, pipes, inFd);
    umask(options.umask);
    if (chdir(cwd.c_str()) != 0) {
        failInChild("chdir ", cwd.c_str());
    }
    if (options.addressSpaceLimit > 0) {
        rlimit limit{options.addressSpaceLimit, options.addressSpaceLimit};
        if (setrlimit(RLIMIT_AS, &limit) != 0) {
            failInChild("setrlimit", "");
        }
    }
    execvpe(cargv[0], cargv.data(), cenv.data());
    failInChild("exec ", cargv[0]);
}

// A child that never reaches its exec is killed at its deadline like any
// other run (under qemu-user, one forked while the emulated test had other
// threads has hung there), and the test says where it stopped. execDone is
// the read end of a pipe whose write end the exec closes.
void awaitExec(Child& child, int execDone)
{
    pollfd done{execDone, POLLIN, 0};
    while (poll(&done, 1, millisecondsLeft(child.deadline)) < 0 && errno == EINTR) {
    }
    if (done.revents == 0) {
        kill(child.pid, SIGKILL);
        child.result.timedOut = true;
        child.neverExeced = true;
    }
    close(execDone);
}

void startByFork(Child& child, std::vector<char*>& cargv, std::vector<char*>& cenv, const std::string& cwd,
                 const OutputPipes& pipes, int inFd)
{
    int execPipe[2];  // closed by the child's exec: the end of its fork-to-exec window
    if (pipe2(execPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        closePipe(pipes.out);
        closePipe(pipes.err);
        return;
    }
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        closePipe(pipes.out);
        closePipe(pipes.err);
        closePipe(execPipe);
        return;
    }
    if (pid == 0) {
        execInChild(cargv, cenv, cwd, child.options, pipes, inFd);
    }
    child.pid = pid;
    keepReadEnds(child, pipes, inFd);
    close(execPipe[1]);
    awaitExec(child, execPipe[0]);
}

// The run's record before it starts: what it runs and its deadline.
Child childFor(const std::string& path, const RunOptions& options)
{
    Child child;
    child.path = path;
    child.options = options;
    child.seconds = options.timeoutSeconds > 0 ? options.timeoutSeconds : defaultRunSeconds();
    child.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(child.seconds);
    return child;
}

Child startChild(const std::string& path, const std::string& cwd, const RunOptions& options)
{
    Launch launch = launchOf(path, options);
    std::vector<char*> cargv = execWords(launch.argv);
    std::vector<char*> cenv = execWords(launch.env);
    Child child = childFor(path, options);
    OutputPipes pipes{};
    if (!openOutputPipes(pipes)) {
        return child;
    }
    const int inFd = openStandardInput(options, &child.feeder);
    if (spawnable(options)) {
        startBySpawn(child, cargv, cenv, cwd, pipes, inFd);
    } else {
        startByFork(child, cargv, cenv, cwd, pipes, inFd);
    }
    return child;
}

bool outputOpen(const Child& c)
{
    return c.out >= 0 || c.err >= 0;
}

// The descriptors a round of reading polls, each with its child and whether
// it is that child's standard output.
struct Watch {
    std::vector<pollfd> fds;
    std::vector<std::pair<Child*, bool>> owners;
};

Watch watchOpenOutputs(std::vector<Child>& children)
{
    Watch watch;
    for (Child& c : children) {
        if (c.out >= 0) {
            watch.fds.push_back({c.out, POLLIN, 0});
            watch.owners.emplace_back(&c, true);
        }
        if (c.err >= 0) {
            watch.fds.push_back({c.err, POLLIN, 0});
            watch.owners.emplace_back(&c, false);
        }
    }
    return watch;
}

// How long poll may wait: until the soonest deadline of a run not yet
// killed; -1 (no limit) when every run left is killed already.
int millisecondsToSoonestDeadline(const std::vector<Child>& children)
{
    auto soonest = std::chrono::steady_clock::time_point::max();
    for (const Child& c : children) {
        if (outputOpen(c) && !c.result.timedOut) {
            soonest = std::min(soonest, c.deadline);
        }
    }
    return soonest == std::chrono::steady_clock::time_point::max() ? -1 : millisecondsLeft(soonest);
}

// Nothing more can be read: every child still running is stopped, so that
// reaping it cannot wait for ever.
void stopRunning(std::vector<Child>& children)
{
    for (Child& c : children) {
        if (!outputOpen(c)) {
            continue;
        }
        kill(c.pid, SIGKILL);
        for (int* fd : {&c.out, &c.err}) {
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
        }
    }
}

// Out of time: killed, and what it wrote is still read to the end.
void killOverdue(std::vector<Child>& children)
{
    const auto now = std::chrono::steady_clock::now();
    for (Child& c : children) {
        if (outputOpen(c) && !c.result.timedOut && now >= c.deadline) {
            kill(c.pid, SIGKILL);
            c.result.timedOut = true;
        }
    }
}

// Reads what the ready descriptors hold, closing each at its end.
void readReady(const Watch& watch, int ready)
{
    for (size_t i = 0; ready > 0 && i < watch.fds.size(); ++i) {
        if ((watch.fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        Child& c = *watch.owners[i].first;
        const bool isOut = watch.owners[i].second;
        int& fd = isOut ? c.out : c.err;
        bool open = true;
        drain(fd, isOut ? c.result.out : c.result.err, open);
        if (!open) {
            close(fd);
            fd = -1;
        }
    }
}

// One round of reading: waits until an output has bytes or ends or a
// deadline passes, kills the runs out of time and reads what is there.
// False once every output has ended, or when none can be read any more.
bool readRound(std::vector<Child>& children)
{
    Watch watch = watchOpenOutputs(children);
    if (watch.fds.empty()) {
        return false;
    }
    const int ready = poll(watch.fds.data(), watch.fds.size(), millisecondsToSoonestDeadline(children));
    if (ready < 0 && errno != EINTR) {
        ADD_FAILURE() << "poll: " << std::strerror(errno);
        stopRunning(children);
        return false;
    }
    killOverdue(children);
    readReady(watch, ready);
    return true;
}

std::vector<RunResult> reapAll(std::vector<Child>& children)
{
    std::vector<RunResult> results;
    for (Child& c : children) {
        if (c.pid > 0) {
            reap(c);
        }
        results.push_back(c.result);
    }
    return results;
}

// Reads every child's output to its end, killing each at its deadline, and
// reaps them.
std::vector<RunResult> finishChildren(std::vector<Child>& children)
{
    while (readRound(children)) {
    }
    return reapAll(children);
}

}  // namespace

RunResult runPath(const std::string& path, const std::string& cwd, const RunOptions& options)
{
    std::vector<Child> children{startChild(path, cwd, options)};
    return finishChildren(children)[0];
}

std::vector<RunResult> runAtOnce(Program program, const std::string& cwd, const RunOptions& options, int count)
{
    const std::string path = programPath(program);
    const RunOptions given = withProgramArgs(program, options);
    std::vector<Child> children;
    for (int i = 0; i < count; ++i) {
        children.push_back(startChild(path, cwd, given));
    }
    return finishChildren(children);
}

namespace {

// Why the command does not run, in a few words; empty when it runs, its
// version line then in version.
std::string whyNotRunning(const std::string& path, std::string& version)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0) {
        return "there is no " + path;
    }
    RunOptions options;
    options.hostTool = true;
    options.args = {"version"};
    options.timeoutSeconds = 60;
    const RunResult r = runPath(path, std::filesystem::current_path().string(), options);
    if (r.status == 0 && !r.signaled && !r.timedOut) {
        version = r.out.substr(0, r.out.find('\n'));
        return "";
    }
    // Its own first line says why (the loader's, for a library it cannot find).
    const std::string& said = r.err.empty() ? r.out : r.err;
    if (!said.empty()) {
        return path + " does not run: " + said.substr(0, said.find('\n'));
    }
    return path + " does not run: " +
           (r.signaled ? "killed by signal " + std::to_string(r.status - 128)
                       : "exit status " + std::to_string(r.status));
}

}  // namespace

OpensslCommand chooseOpenssl(const std::string& searchPath, const std::string& systemCommand)
{
    // The first on PATH as a shell finds it: an executable file (an empty
    // entry is the working directory).
    std::string first;
    for (size_t start = 0; first.empty() && start <= searchPath.size();) {
        size_t end = searchPath.find(':', start);
        if (end == std::string::npos) {
            end = searchPath.size();
        }
        const std::string dir = end == start ? "." : searchPath.substr(start, end - start);
        const std::string candidate = dir + "/openssl";
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
            first = candidate;
        }
        start = end + 1;
    }
    OpensslCommand chosen;
    std::vector<std::string> notes;
    if (first.empty()) {
        notes.emplace_back("none on PATH");
    } else {
        const std::string why = whyNotRunning(first, chosen.version);
        if (why.empty()) {
            chosen.path = first;
        } else {
            notes.push_back(why);
        }
    }
    if (chosen.path.empty() && first != systemCommand) {
        const std::string why = whyNotRunning(systemCommand, chosen.version);
        if (why.empty()) {
            chosen.path = systemCommand;
        } else {
            notes.push_back(why);
        }
    }
    std::string noted;
    for (const std::string& note : notes) {
        noted += (noted.empty() ? "" : "; ") + note;
    }
    chosen.said = chosen.path.empty() ? "no openssl command runs: " + noted
                                      : "openssl command: " + chosen.path + " (" + chosen.version + ")" +
                                            (noted.empty() ? "" : "; ") + noted;
    return chosen;
}

const OpensslCommand& opensslCommand()
{
    static const OpensslCommand chosen = [] {
        OpensslCommand c = chooseOpenssl(envOr("PATH", ""), "/usr/bin/openssl");
        std::printf("%s\n", c.said.c_str());
        return c;
    }();
    return chosen;
}

int defaultRunSeconds()
{
    // valgrind and an emulator take some ten times as long as a native run.
    const bool slow = *envOr("SM2TOOLS_WRAPPER", "") != '\0' || !std::string(TEST_EMULATOR).empty();
    return slow ? 600 : 120;
}

Scratch::Scratch()
{
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/sm2tools-test-XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return;
    }
    root_ = tmpl;
    // The unprivileged runs must be able to walk in.
    chmod(root_.c_str(), 0755);
    makeDirs(runDir());
}

Scratch::~Scratch()
{
    if (root_.empty() || std::getenv("SM2TOOLS_KEEP_SCRATCH") != nullptr) {
        return;
    }
    std::error_code ec;
    // Restore write bits a test may have taken away, so removal succeeds.
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            chmod(it->path().c_str(), 0755);
        }
    }
    std::filesystem::remove_all(root_, ec);
}

void writeFile(const std::string& path, const std::string& content, mode_t mode)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    ASSERT_TRUE(out) << "cannot write " << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot read " << path;
    std::ostringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

bool fileExists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

mode_t fileMode(const std::string& path)
{
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

void makeDirs(const std::string& path, mode_t mode)
{
    std::filesystem::create_directories(path);
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

std::vector<std::string> listDir(const std::string& path)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

const std::vector<RefusedArguments>& refusedArguments()
{
    static const std::vector<RefusedArguments> cases = {
        {{"-h"}, "-h"},
        {{"-V"}, "-V"},
        {{"--helpx"}, "--helpx"},
        {{"--HELP"}, "--HELP"},
        {{"help"}, "help"},
        {{""}, ""},
        {{"--"}, "--"},
        {{"--help=all"}, "--help=all"},
        {{"--help", "--version"}, "--version"},
        {{"--version", "extra"}, "extra"},
        {{"private_key.pem"}, "private_key.pem"},
        {{"/etc/passwd", "--help"}, "/etc/passwd"},
        {{"two\nlines\x7f"}, "two\\x0Alines\\x7F"},
    };
    static const std::vector<RefusedArguments> wrapped = {cases[0], cases[5], cases[8], cases[12]};
    return *envOr("SM2TOOLS_WRAPPER", "") != '\0' ? wrapped : cases;
}

std::string outputLostReason(RunOptions::Stdout to)
{
    return std::strerror(to == RunOptions::Stdout::DevFull ? ENOSPC : EBADF);
}

}  // namespace harness

namespace harness {

bool plainBuilds()
{
    return *envOr("SM2TOOLS_BIN_SUFFIX", "") == '\0' && *envOr("SM2TOOLS_WRAPPER", "") == '\0';
}

bool mergedStreamChecks()
{
    return plainBuilds() && std::string(TEST_EMULATOR).empty();
}

bool allocationFaultsPossible()
{
    return plainBuilds();
}

bool allocationSweepsOn()
{
    return TEST_SWEEPS != 0;
}

long countAllocations(Program program, const std::string& cwd)
{
    return countAllocationsOf(programPath(program), cwd, {}, programArgs(program));
}

long countAllocationsOf(const std::string& path, const std::string& cwd, const std::vector<std::string>& extraEnv,
                        const std::vector<std::string>& args)
{
    const std::string countFile = cwd + "/../allocations.count";
    RunOptions options;
    options.args = args;
    options.extraEnv = {std::string("LD_PRELOAD=") + TEST_FAILMALLOC_LIB, "SM2TOOLS_FAIL_MALLOC_SIZE=any",
                        "SM2TOOLS_MALLOC_COUNT=" + countFile};
    options.extraEnv.insert(options.extraEnv.end(), extraEnv.begin(), extraEnv.end());
    RunResult r = runPath(path, cwd, options);
    EXPECT_FALSE(r.signaled) << r.err;
    long count = std::strtol(readFile(countFile).c_str(), nullptr, 10);
    std::remove(countFile.c_str());
    EXPECT_GT(count, 0);
    return count;
}

std::vector<RunResult> runWithEachAllocationFailing(Program program, const std::string& cwd, long count, long first)
{
    return runPathWithEachAllocationFailing(programPath(program), cwd, count, {}, first, programArgs(program));
}

std::vector<RunResult> runPathWithEachAllocationFailing(const std::string& path, const std::string& cwd, long count,
                                                        const std::vector<std::string>& extraEnv, long first,
                                                        const std::vector<std::string>& args)
{
    first = std::max(1L, first);
    std::vector<RunResult> results(static_cast<size_t>(std::max(0L, count - first + 1)));
    std::atomic<long> next(first);
    auto worker = [&]() {
        for (long k = next++; k <= count; k = next++) {
            RunOptions options;
            options.args = args;
            options.extraEnv = {std::string("LD_PRELOAD=") + TEST_FAILMALLOC_LIB, "SM2TOOLS_FAIL_MALLOC_SIZE=any",
                                "SM2TOOLS_FAIL_MALLOC_NTH=" + std::to_string(k)};
            options.extraEnv.insert(options.extraEnv.end(), extraEnv.begin(), extraEnv.end());
            options.timeoutSeconds = sweepRunSeconds();
            options.crashDir = cwd + "/..";
            results[static_cast<size_t>(k - first)] = runPath(path, cwd, options);
        }
    };
    unsigned jobs = std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < jobs; ++i) {
        threads.emplace_back(worker);
    }
    for (std::thread& t : threads) {
        t.join();
    }
    return results;
}

int sweepRunSeconds()
{
    return std::string(TEST_EMULATOR).empty() ? 5 : 60;
}

namespace {

// One mapping of /proc/self/maps.
struct Mapping {
    uintptr_t start = 0;
    uintptr_t end = 0;
    uintptr_t offset = 0;
    std::string path;
};

struct Symbol {
    uintptr_t start = 0;
    uintptr_t size = 0;
    std::string name;
};

std::string commandOutput(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    pclose(p);
    return out;
}

std::string shellQuoted(const std::string& word)
{
    std::string quoted = "'";
    for (char c : word) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// nm's POSIX listing of the defined symbols of file: "name type value [size]".
std::vector<std::vector<std::string>> nmListing(const std::string& file, bool dynamic)
{
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(
        commandOutput("nm -P -S --defined-only " + std::string(dynamic ? "-D " : "") + shellQuoted(file) + " 2>/dev/null"));
    std::string line;
    while (std::getline(in, line)) {
        rows.push_back(splitWords(line));
    }
    return rows;
}

std::mutex symbolsMutex;

// The function symbols of an object, by address, from its symbol table or,
// where that is stripped, its dynamic one.
const std::vector<Symbol>& functionSymbols(const std::string& file)
{
    static std::map<std::string, std::vector<Symbol>> cache;
    auto found = cache.find(file);
    if (found != cache.end()) {
        return found->second;
    }
    std::vector<Symbol>& symbols = cache[file];
    for (bool dynamic : {false, true}) {
        for (const std::vector<std::string>& row : nmListing(file, dynamic)) {
            if (row.size() >= 3 && std::string("TtWwi").find(row[1][0]) != std::string::npos) {
                Symbol sym;
                sym.name = row[0].substr(0, row[0].find('@'));  // BN_CTX_end@@OPENSSL_3.0.0
                sym.start = std::strtoull(row[2].c_str(), nullptr, 16);
                sym.size = row.size() >= 4 ? std::strtoull(row[3].c_str(), nullptr, 16) : 0;
                symbols.push_back(sym);
            }
        }
        if (!symbols.empty()) {
            break;
        }
    }
    std::sort(symbols.begin(), symbols.end(), [](const Symbol& a, const Symbol& b) { return a.start < b.start; });
    return symbols;
}

// The names the static libcrypto linked into certcheck defines.
const std::set<std::string>& staticLibrarySymbols()
{
    static std::set<std::string> names;
    static bool read = false;
    if (!read) {
        read = true;
        const std::string archive = TEST_CERTCHECK_CRYPTO_STATIC;
        if (!archive.empty()) {
            for (const std::vector<std::string>& row : nmListing(archive, false)) {
                if (row.size() >= 2 && row[0].back() != ']' && row[0].back() != ':') {
                    names.insert(row[0]);
                }
            }
        }
    }
    return names;
}

// Whether the ELF file is position-independent (its addresses count from its load base).
bool loadedAtBase(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    unsigned char header[18] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    const int type = header[5] == 2 ? (header[16] << 8 | header[17]) : (header[17] << 8 | header[16]);
    return type != 2;  // ET_EXEC is linked at its own addresses
}

// The function at an address of file, or "" when none is known there.
std::string symbolAt(const std::string& file, uintptr_t address)
{
    const std::vector<Symbol>& symbols = functionSymbols(file);
    auto after = std::upper_bound(symbols.begin(), symbols.end(), address,
                                  [](uintptr_t a, const Symbol& sym) { return a < sym.start; });
    if (after == symbols.begin()) {
        return "";
    }
    const Symbol& sym = *(after - 1);
    return sym.size == 0 || address < sym.start + sym.size ? sym.name : "";
}

// A symbol as its source spells it: a C++ one demangled, and a copy the
// compiler made of a function (gcc's "f.isra.0", "f.part.0", "f.cold",
// "[clone .constprop.0]") named as the function, which it is to the source.
std::string readable(const std::string& symbol)
{
    int status = 0;
    char* name = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
    std::string text = status == 0 && name != nullptr ? name : symbol.substr(0, symbol.find('.', 1));
    std::free(name);
    const size_t clone = text.find(" [clone ");
    return clone == std::string::npos ? text : text.substr(0, clone);
}

bool startsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

std::string hex(uintptr_t value)
{
    std::ostringstream out;
    out << "0x" << std::hex << value;
    return out.str();
}

const char* const kUnexported = "an unexported function";

// What a crash report's address is: its object, and the function there.
struct Frame {
    bool mapped = false;
    bool onBehalf = false;  // the C library or the failmalloc module, acting for its caller
    bool inLibrary = false;
    bool staticLibrary = false;
    std::string object;
    // The function; in the shared libcrypto or libssl, where no symbol is
    // known, "an unexported function"; elsewhere its address in its object.
    std::string name;
    std::string address;  // its address in its object

    // The name, with the address where the name does not tell the function.
    std::string shown() const
    {
        return name == kUnexported ? name + " (" + address + ")" : name;
    }
};

Frame frameAt(uintptr_t address, const std::vector<Mapping>& maps, const std::string& programFile)
{
    Frame frame;
    auto m = std::find_if(maps.begin(), maps.end(),
                          [address](const Mapping& mp) { return address >= mp.start && address < mp.end; });
    if (m == maps.end()) {
        frame.name = hex(address);
        return frame;
    }
    frame.mapped = true;
    frame.object = std::filesystem::path(m->path).filename().string();
    // The C library (before glibc 2.34, with its threads, dl and rt parts
    // apart) and the module act on behalf of their caller.
    bool libc = frame.object == "[vdso]";
    for (const char* part : {"libc.so", "libc-", "libpthread", "libdl", "librt", "ld-linux", "ld-"}) {
        libc = libc || startsWith(frame.object, part);
    }
    frame.onBehalf = m->path == TEST_FAILMALLOC_LIB || libc;
    uintptr_t base = m->start - m->offset;
    for (const Mapping& other : maps) {
        if (other.path == m->path && other.offset == 0) {
            base = other.start;
            break;
        }
    }
    const bool file = !m->path.empty() && m->path[0] == '/';
    const uintptr_t at = !file || !loadedAtBase(m->path) ? address : address - base;
    const std::string symbol = file ? symbolAt(m->path, at) : "";
    frame.address = hex(at);
    frame.name = symbol.empty() ? frame.address : readable(symbol);
    if (startsWith(frame.object, "libcrypto") || startsWith(frame.object, "libssl")) {
        frame.inLibrary = true;
        // Named apart from its address, which is one build's: a point release
        // of the same series moves it.
        if (symbol.empty()) {
            frame.name = kUnexported;
        }
    } else if (m->path == programFile && !symbol.empty() && staticLibrarySymbols().count(symbol) != 0) {
        frame.inLibrary = true;
        frame.staticLibrary = true;
    }
    return frame;
}

}  // namespace

CrashSite placeCrash(const std::string& programFile, const RunResult& r)
{
    CrashSite site;
    for (const char* heap : {"free(): ", "malloc(): ", "double free or corruption", "corrupted size vs. prev_size",
                             "malloc_consolidate"}) {
        if (r.err.find(heap) != std::string::npos) {
            site.where = "the C library found the heap corrupted: " + r.err;
            return site;
        }
    }
    if (r.crashReport.empty()) {
        site.where = "no crash report (" + std::to_string(r.status) + ")";
        return site;
    }
    uintptr_t pc = 0;
    std::vector<uintptr_t> frames;
    std::vector<Mapping> maps;
    std::istringstream in(r.crashReport);
    std::string line;
    bool inMaps = false;
    bool complete = false;
    while (std::getline(in, line)) {
        if (line == "end") {
            complete = true;
        } else if (inMaps) {
            // start-end perms offset dev inode [path]
            std::vector<std::string> f = splitWords(line);
            Mapping m;
            m.start = std::strtoull(f[0].c_str(), nullptr, 16);
            m.end = std::strtoull(f[0].substr(f[0].find('-') + 1).c_str(), nullptr, 16);
            m.offset = f.size() > 2 ? std::strtoull(f[2].c_str(), nullptr, 16) : 0;
            m.path = f.size() > 5 ? f[5] : "";
            maps.push_back(m);
        } else if (line == "maps") {
            inMaps = true;
        } else if (startsWith(line, "pc ")) {
            pc = std::strtoull(line.c_str() + 3, nullptr, 16);
        } else if (startsWith(line, "frame ")) {
            frames.push_back(std::strtoull(line.c_str() + 6, nullptr, 16));
        }
    }
    if (!complete) {
        site.where = "a crash report cut short";
        return site;
    }
    // From the interrupted instruction on; the frames above it are the
    // handler's. Its callers' frames are return addresses, one past the call.
    std::vector<uintptr_t> addresses;
    auto interrupted = std::find(frames.begin(), frames.end(), pc);
    if (pc != 0 && interrupted != frames.end()) {
        addresses.push_back(pc);
        for (auto it = interrupted + 1; it != frames.end(); ++it) {
            addresses.push_back(*it - 1);
        }
    } else {
        addresses = frames;
        if (pc != 0) {
            addresses.insert(addresses.begin(), pc);
        }
    }
    std::lock_guard<std::mutex> lock(symbolsMutex);
    for (auto it = addresses.begin(); it != addresses.end(); ++it) {
        const Frame frame = frameAt(*it, maps, programFile);
        if (!frame.mapped) {
            site.where = frame.name + ", in no mapping";
            return site;
        }
        if (frame.onBehalf) {
            continue;
        }
        site.inLibrary = frame.inLibrary;
        site.function = frame.name;
        // The frame above names the call that led there: the same function
        // crashes for another caller's bug as well as for its own.
        const Frame caller = it + 1 != addresses.end() ? frameAt(*(it + 1), maps, programFile) : Frame();
        site.caller = caller.mapped ? caller.name : "nothing";
        site.where = frame.shown() + (frame.staticLibrary ? " (static libcrypto)" : "") + " in " + frame.object +
                     ", called from " + (caller.mapped ? caller.shown() + " in " + caller.object : site.caller);
        return site;
    }
    site.where = "no frame outside the C library in the crash report";
    return site;
}

bool listedLibraryCrash(const CrashSite& site, const LibraryFaults& faults)
{
    return site.inLibrary && std::any_of(faults.crashSites.begin(), faults.crashSites.end(),
                                         [&site](const LibraryCrashSite& listed) {
                                             return site.function == listed.function && site.caller == listed.caller;
                                         });
}

std::string libraryCrashSummary(const std::map<std::string, long>& sites)
{
    long total = 0;
    std::string at;
    for (const auto& entry : sites) {
        total += entry.second;
        at += (at.empty() ? "" : ", ") + entry.first + " (" + std::to_string(entry.second) + ")";
    }
    return std::to_string(total) + " runs crashed inside the library" + (at.empty() ? "" : ", at " + at);
}

void expectNoFailedAllocationPrints(Program program, const std::string& cwd, const std::string& never,
                                    const std::vector<int>& statuses, const RunResult& clean,
                                    const LibraryFaults& faults)
{
    expectNoFailedAllocationPrints(program, cwd, std::vector<std::string>{never}, statuses, clean, faults);
}

void expectNoFailedAllocationPrints(Program program, const std::string& cwd, const std::vector<std::string>& never,
                                    const std::vector<int>& statuses, const RunResult& clean,
                                    const LibraryFaults& faults)
{
    expectNoFailedAllocationPrintsFrom(1, program, cwd, never, statuses, clean, faults);
}

void expectNoFailedAllocationPrintsFrom(long first, Program program, const std::string& cwd,
                                        const std::vector<std::string>& never, const std::vector<int>& statuses,
                                        const RunResult& clean, const LibraryFaults& faults)
{
    expectNoFailedAllocationPrintsOf(programPath(program), cwd, never, statuses, clean, faults, {}, first,
                                     programArgs(program));
}

void expectNoFailedAllocationPrintsOf(const std::string& path, const std::string& cwd,
                                      const std::vector<std::string>& never, const std::vector<int>& statuses,
                                      const RunResult& clean, const LibraryFaults& faults,
                                      const std::vector<std::string>& extraEnv, long first,
                                      const std::vector<std::string>& args)
{
    long count = countAllocationsOf(path, cwd, extraEnv, args);
    first = std::max(1L, first);
    std::vector<RunResult> runs = runPathWithEachAllocationFailing(path, cwd, count, extraEnv, first, args);
    long changed = 0;
    long hung = 0;
    std::map<std::string, long> crashes;
    for (size_t i = 0; i < runs.size(); ++i) {
        const RunResult& r = runs[i];
        const long k = first + static_cast<long>(i);
        if (r.timedOut) {
            ++hung;
            EXPECT_TRUE(faults.hangs) << "allocation " << k << ": the run hung";
            EXPECT_EQ(r.out + r.err, "") << "allocation " << k << ": the run hung after printing";
            continue;
        }
        for (const std::string& text : never) {
            EXPECT_EQ((r.out + r.err).find(text), std::string::npos) << "allocation " << k << ": " << r.out << r.err;
        }
        if (r.signaled) {
            const CrashSite site = placeCrash(path, r);
            if (listedLibraryCrash(site, faults)) {
                ++crashes[site.where];
            } else {
                ADD_FAILURE() << "allocation " << k << ": status " << r.status << ", crashed at " << site.where
                              << (site.inLibrary ? " (inside the library, but not at a site this series lists)" : "")
                              << ": " << r.err;
            }
            continue;
        }
        EXPECT_NE(std::find(statuses.begin(), statuses.end(), r.status), statuses.end())
            << "allocation " << k << ": status " << r.status;
        changed += r.out != clean.out ? 1 : 0;
    }
    if (first > 1) {
        std::printf("allocations %ld to %ld of %ld failed in turn, ", first, count, count);
    } else {
        std::printf("%ld allocations failed in turn, ", count);
    }
    std::printf("%ld of them changed what the run printed, %ld hung, %s\n", changed, hung,
                libraryCrashSummary(crashes).c_str());
}

}  // namespace harness

namespace harness {

namespace {

std::string utf8(unsigned long cp)
{
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
    return out;
}

// A roff text as it reads: escapes undone, font changes dropped.
std::string unroff(const std::string& text)
{
    static const std::vector<std::pair<std::string, std::string>> named = {
        {"\\(aq", "'"}, {"\\(dq", "\""}, {"\\(lq", "\u201c"}, {"\\(rq", "\u201d"}, {"\\(rs", "\\"},
        {"\\(bu", "\u2022"}, {"\\fB", ""}, {"\\fI", ""}, {"\\fR", ""}, {"\\fP", ""}, {"\\-", "-"},
        {"\\e", "\\"}, {"\\%", ""}, {"\\:", ""}, {"\\&", ""}, {"\\ ", " "}};
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool done = false;
        for (const auto& n : named) {
            if (text.compare(i, n.first.size(), n.first) == 0) {
                out += n.second;
                i += n.first.size();
                done = true;
                break;
            }
        }
        if (!done && text.compare(i, 3, "\\[u") == 0) {
            const size_t end = text.find(']', i);
            const unsigned long cp = std::stoul(text.substr(i + 3, end - i - 3), nullptr, 16);
            out += utf8(cp);
            i = end + 1;
            done = true;
        }
        if (!done) {
            out += text[i++];
        }
    }
    return out;
}

// A macro's arguments, a quoted one as one.
std::vector<std::string> macroArgs(const std::string& rest)
{
    std::vector<std::string> args;
    size_t i = 0;
    while (i < rest.size()) {
        if (rest[i] == ' ') {
            ++i;
        } else if (rest[i] == '"') {
            const size_t end = rest.find('"', i + 1);
            args.push_back(rest.substr(i + 1, end - i - 1));
            i = end == std::string::npos ? rest.size() : end + 1;
        } else {
            const size_t end = std::min(rest.find(' ', i), rest.size());
            args.push_back(rest.substr(i, end - i));
            i = end;
        }
    }
    return args;
}

// The text of one line of the source: a font macro's arguments (.B and .I
// joined by spaces, the alternating ones such as .BI run together), or the
// line itself; empty for any other request.
std::string lineText(const std::string& line)
{
    if (line.empty() || line[0] != '.') {
        return unroff(line);
    }
    const size_t space = line.find(' ');
    const std::string macro = line.substr(1, space == std::string::npos ? std::string::npos : space - 1);
    const std::vector<std::string> args = macroArgs(space == std::string::npos ? "" : line.substr(space + 1));
    static const std::set<std::string> alternating = {"BI", "IB", "RB", "BR", "RI", "IR"};
    std::string text;
    if (macro == "B" || macro == "I") {
        for (const std::string& a : args) {
            text += (text.empty() ? "" : " ") + a;
        }
    } else if (alternating.count(macro) != 0) {
        for (const std::string& a : args) {
            text += a;
        }
    }
    return unroff(text);
}

// The source lines of one section, from its .SH to the next.
std::vector<std::string> sectionLines(const std::vector<std::string>& lines, const std::string& name)
{
    std::vector<std::string> section;
    bool in = false;
    for (const std::string& line : lines) {
        if (line.rfind(".SH ", 0) == 0) {
            in = line == ".SH " + name;
        } else if (in) {
            section.push_back(line);
        }
    }
    return section;
}

// The term of each .TP entry of a section.
std::vector<std::string> entryTerms(const std::vector<std::string>& section)
{
    std::vector<std::string> terms;
    for (size_t i = 0; i + 1 < section.size(); ++i) {
        if (section[i] == ".TP") {
            terms.push_back(lineText(section[i + 1]));
        }
    }
    return terms;
}

// The groups of a usage line: its words, a bracket with what it holds as one.
std::vector<std::string> usageGroups(const std::string& text)
{
    std::vector<std::string> groups;
    int depth = 0;
    std::string group;
    for (char c : text) {
        if (c == ' ' && depth == 0) {
            if (!group.empty()) {
                groups.push_back(group);
            }
            group.clear();
            continue;
        }
        depth += c == '[' ? 1 : c == ']' ? -1 : 0;
        group += c;
    }
    if (!group.empty()) {
        groups.push_back(group);
    }
    return groups;
}

std::vector<std::vector<std::string>> helpBlocks(const std::string& help)
{
    std::vector<std::vector<std::string>> blocks(1);
    std::istringstream in(help);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) {
            blocks.emplace_back();
        } else {
            blocks.back().push_back(line);
        }
    }
    return blocks;
}

std::string padded(const std::string& text, size_t width)
{
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// The usage lines: the page's first form, broken where help breaks it
// (after as many groups), then the others as alternatives.
std::string documentedUsage(const std::vector<std::string>& helpUsage, const ManPage& page)
{
    const std::string prefix = "Usage: ";
    const std::string indent(prefix.size() + page.name.size() + 1, ' ');
    std::vector<size_t> counts;  // the groups on each line help gives the first form
    for (size_t i = 0; i < helpUsage.size() && (i == 0 || helpUsage[i].rfind(indent, 0) == 0); ++i) {
        counts.push_back(usageGroups(helpUsage[i].substr(std::min(helpUsage[i].size(), indent.size()))).size());
    }
    std::vector<std::string> groups = usageGroups(page.synopsis.empty() ? "" : page.synopsis[0]);
    if (!groups.empty()) {
        groups.erase(groups.begin());  // the program's name
    }
    counts.resize(std::max<size_t>(counts.size(), 1));
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
        const size_t take = i + 1 == counts.size() ? groups.size() - next : std::min(counts[i], groups.size() - next);
        std::string joined;
        for (size_t k = 0; k < take; ++k) {
            joined += (k == 0 ? "" : " ") + groups[next++];
        }
        out += (i == 0 ? prefix + page.name + " " : indent) + joined + "\n";
    }
    std::string alternatives;
    for (size_t f = 1; f < page.synopsis.size(); ++f) {
        const std::string& form = page.synopsis[f];
        alternatives += (alternatives.empty() ? "" : " | ") + form.substr(std::min(form.size(), page.name.size() + 1));
    }
    return out + std::string(prefix.size(), ' ') + page.name + " " + alternatives + "\n";
}

// Each option line of help by its term (what stands before its first two
// spaces), with what it says of the option, one text a line.
std::map<std::string, std::vector<std::string>> helpEntries(const std::vector<std::string>& block)
{
    std::map<std::string, std::vector<std::string>> entries;
    std::vector<std::string>* current = nullptr;
    for (const std::string& line : block) {
        const size_t start = line.find_first_not_of(' ');
        if (start == 2) {
            const size_t gap = line.find("  ", start);
            current = &entries[line.substr(start, gap - start)];
            current->push_back(gap == std::string::npos ? "" : line.substr(line.find_first_not_of(' ', gap)));
        } else if (current != nullptr && start != std::string::npos) {
            current->push_back(line.substr(start));
        }
    }
    return entries;
}

const size_t kTermWidth = 20;   // an option line's term, after two spaces
const size_t kLabelWidth = 17;  // a defaults line's label and colon, after two spaces

std::string documentedOptions(const std::vector<std::string>& block, const std::vector<std::string>& tableTerms)
{
    const std::map<std::string, std::vector<std::string>> entries = helpEntries(block);
    std::string out;
    for (const std::string& term : tableTerms) {
        const auto e = entries.find(term);
        const std::vector<std::string> says =
            e != entries.end() ? e->second : std::vector<std::string>{"(no line in the help)"};
        for (size_t k = 0; k < says.size(); ++k) {
            out += "  " + padded(k == 0 ? term : "", kTermWidth) + says[k] + "\n";
        }
    }
    return out;
}

std::string documentedDefaults(const ManPage& page, const std::string& heading,
                               const std::vector<DefaultsLine>& defaults, bool verifier)
{
    std::string out = heading + "\n";
    auto line = [&out](const std::string& label, const std::string& value) {
        out += "  " + padded(label.empty() ? "" : label + ":", kLabelWidth) + value + "\n";
    };
    for (size_t i = 0; i < defaults.size(); ++i) {
        line(defaults[i].label, (i < page.files.size() ? page.files[i] : "(not in FILES)") + defaults[i].afterPath);
        for (const std::string& below : defaults[i].below) {
            line("", below);
        }
    }
    if (verifier) {
        line("SM2 identifier", page.setsId ? "\"" + page.id + "\"" : "the library's default");
        line("explains", page.explainsByDefault ? "by default (an explain build)" : "with --explain");
    }
    line("built with", OPENSSL_VERSION_TEXT);
    return out;
}

}  // namespace

ManPage readManPage(const std::string& path)
{
    std::vector<std::string> lines;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    ManPage page;
    for (const std::string& line : lines) {
        if (line.rfind(".TH ", 0) == 0) {
            const std::vector<std::string> args = macroArgs(line.substr(4));
            page.name = args.empty() ? "" : args[0];
            std::transform(page.name.begin(), page.name.end(), page.name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            page.section = args.size() > 1 ? args[1] : "";
        }
    }
    std::string form;
    for (const std::string& line : sectionLines(lines, "SYNOPSIS")) {
        if (line == ".br") {
            page.synopsis.push_back(form);
            form.clear();
        } else {
            form += (form.empty() ? "" : " ") + lineText(line);
        }
    }
    page.synopsis.push_back(form);
    page.options = entryTerms(sectionLines(lines, "OPTIONS"));
    page.files = entryTerms(sectionLines(lines, "FILES"));
    const std::string text = readFile(path);
    const std::string idSays = "This build checks SM2 signatures with the identifier \\(lq";
    const size_t id = text.find(idSays);
    page.setsId = id != std::string::npos;
    if (page.setsId) {
        const size_t from = id + idSays.size();
        page.id = unroff(text.substr(from, text.find("\\(rq.", from) - from));
    }
    page.explainsByDefault = text.find("This build was made with it") != std::string::npos;
    return page;
}

std::string manPagePath(Program program, const std::string& programName)
{
    std::string file = programPath(program);
    const std::string suffix = envOr("SM2TOOLS_BIN_SUFFIX", "");
    file = file.substr(0, file.size() - suffix.size());
    file = file.substr(file.rfind('/') + 1);
    const std::string build = file.substr(std::min(file.size(), programName.size() + 1));
    return std::string(TEST_BINARY_DIR) + "/man-" + build + "/" + programName + ".1";
}

std::string documentedHelp(const std::string& help, const ManPage& page, const std::vector<std::string>& tableTerms,
                           const std::string& heading, const std::vector<DefaultsLine>& defaults, bool verifier)
{
    std::vector<std::vector<std::string>> blocks = helpBlocks(help);
    blocks.resize(std::max<size_t>(blocks.size(), 3));
    std::string paragraph;
    for (const std::string& line : blocks[1]) {
        paragraph += line + "\n";
    }
    return documentedUsage(blocks[0], page) + "\n" + paragraph + "\n" + documentedOptions(blocks[2], tableTerms) +
           "\n" + documentedDefaults(page, heading, defaults, verifier) + "\nManual page: " + page.name + "(" +
           page.section + "), \"man " + page.name + "\".\n";
}

void expectDocumentedHelp(const std::string& help, const ManPage& page, const std::vector<std::string>& tableTerms,
                          const std::string& heading, const std::vector<DefaultsLine>& defaults, bool verifier)
{
    std::set<std::string> documented(page.options.begin(), page.options.end());
    documented.erase("--help");
    documented.erase("--version");
    EXPECT_EQ(documented, std::set<std::string>(tableTerms.begin(), tableTerms.end()))
        << "the page's OPTIONS (above) and the table of options (below) name other options";
    // Nor does the prose name an option that neither has.
    std::set<std::string> names = {"--help", "--version"};
    for (const std::string& term : tableTerms) {
        names.insert(term.substr(0, term.find('=')));
    }
    for (size_t at = help.find("--"); at != std::string::npos; at = help.find("--", at + 2)) {
        const size_t end = help.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", at + 2);
        const std::string name = help.substr(at, end - at);
        EXPECT_EQ(names.count(name), 1U) << "the help names " << name << ", which the table has not";
        at = end == std::string::npos ? help.size() : end - 2;
    }
    EXPECT_EQ(help, documentedHelp(help, page, tableTerms, heading, defaults, verifier));
}

}  // namespace harness
