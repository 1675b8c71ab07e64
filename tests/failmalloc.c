/* Fault injection for the tests, loaded with LD_PRELOAD: the Kth call to
 * malloc of exactly N bytes fails, where SM2TOOLS_FAIL_MALLOC_SIZE=N and
 * SM2TOOLS_FAIL_MALLOC_NTH=K. Every other call goes to the C library.
 *
 * SM2TOOLS_FAIL_MALLOC_SIZE=any counts every allocation instead, whatever
 * its size: malloc, calloc, and realloc to a new size, which C++'s operator
 * new and the library's allocators come down to; the Kth fails.
 * SM2TOOLS_MALLOC_COUNT=FILE: at the exit, the number of allocations counted
 * so far is written to FILE, so that a test knows how many there are to fail. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* ptr, size_t size);

#define ANY_SIZE (-3L)

static long failSize = -2; /* -2: not read yet, -1: off, ANY_SIZE: every allocation */
static long failNth = 0;
static long seen = 0;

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
    }
}

/* Whether this allocation, of size bytes, is the one to fail. Only the
 * every-allocation mode counts calloc and realloc (fromMalloc 0). */
static int failsNow(size_t size, int fromMalloc)
{
    readSettings();
    if (failSize == ANY_SIZE) {
        return ++seen == failNth;
    }
    return fromMalloc && failSize >= 0 && (long)size == failSize && ++seen == failNth;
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
