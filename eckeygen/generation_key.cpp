// eckeygen: makes a NIST P-256 key pair and saves it as a PEM private key
// file and a PEM public key file, at the build's two paths or at those that
// --private and --public give.
//
// Both files are written to temporary files beside their final names and
// moved into place only once both are complete. The move is exclusive (a
// lock on the directory) and undone when the second file cannot follow the
// first, so the directory holds one complete pair at any time: the earlier
// one or the new one. The directory is flushed before the success line.
//
// A failed allocation (std::bad_alloc), or any other exception, is caught in
// saveKeyPair, which then still holds all there is to undo: a temporary
// file's name is recorded as the file is made, its stream is kept beside
// the name, and nothing allocates from the first rename until the pair is
// complete or undone, so an exception never finds half a pair in place.
//
// SIGINT, SIGTERM, SIGHUP and SIGQUIT (the stop signals) are caught while
// the pair is saved: the handler removes the temporary files and ends the
// run by the same signal, as it would have ended without one. From the
// first rename until the directories are flushed they are blocked, so that
// both renames happen or neither; one that comes meanwhile ends the run
// right after, before the success line, with the new pair in place (or the
// earlier one back, when the second rename failed). A signal ignored at the
// start stays ignored. SIGKILL cannot be held back: it alone can still stop
// a run between the renames.

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>

#include "arguments.h"
#include "common/owned.h"

namespace {

// The run's two paths, the build's unless the command line gave others;
// set once, before anything is made.
Settings settings;

// One line on standard error naming the step and the file; errno's text when
// the step has one, then what more there is to say.
void reportFileFailure(const char* step, const char* path, int err, const std::string& more = "")
{
    std::cerr << "Error: Failed to " << step << " " << path;
    if (err != 0) {
        std::cerr << ": " << std::strerror(err);
    }
    std::cerr << more << "." << std::endl;
}

// The line for the pair as a whole, when it could not be saved; it builds
// no string, as it may follow a failed allocation.
void reportPairFailure(int err)
{
    std::cerr << "Error: Failed to save " << settings.privatePath << " and " << settings.publicPath;
    if (err != 0) {
        std::cerr << ": " << std::strerror(err);
    }
    std::cerr << "." << std::endl;
}

// The temporary files that hold the new keys; an empty name once there is
// none, or once the name no longer holds a new key. A stream is null except
// while its file is open for writing. The names are fixed buffers, changed
// only while the stop signals are blocked: the handler, which removes the
// files they name, sees each name whole, and only while it is a new key's.
struct TempFiles {
    char priv[PATH_MAX] = "";
    char pub[PATH_MAX] = "";
    FILE* privFp = nullptr;
    FILE* pubFp = nullptr;
};

// The run's temporary files, where the signal handler finds them.
TempFiles tempFiles;

const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

sigset_t stopSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kStopSignals) {
        sigaddset(&set, sig);
    }
    return set;
}

// Blocks the stop signals; returns the mask to put back.
sigset_t blockStopSignals()
{
    sigset_t stop = stopSignalSet();
    sigset_t before;
    sigprocmask(SIG_BLOCK, &stop, &before);
    return before;
}

void restoreSignalMask(const sigset_t& mask)
{
    sigprocmask(SIG_SETMASK, &mask, nullptr);
}

// Removes the temporary files still named, then ends the run by sig with its
// default action, so that the status is the signal's (130 in a shell for
// SIGINT). Only async-signal-safe calls, and no allocation.
void removeTempFilesAndStop(int sig)
{
    if (tempFiles.priv[0] != '\0') {
        unlink(tempFiles.priv);
    }
    if (tempFiles.pub[0] != '\0') {
        unlink(tempFiles.pub);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
    // Pending while the handler runs: let it through.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// Catches the stop signals, each with the others blocked while its handler
// runs. One ignored from the start (under nohup, or in a background job of a
// shell without job control) stays ignored, as it would have without this.
void catchStopSignals()
{
    struct sigaction sa {};
    sa.sa_handler = removeTempFilesAndStop;
    sa.sa_mask = stopSignalSet();
    for (int sig : kStopSignals) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
            sigaction(sig, &sa, nullptr);
        }
    }
}

// Removes the temporary file at tmpPath and forgets its name.
void removeTempFile(char (&tmpPath)[PATH_MAX])
{
    if (tmpPath[0] == '\0') {
        return;
    }
    sigset_t before = blockStopSignals();
    unlink(tmpPath);
    tmpPath[0] = '\0';
    restoreSignalMask(before);
}

