/* Loaded with LD_PRELOAD: changes the length of a file while a program is
 * reading it. Just before the Kth fread on the file SM2TOOLS_RESIZE_PATH
 * (told apart by device and inode), the file is truncated, or extended with
 * zeros, to SM2TOOLS_RESIZE_SIZE bytes, where SM2TOOLS_RESIZE_READ=K. Every
 * read goes on to the C library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

static long readsSeen = 0;

static void resizeBeforeRead(FILE* stream)
{
    const char* path = getenv("SM2TOOLS_RESIZE_PATH");
    const char* size = getenv("SM2TOOLS_RESIZE_SIZE");
    const char* nth = getenv("SM2TOOLS_RESIZE_READ");
    struct stat target;
    struct stat open;
    if (path == NULL || size == NULL || nth == NULL || stat(path, &target) != 0 || fstat(fileno(stream), &open) != 0
        || target.st_dev != open.st_dev || target.st_ino != open.st_ino) {
        return;
    }
    if (++readsSeen == strtol(nth, NULL, 10) && truncate(path, strtoll(size, NULL, 10)) != 0) {
        perror("resize-on-read: truncate");
        abort();
    }
}

size_t fread(void* ptr, size_t size, size_t n, FILE* stream)
{
    static size_t (*next)(void*, size_t, size_t, FILE*) = NULL;
    if (next == NULL) {
        next = (size_t (*)(void*, size_t, size_t, FILE*))dlsym(RTLD_NEXT, "fread");
    }
    resizeBeforeRead(stream);
    return next(ptr, size, n, stream);
}

/* What fread becomes when a program is built with _FORTIFY_SOURCE. */
size_t __fread_chk(void* ptr, size_t ptrlen, size_t size, size_t n, FILE* stream)
{
    static size_t (*next)(void*, size_t, size_t, size_t, FILE*) = NULL;
    if (next == NULL) {
        next = (size_t (*)(void*, size_t, size_t, size_t, FILE*))dlsym(RTLD_NEXT, "__fread_chk");
    }
    resizeBeforeRead(stream);
    return next(ptr, ptrlen, size, n, stream);
}
