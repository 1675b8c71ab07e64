/* Fault injection for the tests, loaded with LD_PRELOAD: the Kth call to
 * malloc of exactly N bytes fails, where SM2TOOLS_FAIL_MALLOC_SIZE=N and
 * SM2TOOLS_FAIL_MALLOC_NTH=K. Every other call goes to the C library.
 *
 * SM2TOOLS_FAIL_MALLOC_SIZE=any counts every allocation instead, whatever
 * its size: malloc, calloc, and realloc to a new size, which C++'s operator
 * new and the library's allocators come down to; the Kth fails.
 * SM2TOOLS_MALLOC_COUNT=FILE: at the exit, the number of allocations counted
 * so far is written to FILE, so that a test knows how many there are to fail.
 * SM2TOOLS_FAIL_MALLOC_NOTE=1: the allocation made to fail writes
 * "failmalloc: allocation K failed" on standard error, so that a test can
 * tell which one a run failed.
 *
 * SM2TOOLS_CRASH_DIR=DIR: a run that ends by SIGSEGV, SIGBUS, SIGABRT, SIGFPE
 * or SIGILL first writes DIR/crash.<pid>: the signal, the interrupted
 * instruction's address, the return addresses on the stack and a copy of
 * /proc/self/maps, so that the test can tell in which object, and at which
 * symbol, the run crashed. The signal then ends the run as it would have.
 * Nothing on that path allocates: a failed allocation may be what led there. */
#define _GNU_SOURCE
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <ucontext.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* ptr, size_t size);

#define ANY_SIZE (-3L)

static long failSize = -2; /* -2: not read yet, -1: off, ANY_SIZE: every allocation */
static long failNth = 0;
static int noteFailure = 0;
static long seen = 0;
static int suspended = 0; /* the module's own setting up: neither counted nor failed */

static long envLong(const char* name)
{
    const char* v = getenv(name);
    if (v != NULL && strcmp(v, "any") == 0) {
        return ANY_SIZE;
    }
    return v != NULL && *v != '\0' ? strtol(v, NULL, 10) : -1;
}

static void readSettings(void)
{
    if (failSize == -2) {
        failSize = -1; /* getenv does not allocate, but stay safe against re-entry */
        long n = envLong("SM2TOOLS_FAIL_MALLOC_NTH");
        long s = envLong("SM2TOOLS_FAIL_MALLOC_SIZE");
        failNth = n;
        failSize = n > 0 || s == ANY_SIZE ? s : -1;
        const char* note = getenv("SM2TOOLS_FAIL_MALLOC_NOTE");
        noteFailure = note != NULL && strcmp(note, "1") == 0;
    }
}

static void putText(int fd, const char* text);
static void putNumber(int fd, uintptr_t value, unsigned base);

/* The allocation failing now: noted where asked, and reported to the caller
 * as the C library would. */
static int failing(void)
{
    if (noteFailure) {
        putText(2, "failmalloc: allocation ");
        putNumber(2, (uintptr_t)failNth, 10);
        putText(2, " failed\n");
    }
    errno = ENOMEM;
    return 1;
}

/* Whether this allocation, of size bytes, is the one to fail. Only the
 * every-allocation mode counts calloc and realloc (fromMalloc 0). */
static int failsNow(size_t size, int fromMalloc)
{
    readSettings();
    if (suspended) {
        return 0;
    }
    if (failSize == ANY_SIZE) {
        return ++seen == failNth && failing();
    }
    return fromMalloc && failSize >= 0 && (long)size == failSize && ++seen == failNth && failing();
}

void* malloc(size_t size)
{
    if (failsNow(size, 1)) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size)
{
    if (failsNow(size, 0)) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_calloc(count, size);
}

void* realloc(void* ptr, size_t size)
{
    /* realloc(p, 0) frees; it is no allocation. */
    if ((ptr == NULL || size != 0) && failsNow(size, 0)) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_realloc(ptr, size);
}