// Creates a temporary file beside finalPath with exactly the given mode and
// returns it open for writing; tmpPath receives its name, emptied again when
// the file cannot be made.
FILE* createTempFile(const char* finalPath, mode_t mode, char (&tmpPath)[PATH_MAX])
{
    // A bounded buffer, so that the copy is one the fortified libc checks; a
    // name that does not fit could not be opened either, and fails as open would.
    char name[PATH_MAX];
    int len = std::snprintf(name, sizeof name, "%s.XXXXXX", finalPath);
    if (len < 0 || static_cast<size_t>(len) >= sizeof name) {
        reportFileFailure("create", finalPath, ENAMETOOLONG);
        return nullptr;
    }
    // The file is made and its name recorded with the stop signals blocked,
    // so that the handler never misses the file nor sees a name half made.
    sigset_t before = blockStopSignals();
    int fd = mkstemp(name);
    int err = errno;
    if (fd >= 0) {
        std::memcpy(tmpPath, name, sizeof name);
    }
    restoreSignalMask(before);
    if (fd < 0) {
        reportFileFailure("create", finalPath, err);
        return nullptr;
    }
    // mkstemp's mode depends on the umask; set the one wanted explicitly.
    FILE* fp = fchmod(fd, mode) == 0 ? fdopen(fd, "wb") : nullptr;
    if (fp == nullptr) {
        err = errno;
        close(fd);
        removeTempFile(tmpPath);
        reportFileFailure("create", finalPath, err);
        return nullptr;
    }
    return fp;
}

// Flushes the file to disk and closes it; returns the errno of the first
// failure, 0 on success. The stream is closed in every case.
int closeFileSynced(FILE* fp)
{
    int err = 0;
    if (fflush(fp) != 0 || fsync(fileno(fp)) != 0) {
        err = errno;
    }
    if (fclose(fp) != 0 && err == 0) {
        err = errno;
    }
    return err;
}

// A directory in place of a final name would stop its rename half-way
// through the pair; refuse it before anything is replaced.
bool checkReplaceable(const char* path)
{
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
        reportFileFailure("replace", path, EISDIR);
        return false;
    }
    return true;
}

std::string directoryOf(const char* path)
{
    std::string p(path);
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : p.substr(0, slash);
}

// How a message names the directory of path: a phrase, not a path to open.
std::string directoryPhraseOf(const char* path)
{
    return std::string("the directory of ") + path;
}

// The directory holding path, open for locking and flushing; -1 after one line.
int openDirectoryOf(const char* path)
{
    int fd = open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        reportFileFailure("open", directoryPhraseOf(path).c_str(), errno);
    }
    return fd;
}

// The directories of the two files; one descriptor twice when they share one.
struct Directories {
    int priv = -1;
    int pub = -1;
};

// On failure both are -1 again.
bool openDirectories(Directories& dirs)
{
    dirs.priv = openDirectoryOf(settings.privatePath);
    if (dirs.priv < 0) {
        return false;
    }
    dirs.pub = dirs.priv;
    if (directoryOf(settings.publicPath) != directoryOf(settings.privatePath)) {
        dirs.pub = openDirectoryOf(settings.publicPath);
        if (dirs.pub < 0) {
            close(dirs.priv);
            dirs = Directories();
            return false;
        }
    }
    return true;
}

// Closes the public key's directory if it is a second one; the private key's
// stays open, as it holds the lock.
void closeSecondDirectory(const Directories& dirs)
{
    if (dirs.pub != dirs.priv) {
        close(dirs.pub);
    }
}

// Closes what is still open and removes what is still named.
void removeTempFiles(TempFiles& tmp)
{
    for (FILE** fp : {&tmp.privFp, &tmp.pubFp}) {
        if (*fp != nullptr) {
            fclose(*fp);
            *fp = nullptr;
        }
    }
    removeTempFile(tmp.priv);
    removeTempFile(tmp.pub);
}

