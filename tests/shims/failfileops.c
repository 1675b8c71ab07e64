/* Fault injection and a call log for the tests, loaded with LD_PRELOAD.
 *
 * SM2TOOLS_FAIL_RENAME_NTH=K[,K...]  the Kth call of the rename family
 *     (rename, renameat, renameat2) fails with EIO and changes nothing.
 * SM2TOOLS_NO_RENAME_EXCHANGE=1  renameat2 with RENAME_EXCHANGE fails with
 *     EINVAL, as on a file system without it; such a call is not counted.
 * SM2TOOLS_FAIL_DIR_FSYNC=K[,K...]  the Kth fsync of a directory fails with EIO.
 * SM2TOOLS_FAIL_FILE_FSYNC=K[,K...]  the Kth fsync of anything else fails with EIO.
 * SM2TOOLS_FAIL_FCLOSE=K[,K...]  the Kth fclose of a stream open for writing
 *     closes it and then fails with EIO, as where the error shows at the close.
 * SM2TOOLS_FAIL_LINK=K[,K...]  the Kth link fails with EIO and changes nothing.
 * <any of the above>_ERRNO=N  the failure gives errno N instead.
 * SM2TOOLS_FAIL_FLOCK=1  flock fails with ENOLCK, as where the file system
 *     has no locks.
 * SM2TOOLS_CALL_LOG=FILE  appends one line per completed call, in the order
 *     the calls returned, across processes:
 *         <pid> rename|exchange <last part of the new name> <inode moved there>
 *         <pid> fsync dir <the directory's inode>
 *         <pid> fsync file
 *         <pid> flock
 *         <pid> stdout            (a flush of pending stdout, or a write to fd 1)
 *     and at the exit one line per directory the program left open:
 *         <pid> open dir
 *
 * The calls themselves go straight to the kernel (fflush and fclose to the
 * C library's), so that the sanitizers' interceptors, which come before this
 * module when libasan is preloaded first, still lead here. Only the system
 * calls every Linux architecture has are used: the newer ports (arm64,
 * loongarch64, riscv64) have no open, rename or link, only their *at forms. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static long renameCalls = 0;
static long dirFsyncCalls = 0;
static long fileFsyncCalls = 0;
static long fcloseCalls = 0;
static long linkCalls = 0;

static int envOn(const char* name)
{
    const char* v = getenv(name);
    return v != NULL && strcmp(v, "1") == 0;
}

/* Whether n is in the comma-separated list in the variable name. */
static int listed(const char* name, long n)
{
    const char* v = getenv(name);
    while (v != NULL && *v != '\0') {
        char* end = NULL;
        long k = strtol(v, &end, 10);
        if (end == v) {
            return 0;
        }
        if (k == n) {
            return 1;
        }
        v = *end == ',' ? end + 1 : end;
    }
    return 0;
}

/* The errno the failure the variable name asks for gives: the number in
 * name_ERRNO, else fallback. */
static int chosenErrno(const char* name, int fallback)
{
    char errName[64];
    snprintf(errName, sizeof errName, "%s_ERRNO", name);
    const char* v = getenv(errName);
    return v != NULL && *v != '\0' ? (int)strtol(v, NULL, 10) : fallback;
}

/* The errno the nth call is to fail with, 0 when it is not in the list. */
static int failureFor(const char* name, long n, int fallback)
{
    return listed(name, n) ? chosenErrno(name, fallback) : 0;
}

/* One record in a single append, so records of processes running at once
 * never mix. errno is kept for the caller. */
static void logCall(const char* what, const char* detail, long long ino)
{
    const char* path = getenv("SM2TOOLS_CALL_LOG");
    if (path == NULL || *path == '\0') {
        return;
    }
    int saved = errno;
    char line[512];
    int n;
    if (detail == NULL) {
        n = snprintf(line, sizeof line, "%ld %s\n", (long)getpid(), what);
    } else {
        n = snprintf(line, sizeof line, "%ld %s %s %lld\n", (long)getpid(), what, detail, ino);
    }
    long fd = syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0 && n > 0 && n < (int)sizeof line) {
        syscall(SYS_write, fd, line, (size_t)n);
    }
    if (fd >= 0) {
        syscall(SYS_close, fd);
    }
    errno = saved;
}