__attribute__((destructor)) static void writeCount(void)
{
    const char* path = getenv("SM2TOOLS_MALLOC_COUNT");
    if (path == NULL || *path == '\0') {
        return;
    }
    char line[32];
    int n = snprintf(line, sizeof line, "%ld\n", seen);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (n > 0) {
            ssize_t written = write(fd, line, (size_t)n);
            (void)written; /* a short count shows in the test */
        }
        close(fd);
    }
}

static char crashPath[4096];
static void* crashFrames[128];
static char crashStack[65536]; /* the handler's own stack: the run's may be what overflowed */

static void putText(int fd, const char* text)
{
    size_t n = strlen(text);
    while (n > 0) {
        ssize_t w = write(fd, text, n);
        if (w <= 0) {
            return;
        }
        text += w;
        n -= (size_t)w;
    }
}

static void putNumber(int fd, uintptr_t value, unsigned base)
{
    char digits[2 * sizeof value + 1];
    char* p = digits + sizeof digits - 1;
    *p = '\0';
    do {
        *--p = "0123456789abcdef"[value % base];
        value /= base;
    } while (value != 0);
    putText(fd, p);
}

/* The address of the instruction the signal interrupted, where the
 * architecture's context says it; 0 elsewhere. */
static uintptr_t interruptedAt(const void* context)
{
    const ucontext_t* uc = (const ucontext_t*)context;
#if defined(__x86_64__)
    return (uintptr_t)uc->uc_mcontext.gregs[REG_RIP];
#elif defined(__i386__)
    return (uintptr_t)uc->uc_mcontext.gregs[REG_EIP];
#elif defined(__aarch64__)
    return (uintptr_t)uc->uc_mcontext.pc;
#elif defined(__loongarch__)
    return (uintptr_t)uc->uc_mcontext.__pc;
#else
    (void)uc;
    return 0;
#endif
}

static void onCrash(int sig, siginfo_t* info, void* context)
{
    (void)info;
    const int savedErrno = errno;
    int fd = open(crashPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        putText(fd, "signal ");
        putNumber(fd, (uintptr_t)sig, 10);
        putText(fd, "\npc 0x");
        putNumber(fd, interruptedAt(context), 16);
        putText(fd, "\n");
        int n = backtrace(crashFrames, (int)(sizeof crashFrames / sizeof crashFrames[0]));
        for (int i = 0; i < n; ++i) {
            putText(fd, "frame 0x");
            putNumber(fd, (uintptr_t)crashFrames[i], 16);
            putText(fd, "\n");
        }
        putText(fd, "maps\n");
        int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
        if (maps >= 0) {
            char buf[4096];
            ssize_t r;
            while ((r = read(maps, buf, sizeof buf)) > 0) {
                ssize_t off = 0;
                while (off < r) {
                    ssize_t w = write(fd, buf + off, (size_t)(r - off));
                    if (w <= 0) {
                        break;
                    }
                    off += w;
                }
            }
            close(maps);
        }
        putText(fd, "end\n");
        close(fd);
    }
    errno = savedErrno;
    /* SA_RESETHAND has put the default action back: raised again, or the
     * faulting instruction run again, the signal ends the run. */
    raise(sig);
}

__attribute__((constructor)) static void installCrashReport(void)
{
    const char* dir = getenv("SM2TOOLS_CRASH_DIR");
    if (dir == NULL || *dir == '\0') {
        return;
    }
    int n = snprintf(crashPath, sizeof crashPath, "%s/crash.%ld", dir, (long)getpid());
    if (n < 0 || (size_t)n >= sizeof crashPath) {
        crashPath[0] = '\0';
        return;
    }
    /* backtrace loads its unwinder on its first call: done here, outside
     * the count, so that the handler has nothing left to load. */
    suspended = 1;
    void* warm[1];
    (void)backtrace(warm, 1);
    suspended = 0;
    stack_t alt;
    alt.ss_sp = crashStack;
    alt.ss_size = sizeof crashStack;
    alt.ss_flags = 0;
    (void)sigaltstack(&alt, NULL);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = onCrash;
    action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    const int signals[] = {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL};
    for (size_t i = 0; i < sizeof signals / sizeof signals[0]; ++i) {
        (void)sigaction(signals[i], &action, NULL);
    }
}
