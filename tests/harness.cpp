#include "harness.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

std::string programPath(Program program)
{
    const char* path = "";
    switch (program) {
#ifdef TEST_CERTCHECK_BIN
    case Program::Certcheck: path = TEST_CERTCHECK_BIN; break;
    case Program::CertcheckFromCert: path = TEST_CERTCHECK_FROM_CERT_BIN; break;
    case Program::CertcheckId: path = TEST_CERTCHECK_ID_BIN; break;
    case Program::CertcheckEmptyId: path = TEST_CERTCHECK_EMPTY_ID_BIN; break;
    case Program::CertcheckOwnId: path = TEST_CERTCHECK_OWN_ID_BIN; break;
    case Program::CertcheckExplain: path = TEST_CERTCHECK_EXPLAIN_BIN; break;
    case Program::CertcheckFromCertExplain: path = TEST_CERTCHECK_EXPLAIN_FROM_CERT_BIN; break;
    case Program::CertcheckIdExplain: path = TEST_CERTCHECK_EXPLAIN_ID_BIN; break;
    case Program::CertcheckEmptyIdExplain: path = TEST_CERTCHECK_EXPLAIN_EMPTY_ID_BIN; break;
    case Program::CertcheckOwnIdExplain: path = TEST_CERTCHECK_EXPLAIN_OWN_ID_BIN; break;
#else
    case Program::Certcheck:
    case Program::CertcheckFromCert:
    case Program::CertcheckId:
    case Program::CertcheckEmptyId:
    case Program::CertcheckOwnId:
    case Program::CertcheckExplain:
    case Program::CertcheckFromCertExplain:
    case Program::CertcheckIdExplain:
    case Program::CertcheckEmptyIdExplain:
    case Program::CertcheckOwnIdExplain: ADD_FAILURE() << "certcheck is not built"; break;
#endif
    case Program::Sigverify: path = TEST_SIGVERIFY_BIN; break;
    case Program::SigverifyId: path = TEST_SIGVERIFY_ID_BIN; break;
    case Program::SigverifyEmptyId: path = TEST_SIGVERIFY_EMPTY_ID_BIN; break;
    case Program::SigverifyOwnId: path = TEST_SIGVERIFY_OWN_ID_BIN; break;
    case Program::SigverifyExplain: path = TEST_SIGVERIFY_EXPLAIN_BIN; break;
    case Program::SigverifyIdExplain: path = TEST_SIGVERIFY_EXPLAIN_ID_BIN; break;
    case Program::SigverifyEmptyIdExplain: path = TEST_SIGVERIFY_EXPLAIN_EMPTY_ID_BIN; break;
    case Program::SigverifyOwnIdExplain: path = TEST_SIGVERIFY_EXPLAIN_OWN_ID_BIN; break;
    case Program::Eckeygen: path = TEST_ECKEYGEN_BIN; break;
    case Program::EckeygenSplit: path = TEST_ECKEYGEN_SPLIT_BIN; break;
    }
    return std::string(path) + envOr("SM2TOOLS_BIN_SUFFIX", "");
}

bool runningAsRoot()
{
    return geteuid() == 0;
}

RunResult run(Program program, const std::string& cwd, const RunOptions& options)
{
    return runPath(programPath(program), cwd, options);
}

RunResult runPath(const std::string& path, const std::string& cwd, const RunOptions& options)
{
    std::vector<std::string> argv;
    if (options.unprivileged && runningAsRoot()) {
        argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    }
    for (const std::string& word : splitWords(envOr("SM2TOOLS_WRAPPER", ""))) {
        argv.push_back(word);
    }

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

    // Programs built for another CPU run through its user-mode emulator. A
    // preload is for the emulated program: the emulator's own loader would
    // refuse the foreign module, so it goes to the emulator's -E instead.
    const std::vector<std::string> emulator = splitWords(TEST_EMULATOR);
    if (!emulator.empty()) {
        argv.insert(argv.end(), emulator.begin(), emulator.end());
        std::string preload;
        env.erase(std::remove_if(env.begin(), env.end(),
                                 [&preload](const std::string& e) {
                                     if (e.compare(0, 11, "LD_PRELOAD=") != 0) {
                                         return false;
                                     }
                                     preload = e;  // the last one set wins, as in an environment
                                     return true;
                                 }),
                  env.end());
        if (!preload.empty()) {
            argv.push_back("-E");
            argv.push_back(preload);
        }
    }
    argv.push_back(path);

    std::vector<char*> cargv;
    for (std::string& a : argv) {
        cargv.push_back(&a[0]);
    }
    cargv.push_back(nullptr);
    std::vector<char*> cenv;
    for (std::string& e : env) {
        cenv.push_back(&e[0]);
    }
    cenv.push_back(nullptr);

    int outPipe[2];
    int errPipe[2];
    RunResult result;
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return result;
    }
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(options.mergedOutput ? outPipe[1] : errPipe[1], 2);
        close(0);  // the programs must not depend on standard input
        umask(options.umask);
        if (chdir(cwd.c_str()) != 0) {
            dprintf(2, "harness: chdir %s: %s\n", cwd.c_str(), std::strerror(errno));
            _exit(127);
        }
        if (options.addressSpaceLimit > 0) {
            rlimit limit{options.addressSpaceLimit, options.addressSpaceLimit};
            if (setrlimit(RLIMIT_AS, &limit) != 0) {
                dprintf(2, "harness: setrlimit: %s\n", std::strerror(errno));
                _exit(127);
            }
        }
        execvpe(cargv[0], cargv.data(), cenv.data());
        dprintf(2, "harness: exec %s: %s\n", cargv[0], std::strerror(errno));
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    bool outOpen = true;
    bool errOpen = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
    while (outOpen || errOpen) {
        pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
        int wait = -1;
        if (options.timeoutSeconds > 0 && !result.timedOut) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            wait = static_cast<int>(std::max<long long>(0, left.count()));
        }
        int ready = poll(fds, 2, wait);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (ready == 0) {
            // Out of time: killed, and what it wrote is still read to the end.
            kill(pid, SIGKILL);
            result.timedOut = true;
            continue;
        }
        if (outOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            drain(outPipe[0], result.out, outOpen);
        }
        if (errOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            drain(errPipe[0], result.err, errOpen);
        }
    }
    close(outPipe[0]);
    close(errPipe[0]);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wstatus)) {
        result.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        result.signaled = true;
        result.status = 128 + WTERMSIG(wstatus);
    }
    return result;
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

}  // namespace harness