// Writes the private key and the public key each to a new temporary file
// beside its final name and flushes both to disk. On failure prints one line;
// tmp names the files made so far and holds any stream still open.
bool writeTempFiles(EC_KEY* key, TempFiles& tmp)
{
    mode_t mask = umask(0);
    umask(mask);
    tmp.privFp = createTempFile(settings.privatePath, S_IRUSR | S_IWUSR, tmp.priv);
    if (tmp.privFp == nullptr) {
        return false;
    }
    tmp.pubFp = createTempFile(settings.publicPath, 0666 & ~mask, tmp.pub);
    if (tmp.pubFp == nullptr) {
        return false;
    }
    bool ok = true;
    if (PEM_write_ECPrivateKey(tmp.privFp, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        reportFileFailure("write", settings.privatePath, 0);
        ok = false;
    } else if (PEM_write_EC_PUBKEY(tmp.pubFp, key) != 1) {
        reportFileFailure("write", settings.publicPath, 0);
        ok = false;
    }
    // Both are closed whatever happened; the first failure is the one reported.
    int privErr = closeFileSynced(tmp.privFp);
    tmp.privFp = nullptr;
    int pubErr = closeFileSynced(tmp.pubFp);
    tmp.pubFp = nullptr;
    if (ok && privErr != 0) {
        reportFileFailure("save", settings.privatePath, privErr);
        ok = false;
    }
    if (ok && pubErr != 0) {
        reportFileFailure("save", settings.publicPath, pubErr);
        ok = false;
    }
    return ok;
}

// How a final name was taken over, so that it can be given back.
enum class Placement { None, Created, Exchanged, Linked };

// The earlier file's name is a fixed buffer: it is filled in while the pair
// is half in place, where nothing may allocate.
struct Replacement {
    const char* path = nullptr;   // the final name
    char earlier[PATH_MAX] = "";  // where the earlier file now is (Exchanged, Linked)
    Placement how = Placement::None;
};

// The step that failed, printed once the rollback is done.
struct Failure {
    const char* step = "";
    const char* path = "";
    int err = 0;
};

bool exchangeUnsupported(int err)
{
    return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
}

// A second name for the earlier file, beside it, written to backup; the
// name is unique as a temporary file's is. Returns 0 or the errno of the
// failure, with backup empty.
int linkEarlier(const char* path, char (&backup)[PATH_MAX])
{
    int err = EEXIST;
    for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
        int len = std::snprintf(backup, sizeof backup, "%s.XXXXXX", path);
        if (len < 0 || static_cast<size_t>(len) >= sizeof backup) {
            err = ENAMETOOLONG;
            break;
        }
        int fd = mkstemp(backup);
        if (fd < 0) {
            err = errno;
            break;
        }
        close(fd);
        unlink(backup);
        if (link(path, backup) == 0) {
            return 0;
        }
        err = errno;
    }
    backup[0] = '\0';
    return err;
}

// Moves tmp to r.path, keeping any earlier file under another name until the
// pair is complete: exchanged with the temporary file where the file system
// can, else held by a second hard link.
bool placeFile(const char* tmp, Replacement& r, Failure& f)
{
    f = Failure{"replace", r.path, 0};
    struct stat st;
    if (lstat(r.path, &st) != 0) {
        if (errno != ENOENT) {
            f.err = errno;
            return false;
        }
        if (rename(tmp, r.path) != 0) {
            f.err = errno;
            return false;
        }
        r.how = Placement::Created;
        return true;
    }
    if (renameat2(AT_FDCWD, tmp, AT_FDCWD, r.path, RENAME_EXCHANGE) == 0) {
        // The temporary name fits: it was made in a buffer of this size.
        std::snprintf(r.earlier, sizeof r.earlier, "%s", tmp);
        r.how = Placement::Exchanged;
        return true;
    }
    if (!exchangeUnsupported(errno)) {
        f.err = errno;
        return false;
    }
    int err = linkEarlier(r.path, r.earlier);
    if (err != 0) {
        f = Failure{"back up", r.path, err};
        return false;
    }
    if (rename(tmp, r.path) != 0) {
        f.err = errno;
        unlink(r.earlier);
        r.earlier[0] = '\0';
        return false;
    }
    r.how = Placement::Linked;
    return true;
}

// Gives r.path back to the file that was there before; an empty string when
// done, else why not, naming where the earlier file is kept.
std::string restoreFile(const Replacement& r)
{
    if (r.how == Placement::Created) {
        if (unlink(r.path) != 0) {
            return std::string(r.path) + " could not be removed (" + std::strerror(errno) + ")";
        }
    } else if (r.how == Placement::Exchanged || r.how == Placement::Linked) {
        if (rename(r.earlier, r.path) != 0) {
            return std::string(r.path) + " could not be put back (" + std::strerror(errno) +
                   "), the earlier one is kept as " + r.earlier;
        }
    }
    return "";
}

// Drops the earlier file once the new one is in place for good.
void dropEarlier(const Replacement& r)
{
    if (r.how == Placement::Exchanged || r.how == Placement::Linked) {
        unlink(r.earlier);
    }
}

