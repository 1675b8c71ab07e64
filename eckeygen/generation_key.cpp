// eckeygen: makes a NIST P-256 key pair and saves it as a PEM private key
// file and a PEM public key file.
//
// Both files are written to temporary files beside their final names and
// moved into place only once both are complete. The move is exclusive (a
// lock on the directory) and undone when the second file cannot follow the
// first, so the directory holds one complete pair at any time: the earlier
// one or the new one. The directory is flushed before the success line.

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>

#include "eckeygen_config.h"

namespace {

// One line on standard error naming the step and the file; errno's text when
// the step has one.
void reportFileFailure(const char* step, const char* path, int err)
{
    std::cerr << "Error: Failed to " << step << " " << path;
    if (err != 0) {
        std::cerr << ": " << std::strerror(err);
    }
    std::cerr << "." << std::endl;
}

// Creates a temporary file beside finalPath with exactly the given mode and
// returns it open for writing; tmpPath receives its name.
FILE* createTempFile(const char* finalPath, mode_t mode, std::string& tmpPath)
{
    // A bounded buffer, so that the copy is one the fortified libc checks; a
    // name that does not fit could not be opened either, and fails as open would.
    char name[PATH_MAX];
    int len = std::snprintf(name, sizeof name, "%s.XXXXXX", finalPath);
    if (len < 0 || static_cast<size_t>(len) >= sizeof name) {
        reportFileFailure("create", finalPath, ENAMETOOLONG);
        return nullptr;
    }
    int fd = mkstemp(name);
    if (fd < 0) {
        reportFileFailure("create", finalPath, errno);
        return nullptr;
    }
    // mkstemp's mode depends on the umask; set the one wanted explicitly.
    if (fchmod(fd, mode) != 0) {
        int err = errno;
        close(fd);
        unlink(name);
        reportFileFailure("create", finalPath, err);
        return nullptr;
    }
    FILE* fp = fdopen(fd, "wb");
    if (fp == nullptr) {
        int err = errno;
        close(fd);
        unlink(name);
        reportFileFailure("create", finalPath, err);
        return nullptr;
    }
    tmpPath = name;
    return fp;
}

// Flushes the file to disk and closes it; returns the errno of the first
// failure, 0 on success. The stream is closed in every case.
int closeFileSynced(FILE* fp)
{
    int err = 0;
    if (fflush(fp) != 0) {
        err = errno;
    } else if (fsync(fileno(fp)) != 0) {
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

// The directory holding path, open for locking and flushing; -1 after one line.
int openDirectoryOf(const char* path)
{
    int fd = open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        std::string what = std::string("the directory of ") + path;
        reportFileFailure("open", what.c_str(), errno);
    }
    return fd;
}

// How a final name was taken over, so that it can be given back.
enum class Placement { None, Created, Exchanged, Linked };

struct Replacement {
    const char* path = nullptr;  // the final name
    std::string earlier;         // where the earlier file now is (Exchanged, Linked)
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

// A second name for the earlier file, beside it; the name is unique as a
// temporary file's is. Returns 0 or the errno of the failure.
int linkEarlier(const char* path, std::string& backup)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = std::string(path) + ".XXXXXX";
        int fd = mkstemp(&name[0]);
        if (fd < 0) {
            return errno;
        }
        close(fd);
        unlink(name.c_str());
        if (link(path, name.c_str()) == 0) {
            backup = name;
            return 0;
        }
        if (errno != EEXIST) {
            return errno;
        }
    }
    return EEXIST;
}

// Moves tmp to r.path, keeping any earlier file under another name until the
// pair is complete: exchanged with the temporary file where the file system
// can, else held by a second hard link.
bool placeFile(const std::string& tmp, Replacement& r, Failure& f)
{
    f = Failure{"replace", r.path, 0};
    struct stat st;
    if (lstat(r.path, &st) != 0) {
        if (errno != ENOENT) {
            f.err = errno;
            return false;
        }
        if (rename(tmp.c_str(), r.path) != 0) {
            f.err = errno;
            return false;
        }
        r.how = Placement::Created;
        return true;
    }
    if (renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, r.path, RENAME_EXCHANGE) == 0) {
        r.earlier = tmp;
        r.how = Placement::Exchanged;
        return true;
    }
    if (!exchangeUnsupported(errno)) {
        f.err = errno;
        return false;
    }
    std::string backup;
    int err = linkEarlier(r.path, backup);
    if (err != 0) {
        f = Failure{"back up", r.path, err};
        return false;
    }
    if (rename(tmp.c_str(), r.path) != 0) {
        f.err = errno;
        unlink(backup.c_str());
        return false;
    }
    r.earlier = backup;
    r.how = Placement::Linked;
    return true;
}

// Gives r.path back to the file that was there before; an empty string when
// done, else why not, naming where the earlier file is kept.
std::string restoreFile(Replacement& r)
{
    if (r.how == Placement::Created) {
        if (unlink(r.path) != 0) {
            return std::string(r.path) + " could not be removed (" + std::strerror(errno) + ")";
        }
    } else if (r.how == Placement::Exchanged || r.how == Placement::Linked) {
        if (rename(r.earlier.c_str(), r.path) != 0) {
            return std::string(r.path) + " could not be put back (" + std::strerror(errno) +
                   "), the earlier one is kept as " + r.earlier;
        }
    }
    r.how = Placement::None;
    return "";
}

