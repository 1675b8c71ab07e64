/* A signal at a chosen step of a run, loaded with LD_PRELOAD: the file and
 * stream calls a run makes are counted, each by its own name, and one of
 * them raises the signal, as a user's Ctrl-C or a kill would come then.
 *
 * SM2TOOLS_RAISE_AT=SIGNAL:CALL:N[:after]  before the Nth call of CALL (or
 *     after it has returned), raise(SIGNAL); SIGNAL is INT, TERM, HUP, QUIT
 *     or a number. The signal is set to its default action and unblocked at
 *     the start, as in a program started from an interactive shell, whatever
 *     the test inherited; and no core file is written (SIGQUIT's would be one
 *     more file where the test counts them).
 * SM2TOOLS_RAISE_IGNORED=1  the signal is ignored from the start instead, as
 *     under nohup.
 * SM2TOOLS_STEP_LOG=FILE  appends "CALL N" for each counted call, in order,
 *     so that a test can find every step of a run.
 *
 * The calls counted: open, open64, openat, mkstemp, mkstemp64, fchmod,
 * fdopen, fwrite, fputs, fflush, fsync, fclose, close, flock, lstat, lstat64,
 * rename, renameat2, link, unlink. Each goes on to the next definition
 * (RTLD_NEXT): another module preloaded after this one (tests/shims/failfileops.c)
 * still sees it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static int raiseSignal = 0;
static char raiseCall[32] = "";
static long raiseNth = 0;
static int raiseAfter = 0;

/* The calls seen so far, by name. */
#define MAX_CALLS 32
static struct {
    const char* name;
    long count;
} counts[MAX_CALLS];

static int signalNamed(const char* name, size_t len)
{
    static const struct {
        const char* name;
        int sig;
    } known[] = {{"INT", SIGINT}, {"TERM", SIGTERM}, {"HUP", SIGHUP}, {"QUIT", SIGQUIT}};
    for (size_t i = 0; i < sizeof known / sizeof known[0]; ++i) {
        if (strlen(known[i].name) == len && strncmp(known[i].name, name, len) == 0) {
            return known[i].sig;
        }
    }
    char* end = NULL;
    long n = strtol(name, &end, 10);
    return end == name + len && n > 0 && n < NSIG ? (int)n : 0;
}

__attribute__((constructor)) static void readSetting(void)
{
    const char* v = getenv("SM2TOOLS_RAISE_AT");
    if (v == NULL || *v == '\0') {
        return;
    }
    const char* colon = strchr(v, ':');
    const char* call = colon != NULL ? colon + 1 : NULL;
    const char* colon2 = call != NULL ? strchr(call, ':') : NULL;
    if (colon2 == NULL || (size_t)(colon2 - call) >= sizeof raiseCall) {
        fprintf(stderr, "raise-signal: SM2TOOLS_RAISE_AT=%s is not SIGNAL:CALL:N[:after]\n", v);
        _exit(125);
    }
    raiseSignal = signalNamed(v, (size_t)(colon - v));
    memcpy(raiseCall, call, (size_t)(colon2 - call));
    raiseCall[colon2 - call] = '\0';
    char* end = NULL;
    raiseNth = strtol(colon2 + 1, &end, 10);
    raiseAfter = strcmp(end, ":after") == 0;
    if (raiseSignal == 0 || raiseNth <= 0 || (*end != '\0' && !raiseAfter)) {
        fprintf(stderr, "raise-signal: SM2TOOLS_RAISE_AT=%s is not SIGNAL:CALL:N[:after]\n", v);
        _exit(125);
    }
    const char* ignored = getenv("SM2TOOLS_RAISE_IGNORED");
    signal(raiseSignal, ignored != NULL && strcmp(ignored, "1") == 0 ? SIG_IGN : SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, raiseSignal);
    sigprocmask(SIG_UNBLOCK, &set, NULL);
    struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
}

static void logStep(const char* name, long n)
{
    const char* path = getenv("SM2TOOLS_STEP_LOG");
    if (path == NULL || *path == '\0') {
        return;
    }
    char line[64];
    int len = snprintf(line, sizeof line, "%s %ld\n", name, n);
    long fd = syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0 && len > 0 && len < (int)sizeof line) {
        syscall(SYS_write, fd, line, (size_t)len);
    }
    if (fd >= 0) {
        syscall(SYS_close, fd);
    }
}

/* Counts a call of name and raises the signal if it is to come before it;
 * returns the call's number, for leave(). errno is kept for the caller. */
