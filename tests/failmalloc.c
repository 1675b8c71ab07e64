/* Fault injection for the tests, loaded with LD_PRELOAD: the Kth call to
 * malloc of exactly N bytes fails, where SM2TOOLS_FAIL_MALLOC_SIZE=N and
 * SM2TOOLS_FAIL_MALLOC_NTH=K. Every other call goes to the C library. */
#include <errno.h>
#include <stdlib.h>

extern void* __libc_malloc(size_t size);

static long failSize = -2; /* -2: not read yet, -1: off */
static long failNth = 0;
static long seen = 0;

static long envLong(const char* name)
{
    const char* v = getenv(name);
    return v != NULL && *v != '\0' ? strtol(v, NULL, 10) : -1;
}

void* malloc(size_t size)
{
    if (failSize == -2) {
        failSize = -1; /* getenv does not allocate, but stay safe against re-entry */
        long n = envLong("SM2TOOLS_FAIL_MALLOC_NTH");
        long s = envLong("SM2TOOLS_FAIL_MALLOC_SIZE");
        failNth = n;
        failSize = n > 0 ? s : -1;
    }
    if (failSize >= 0 && (long)size == failSize && ++seen == failNth) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_malloc(size);
}
