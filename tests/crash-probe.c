/* Crashes on purpose, so that the tests can check where the sweeps place a
 * crash: run with the failmalloc module preloaded and SM2TOOLS_CRASH_DIR set.
 * CRASH_PROBE=own | own-libc | library | library-abort | heap says how. */
#include <stdlib.h>
#include <string.h>

#include <openssl/bn.h>
#include <openssl/crypto.h>

static volatile int sink;

__attribute__((noinline)) static void crashInOwnCode(void)
{
    volatile int* volatile p = NULL;
    *p = 1;
    sink = 1;
}

__attribute__((noinline)) static void crashInLibcCall(void)
{
    const char* volatile p = NULL;
    sink = (int)strlen(p);
    sink += 1;
}

__attribute__((noinline)) static void crashInLibrary(void)
{
    /* An address no BIGNUM is at: the library reads through it. */
    const BIGNUM* volatile bn = (const BIGNUM*)(size_t)16;
    sink = BN_num_bits(bn);
    sink += 1;
}

__attribute__((noinline)) static void abortInLibrary(void)
{
    OPENSSL_die("the probe's own assertion", __FILE__, __LINE__);
}

__attribute__((noinline)) static void corruptHeap(void)
{
    char* volatile p = malloc(24);
    free(p);
    free(p);
    sink = 1;
}

int main(void)
{
    const char* mode = getenv("CRASH_PROBE");
    if (mode == NULL) {
        return 2;
    }
    if (strcmp(mode, "own") == 0) {
        crashInOwnCode();
    } else if (strcmp(mode, "own-libc") == 0) {
        crashInLibcCall();
    } else if (strcmp(mode, "library") == 0) {
        crashInLibrary();
    } else if (strcmp(mode, "library-abort") == 0) {
        abortInLibrary();
    } else if (strcmp(mode, "heap") == 0) {
        corruptHeap();
    }
    return 3;
}