namespace harness {

bool allocationFaultsPossible()
{
    return *envOr("SM2TOOLS_BIN_SUFFIX", "") == '\0' && *envOr("SM2TOOLS_WRAPPER", "") == '\0';
}

bool allocationSweepsOn()
{
    return TEST_SWEEPS != 0;
}

long countAllocations(Program program, const std::string& cwd)
{
    const std::string countFile = cwd + "/../allocations.count";
    RunOptions options;
    options.extraEnv = {std::string("LD_PRELOAD=") + TEST_FAILMALLOC_LIB, "SM2TOOLS_FAIL_MALLOC_SIZE=any",
                        "SM2TOOLS_MALLOC_COUNT=" + countFile};
    RunResult r = run(program, cwd, options);
    EXPECT_FALSE(r.signaled) << r.err;
    long count = std::strtol(readFile(countFile).c_str(), nullptr, 10);
    std::remove(countFile.c_str());
    EXPECT_GT(count, 0);
    return count;
}

std::vector<RunResult> runWithEachAllocationFailing(Program program, const std::string& cwd, long count)
{
    std::vector<RunResult> results(static_cast<size_t>(count));
    std::atomic<long> next(1);
    auto worker = [&]() {
        for (long k = next++; k <= count; k = next++) {
            RunOptions options;
            options.extraEnv = {std::string("LD_PRELOAD=") + TEST_FAILMALLOC_LIB, "SM2TOOLS_FAIL_MALLOC_SIZE=any",
                                "SM2TOOLS_FAIL_MALLOC_NTH=" + std::to_string(k)};
            options.timeoutSeconds = sweepRunSeconds();
            results[static_cast<size_t>(k - 1)] = run(program, cwd, options);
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

bool abortedInLibrary(const RunResult& r)
{
    return r.signaled && r.status == 128 + SIGABRT && r.err.find("OpenSSL internal error: assertion failed") != std::string::npos;
}

void expectNoFailedAllocationPrints(Program program, const std::string& cwd, const std::string& never,
                                    const std::vector<int>& statuses, const RunResult& clean,
                                    const LibraryFaults& faults)
{
    long count = countAllocations(program, cwd);
    std::vector<RunResult> runs = runWithEachAllocationFailing(program, cwd, count);
    long changed = 0;
    long hung = 0;
    long aborted = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        const RunResult& r = runs[i];
        if (r.timedOut) {
            ++hung;
            EXPECT_TRUE(faults.hangs) << "allocation " << i + 1 << ": the run hung";
            EXPECT_EQ(r.out + r.err, "") << "allocation " << i + 1 << ": the run hung after printing";
            continue;
        }
        if (faults.aborts && abortedInLibrary(r)) {
            ++aborted;
            EXPECT_EQ((r.out + r.err).find(never), std::string::npos) << "allocation " << i + 1 << ": " << r.out << r.err;
            continue;
        }
        EXPECT_EQ((r.out + r.err).find(never), std::string::npos) << "allocation " << i + 1 << ": " << r.out << r.err;
        EXPECT_FALSE(r.signaled) << "allocation " << i + 1 << ": " << r.err;
        EXPECT_NE(std::find(statuses.begin(), statuses.end(), r.status), statuses.end())
            << "allocation " << i + 1 << ": status " << r.status;
        changed += r.out != clean.out ? 1 : 0;
    }
    std::printf("%ld allocations failed in turn, %ld of them changed what the run printed, %ld hung, %ld ended in "
                "the library's own assertion\n",
                count, changed, hung, aborted);
}

}  // namespace harness