static long enter(const char* name)
{
    int saved = errno;
    long n = 0;
    for (int i = 0; i < MAX_CALLS; ++i) {
        if (counts[i].name == NULL) {
            counts[i].name = name;
        }
        if (strcmp(counts[i].name, name) == 0) {
            n = ++counts[i].count;
            break;
        }
    }
    logStep(name, n);
    if (raiseSignal != 0 && !raiseAfter && n == raiseNth && strcmp(name, raiseCall) == 0) {
        raise(raiseSignal);
    }
    errno = saved;
    return n;
}

/* After the call numbered n of name has returned. */
static void leave(const char* name, long n)
{
    int saved = errno;
    if (raiseSignal != 0 && raiseAfter && n == raiseNth && strcmp(name, raiseCall) == 0) {
        raise(raiseSignal);
    }
    errno = saved;
}

#define NEXT(type, name) ((type)dlsym(RTLD_NEXT, name))

/* A call with a result of type, counted under its own name. */
#define COUNTED(type, name, call)                                                                                      \
    do {                                                                                                               \
        long n_ = enter(name);                                                                                         \
        type rc_ = call;                                                                                               \
        leave(name, n_);                                                                                               \
        return rc_;                                                                                                    \
    } while (0)

static mode_t modeArg(int flags, va_list ap)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = modeArg(flags, ap);
    va_end(ap);
    COUNTED(int, "open", NEXT(int (*)(const char*, int, ...), "open")(path, flags, mode));
}

int open64(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = modeArg(flags, ap);
    va_end(ap);
    COUNTED(int, "open64", NEXT(int (*)(const char*, int, ...), "open64")(path, flags, mode));
}

int openat(int dir, const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = modeArg(flags, ap);
    va_end(ap);
    COUNTED(int, "openat", NEXT(int (*)(int, const char*, int, ...), "openat")(dir, path, flags, mode));
}

int mkstemp(char* template)
{
    COUNTED(int, "mkstemp", NEXT(int (*)(char*), "mkstemp")(template));
}

int mkstemp64(char* template)
{
    COUNTED(int, "mkstemp64", NEXT(int (*)(char*), "mkstemp64")(template));
}

int fchmod(int fd, mode_t mode)
{
    COUNTED(int, "fchmod", NEXT(int (*)(int, mode_t), "fchmod")(fd, mode));
}

FILE* fdopen(int fd, const char* mode)
{
    COUNTED(FILE*, "fdopen", NEXT(FILE * (*)(int, const char*), "fdopen")(fd, mode));
}

size_t fwrite(const void* buf, size_t size, size_t count, FILE* stream)
{
    COUNTED(size_t, "fwrite",
            NEXT(size_t(*)(const void*, size_t, size_t, FILE*), "fwrite")(buf, size, count, stream));
}

int fputs(const char* s, FILE* stream)
{
    COUNTED(int, "fputs", NEXT(int (*)(const char*, FILE*), "fputs")(s, stream));
}

int fflush(FILE* stream)
{
    COUNTED(int, "fflush", NEXT(int (*)(FILE*), "fflush")(stream));
}

int fsync(int fd)
{
    COUNTED(int, "fsync", NEXT(int (*)(int), "fsync")(fd));
}

int fclose(FILE* stream)
{
    COUNTED(int, "fclose", NEXT(int (*)(FILE*), "fclose")(stream));
}

int close(int fd)
{
    COUNTED(int, "close", NEXT(int (*)(int), "close")(fd));
}

int flock(int fd, int operation)
{
    COUNTED(int, "flock", NEXT(int (*)(int, int), "flock")(fd, operation));
}

int lstat(const char* path, struct stat* st)
{
    COUNTED(int, "lstat", NEXT(int (*)(const char*, struct stat*), "lstat")(path, st));
}

int lstat64(const char* path, struct stat64* st)
{
    COUNTED(int, "lstat64", NEXT(int (*)(const char*, struct stat64*), "lstat64")(path, st));
}

int rename(const char* oldPath, const char* newPath)
{
    COUNTED(int, "rename", NEXT(int (*)(const char*, const char*), "rename")(oldPath, newPath));
}

int renameat2(int oldDir, const char* oldPath, int newDir, const char* newPath, unsigned int flags)
{
    COUNTED(int, "renameat2",
            NEXT(int (*)(int, const char*, int, const char*, unsigned int), "renameat2")(oldDir, oldPath, newDir,
                                                                                          newPath, flags));
}

int link(const char* oldPath, const char* newPath)
{
    COUNTED(int, "link", NEXT(int (*)(const char*, const char*), "link")(oldPath, newPath));
}

int unlink(const char* path)
{
    COUNTED(int, "unlink", NEXT(int (*)(const char*), "unlink")(path));
}