// Drops the earlier file once the new one is in place for good.
void dropEarlier(Replacement& r)
{
    if (r.how == Placement::Exchanged || r.how == Placement::Linked) {
        unlink(r.earlier.c_str());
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
        std::string what = std::string("the directory of ") + path;
        reportFileFailure("lock", what.c_str(), errno);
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

// Writes both files and moves them into place, then flushes the directories.
// On failure prints one line, leaves the earlier pair (or none) and returns
// false. On success lockFd is the locked directory, which the caller closes
// after its success line, so that line is printed while the pair is its own.
bool saveKeyPair(EC_KEY* key, int& lockFd)
{
    const char* privPath = ECKEYGEN_PRIVATE_KEY_PATH;
    const char* pubPath = ECKEYGEN_PUBLIC_KEY_PATH;

    int privDirFd = openDirectoryOf(privPath);
    if (privDirFd < 0) {
        return false;
    }
    int pubDirFd = privDirFd;
    if (directoryOf(pubPath) != directoryOf(privPath)) {
        pubDirFd = openDirectoryOf(pubPath);
        if (pubDirFd < 0) {
            close(privDirFd);
            return false;
        }
    }
    auto closeDirs = [&]() {
        if (pubDirFd != privDirFd) {
            close(pubDirFd);
        }
        close(privDirFd);
    };

    mode_t mask = umask(0);
    umask(mask);

    std::string privTmp;
    std::string pubTmp;
    FILE* privFp = createTempFile(privPath, S_IRUSR | S_IWUSR, privTmp);
    if (privFp == nullptr) {
        closeDirs();
        return false;
    }
    FILE* pubFp = createTempFile(pubPath, 0666 & ~mask, pubTmp);
    if (pubFp == nullptr) {
        fclose(privFp);
        unlink(privTmp.c_str());
        closeDirs();
        return false;
    }

    bool ok = true;
    if (PEM_write_ECPrivateKey(privFp, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        reportFileFailure("write", privPath, 0);
        ok = false;
    } else if (PEM_write_EC_PUBKEY(pubFp, key) != 1) {
        reportFileFailure("write", pubPath, 0);
        ok = false;
    }

    int privErr = closeFileSynced(privFp);
    int pubErr = closeFileSynced(pubFp);
    if (ok && privErr != 0) {
        reportFileFailure("save", privPath, privErr);
        ok = false;
    }
    if (ok && pubErr != 0) {
        reportFileFailure("save", pubPath, pubErr);
        ok = false;
    }
    ok = ok && lockDirectory(privDirFd, privPath);
    ok = ok && checkReplaceable(pubPath) && checkReplaceable(privPath);

    // The public key goes first, as it always has; either way round, the
    // first file is put back should the second not follow.
    Replacement pub;
    pub.path = pubPath;
    Replacement priv;
    priv.path = privPath;
    if (ok) {
        Failure failure;
        if (!placeFile(pubTmp, pub, failure) || !placeFile(privTmp, priv, failure)) {
            std::string undo = restoreFile(priv);
            std::string pubUndo = restoreFile(pub);
            undo += (undo.empty() || pubUndo.empty() ? "" : "; ") + pubUndo;
            std::cerr << "Error: Failed to " << failure.step << " " << failure.path;
            if (failure.err != 0) {
                std::cerr << ": " << std::strerror(failure.err);
            }
            if (!undo.empty()) {
                std::cerr << "; " << undo;
            }
            std::cerr << "." << std::endl;
            ok = false;
        }
    }
    if (!ok) {
        // Unless a failed rollback left the earlier file there, a temporary
        // name that still exists holds the new key.
        if (priv.how == Placement::None) {
            unlink(privTmp.c_str());
        }
        if (pub.how == Placement::None) {
            unlink(pubTmp.c_str());
        }
        closeDirs();
        return false;
    }
    dropEarlier(pub);
    dropEarlier(priv);

    // The renames are durable only once the directory is on disk.
    const char* unflushed = nullptr;
    int err = syncDirectory(privDirFd);
    if (err != 0) {
        unflushed = privPath;
    } else if (pubDirFd != privDirFd && (err = syncDirectory(pubDirFd)) != 0) {
        unflushed = pubPath;
    }
    if (pubDirFd != privDirFd) {
        close(pubDirFd);
    }
    if (unflushed != nullptr) {
        std::cerr << "Error: Failed to flush the directory of " << unflushed << ": " << std::strerror(err)
                  << "; the new key pair is in place." << std::endl;
        close(privDirFd);
        return false;
    }
    lockFd = privDirFd;
    return true;
}

} // namespace

int main()
{
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);

    EC_KEY* key = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
    if (key == nullptr) {
        std::cerr << "Error: Failed to create ECC key pair." << std::endl;
        return 1;
    }
    if (EC_KEY_generate_key(key) == 0) {
        std::cerr << "Error: Failed to generate ECC key pair." << std::endl;
        EC_KEY_free(key);
        return 1;
    }

    int lockFd = -1;
    bool saved = saveKeyPair(key, lockFd);
    EC_KEY_free(key);
    if (!saved) {
        return 1;
    }
    std::cout << "ECC key pair generated and saved as " << ECKEYGEN_PRIVATE_KEY_PATH << " and "
              << ECKEYGEN_PUBLIC_KEY_PATH << "." << std::endl;
    // Released only now: another run's pair cannot replace this one before its line.
    close(lockFd);
    return 0;
}
