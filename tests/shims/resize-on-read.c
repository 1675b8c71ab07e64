/* Loaded with LD_PRELOAD: changes the length of a file while a program is
 * reading it. Just before the Kth fread or fgets (a PEM reader's line) on
 * the file SM2TOOLS_RESIZE_PATH
 * (told apart by device and inode), the file is truncated, or extended with
 * zeros, to SM2TOOLS_RESIZE_SIZE bytes, where SM2TOOLS_RESIZE_READ=K; with
 * SM2TOOLS_RESIZE_FROM=FILE instead of a size, its content is replaced by
 * FILE's, in place. Every read goes on to the C library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

static long readsSeen = 0;

/* Replaces the content of path with that of from, keeping its inode. */
static int rewriteFrom(const char* path, const char* from)
{
    int in = open(from, O_RDONLY | O_CLOEXEC);
    int out = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    int ok = in >= 0 && out >= 0;
    char buf[8192];
    ssize_t n = 0;
    while (ok && (n = read(in, buf, sizeof buf)) > 0) {
        ok = write(out, buf, (size_t)n) == n;
    }
    ok = ok && n == 0;
    if (in >= 0) {
        close(in);
    }
    if (out >= 0) {
        close(out);
    }
    return ok ? 0 : -1;
}

static void resizeBeforeRead(FILE* stream)
{
    const char* path = getenv("SM2TOOLS_RESIZE_PATH");
    const char* size = getenv("SM2TOOLS_RESIZE_SIZE");
    const char* from = getenv("SM2TOOLS_RESIZE_FROM");
    const char* nth = getenv("SM2TOOLS_RESIZE_READ");
    struct stat target;
    struct stat opened;
    if (path == NULL || (size == NULL && from == NULL) || nth == NULL || stat(path, &target) != 0
        || fstat(fileno(stream), &opened) != 0 || target.st_dev != opened.st_dev || target.st_ino != opened.st_ino) {
        return;
    }
    if (++readsSeen != strtol(nth, NULL, 10)) {
        return;
    }
    if (from != NULL ? rewriteFrom(path, from) != 0 : truncate(path, strtoll(size, NULL, 10)) != 0) {
        perror("resize-on-read");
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

/* A PEM reader takes its file line by line. */
char* fgets(char* s, int n, FILE* stream)
{
    static char* (*next)(char*, int, FILE*) = NULL;
    if (next == NULL) {
        next = (char* (*)(char*, int, FILE*))dlsym(RTLD_NEXT, "fgets");
    }
    resizeBeforeRead(stream);
    return next(s, n, stream);
}

char* __fgets_chk(char* s, size_t size, int n, FILE* stream)
{
    static char* (*next)(char*, size_t, int, FILE*) = NULL;
    if (next == NULL) {
        next = (char* (*)(char*, size_t, int, FILE*))dlsym(RTLD_NEXT, "__fgets_chk");
    }
    resizeBeforeRead(stream);
    return next(s, size, n, stream);
}
