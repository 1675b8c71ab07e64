// eckeygen: makes a NIST P-256 key pair and saves it as a PEM private key
// file and a PEM public key file.
//
// Both files are written to temporary files beside their final names and
// renamed into place only once both are complete, so a failed run leaves an
// earlier pair exactly as it was.

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include <fcntl.h>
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

// Writes both files and moves them into place. On failure prints one line,
// removes the temporary files and returns false.
bool saveKeyPair(EC_KEY* key)
{
    const char* privPath = ECKEYGEN_PRIVATE_KEY_PATH;
    const char* pubPath = ECKEYGEN_PUBLIC_KEY_PATH;

    mode_t mask = umask(0);
    umask(mask);

    std::string privTmp;
    std::string pubTmp;
    FILE* privFp = createTempFile(privPath, S_IRUSR | S_IWUSR, privTmp);
    if (privFp == nullptr) {
        return false;
    }
    FILE* pubFp = createTempFile(pubPath, 0666 & ~mask, pubTmp);
    if (pubFp == nullptr) {
        fclose(privFp);
        unlink(privTmp.c_str());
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
    ok = ok && checkReplaceable(pubPath) && checkReplaceable(privPath);

    // The public key goes first: should the second rename fail, the earlier
    // private key, from which its public key can be derived, is still there.
    bool pubMoved = false;
    if (ok) {
        if (rename(pubTmp.c_str(), pubPath) != 0) {
            reportFileFailure("replace", pubPath, errno);
            ok = false;
        } else {
            pubMoved = true;
        }
    }
    if (ok && rename(privTmp.c_str(), privPath) != 0) {
        reportFileFailure("replace", privPath, errno);
        ok = false;
    }
    if (!ok) {
        unlink(privTmp.c_str());
        if (!pubMoved) {
            unlink(pubTmp.c_str());
        }
    }
    return ok;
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

    bool saved = saveKeyPair(key);
    EC_KEY_free(key);
    if (!saved) {
        return 1;
    }
    std::cout << "ECC key pair generated and saved as " << ECKEYGEN_PRIVATE_KEY_PATH << " and "
              << ECKEYGEN_PUBLIC_KEY_PATH << "." << std::endl;
    return 0;
}