static int renameAny(int oldDir, const char* oldPath, int newDir, const char* newPath, unsigned flags)
{
    if ((flags & RENAME_EXCHANGE) != 0 && envOn("SM2TOOLS_NO_RENAME_EXCHANGE")) {
        errno = chosenErrno("SM2TOOLS_NO_RENAME_EXCHANGE", EINVAL);
        return -1;
    }
    int err = failureFor("SM2TOOLS_FAIL_RENAME_NTH", ++renameCalls, EIO);
    if (err != 0) {
        errno = err;
        return -1;
    }
    struct stat st;
    long long ino = fstatat(oldDir, oldPath, &st, AT_SYMLINK_NOFOLLOW) == 0 ? (long long)st.st_ino : -1;
    long rc = syscall(SYS_renameat2, oldDir, oldPath, newDir, newPath, flags);
    if (rc == 0) {
        const char* slash = strrchr(newPath, '/');
        logCall((flags & RENAME_EXCHANGE) != 0 ? "exchange" : "rename", slash != NULL ? slash + 1 : newPath, ino);
    }
    return (int)rc;
}

int rename(const char* oldPath, const char* newPath)
{
    return renameAny(AT_FDCWD, oldPath, AT_FDCWD, newPath, 0);
}

int renameat(int oldDir, const char* oldPath, int newDir, const char* newPath)
{
    return renameAny(oldDir, oldPath, newDir, newPath, 0);
}

int renameat2(int oldDir, const char* oldPath, int newDir, const char* newPath, unsigned int flags)
{
    return renameAny(oldDir, oldPath, newDir, newPath, flags);
}

int fsync(int fd)
{
    struct stat st;
    int dir = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    int err = dir ? failureFor("SM2TOOLS_FAIL_DIR_FSYNC", ++dirFsyncCalls, EIO)
                  : failureFor("SM2TOOLS_FAIL_FILE_FSYNC", ++fileFsyncCalls, EIO);
    if (err != 0) {
        errno = err;
        return -1;
    }
    long rc = syscall(SYS_fsync, fd);
    if (rc == 0 && dir) {
        logCall("fsync", "dir", (long long)st.st_ino);
    } else if (rc == 0) {
        logCall("fsync file", NULL, 0);
    }
    return (int)rc;
}

int fclose(FILE* stream)
{
    static int (*realFclose)(FILE*) = NULL;
    if (realFclose == NULL) {
        realFclose = (int (*)(FILE*))dlsym(RTLD_NEXT, "fclose");
    }
    /* Streams read from (a configuration file, say) are not counted. */
    long flags = syscall(SYS_fcntl, fileno(stream), F_GETFL);
    int written = flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
    int err = written ? failureFor("SM2TOOLS_FAIL_FCLOSE", ++fcloseCalls, EIO) : 0;
    int rc = realFclose(stream);
    if (err != 0) {
        errno = err;
        return EOF;
    }
    return rc;
}

int link(const char* oldPath, const char* newPath)
{
    int err = failureFor("SM2TOOLS_FAIL_LINK", ++linkCalls, EIO);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return (int)syscall(SYS_linkat, AT_FDCWD, oldPath, AT_FDCWD, newPath, 0);
}

int flock(int fd, int operation)
{
    if (envOn("SM2TOOLS_FAIL_FLOCK")) {
        errno = ENOLCK;
        return -1;
    }
    long rc = syscall(SYS_flock, fd, operation);
    if (rc == 0 && (operation & LOCK_EX) != 0) {
        logCall("flock", NULL, 0);
    }
    return (int)rc;
}

ssize_t write(int fd, const void* buf, size_t count)
{
    long rc = syscall(SYS_write, fd, buf, count);
    if (fd == 1 && rc > 0) {
        logCall("stdout", NULL, 0);
    }
    return (ssize_t)rc;
}

/* Standard output through stdio reaches the kernel inside the C library,
 * out of reach of the write above; a flush of stdout is where it leaves. */
int fflush(FILE* stream)
{
    static int (*realFflush)(FILE*) = NULL;
    if (realFflush == NULL) {
        realFflush = (int (*)(FILE*))dlsym(RTLD_NEXT, "fflush");
    }
    /* Only a flush with bytes to write: the C++ streams flush again at exit. */
    int pending = stream == stdout && stdout->_IO_write_ptr > stdout->_IO_write_base;
    int rc = realFflush(stream);
    if (rc == 0 && pending) {
        logCall("stdout", NULL, 0);
    }
    return rc;
}

/* A directory still open at the exit is one the program did not close. The
 * low descriptors only: valgrind keeps its own at the top of the range. */
__attribute__((destructor)) static void logOpenDirectories(void)
{
    for (int fd = 0; fd < 64; ++fd) {
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            logCall("open dir", NULL, 0);
        }
    }
}