// Waits for the directory's lock: other runs in it are between their first
// rename and their success line.
bool lockDirectory(int fd, const char* path)
{
    int rc;
    while ((rc = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        reportFileFailure("lock", directoryPhraseOf(path).c_str(), errno);
        return false;
    }
    return true;
}

// Returns 0 once the directory is on disk, else the errno. EINVAL means the
// file system has no flush for directories: nothing more can be done there.
int syncDirectory(int fd)
{
    if (fsync(fd) != 0 && errno != EINVAL) {
        return errno;
    }
    return 0;
}

// Moves both files into place, the public key first, as it always has.
// Should the private key not follow, the public key's earlier file is put
// back and the one line says how that went. Called with the stop signals
// blocked, so the names in tmp change here without blocking them again.
bool placePair(TempFiles& tmp)
{
    Replacement pub;
    pub.path = settings.publicPath;
    Failure failure;
    if (!placeFile(tmp.pub, pub, failure)) {
        reportFileFailure(failure.step, failure.path, failure.err);
        return false;
    }
    // Used up, or holding the earlier public key after an exchange.
    tmp.pub[0] = '\0';
    Replacement priv;
    priv.path = settings.privatePath;
    if (!placeFile(tmp.priv, priv, failure)) {
        std::string undo = restoreFile(pub);
        reportFileFailure(failure.step, failure.path, failure.err, undo.empty() ? "" : "; " + undo);
        return false;
    }
    tmp.priv[0] = '\0';
    dropEarlier(pub);
    dropEarlier(priv);
    return true;
}

// The renames are durable only once the directories are on disk.
bool flushDirectories(const Directories& dirs)
{
    const char* path = settings.privatePath;
    int err = syncDirectory(dirs.priv);
    if (err == 0 && dirs.pub != dirs.priv) {
        path = settings.publicPath;
        err = syncDirectory(dirs.pub);
    }
    if (err != 0) {
        reportFileFailure("flush", directoryPhraseOf(path).c_str(), err, "; the new key pair is in place");
        return false;
    }
    return true;
}

// Moves both files into place and flushes the directories, with the stop
// signals blocked: both renames happen or neither, and a signal that comes
// meanwhile ends the run only after, with one whole pair in place and on
// disk. Not while waiting for the lock, which can take long.
bool commitPair(TempFiles& tmp, const Directories& dirs)
{
    sigset_t before = blockStopSignals();
    bool saved = placePair(tmp) && flushDirectories(dirs);
    restoreSignalMask(before);
    return saved;
}

// Writes both files and moves them into place, then flushes the directories.
// On failure prints one line, leaves the earlier pair (or none) and returns
// false. On success lockFd is the locked directory, which the caller closes
// after its success line, so that line is printed while the pair is its own.
bool saveKeyPair(EC_KEY* key, int& lockFd)
{
    Directories dirs;
    TempFiles& tmp = tempFiles;
    bool saved = false;
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    try {
        // Each step prints its own line when it fails. The lock is taken
        // before the first rename and held until the caller's success line.
        saved = openDirectories(dirs) && writeTempFiles(key, tmp) && lockDirectory(dirs.priv, settings.privatePath) &&
                checkReplaceable(settings.publicPath) && checkReplaceable(settings.privatePath) &&
                commitPair(tmp, dirs);
        removeTempFiles(tmp);
    } catch (const std::bad_alloc&) {
        removeTempFiles(tmp);
        reportPairFailure(ENOMEM);
    } catch (...) {
        removeTempFiles(tmp);
        reportPairFailure(0);
    }
    // An exception may have left the commit with the signals blocked.
    restoreSignalMask(mask);
    closeSecondDirectory(dirs);
    if (!saved) {
        if (dirs.priv >= 0) {
            close(dirs.priv);
        }
        return false;
    }
    lockFd = dirs.priv;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    // The command line is read before anything is made: a run it ends
    // never replaces a pair.
    int status = readCommandLine(argc, argv, &settings);
    if (status != sm2tools::kRunGoesOn) {
        return status;
    }
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);

    sm2tools::OwnedEcKey key(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
    if (key == nullptr) {
        std::cerr << "Error: Failed to create ECC key pair." << std::endl;
        return 1;
    }
    if (EC_KEY_generate_key(key.get()) == 0) {
        std::cerr << "Error: Failed to generate ECC key pair." << std::endl;
        return 1;
    }

    int lockFd = -1;
    catchStopSignals();
    bool saved = saveKeyPair(key.get(), lockFd);
    // Not needed for the line that follows.
    key.reset();
    if (!saved) {
        return 1;
    }
    errno = 0;
    std::cout << "ECC key pair generated and saved as " << settings.privatePath << " and " << settings.publicPath << "."
              << std::endl;
    status = 0;
    if (!std::cout) {
        // The pair is saved; only the line saying so is lost.
        reportFileFailure("print the success line to", "standard output", errno, "; the new key pair is in place");
        status = kStatusOutputLost;
    }
    // Released only now: another run's pair cannot replace this one before its line.
    close(lockFd);
    return status;
}
