// sigverify: checks a detached signature file over a data file under a PEM
// public key, with the SM3 digest, and prints the key type and the result.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "arguments.h"
#include "common/owned.h"
#include "common/series.h"
#include "data_file.h"
#include "explain.h"
#include "sigverify_config.h"

using sm2tools::OwnedBytes;
using sm2tools::OwnedFile;
using sm2tools::OwnedMdCtx;
using sm2tools::OwnedPkey;
using sm2tools::OwnedPkeyCtx;

namespace {

// Prints one error line about a byte file, after what standard output holds.
void printFileError(const char* step, const char* name, const char* path, int err)
{
    fflush(stdout);
    fprintf(stderr, "Error %s %s %s: %s\n", step, name, path, strerror(err));
}

void printShortRead(const char* name, const char* path, size_t got, long size)
{
    fflush(stdout);
    fprintf(stderr, "Error reading %s %s: read %zu of %ld bytes\n", name, path, got, size);
}

// Opens a regular file and takes its size, leaving the stream at its start.
// On failure prints the error line and returns null.
OwnedFile openSizedFromPath(const char* path, const char* name, long* size)
{
    OwnedFile fp(fopen(path, "rb"));
    if (fp == nullptr) {
        printFileError("opening", name, path, errno);
        return nullptr;
    }
    struct stat st;
    int err = 0;
    long end = -1;
    if (fstat(fileno(fp.get()), &st) != 0) {
        err = errno;
    } else if (!S_ISREG(st.st_mode)) {
        // A directory or a pipe has no size to read.
        err = S_ISDIR(st.st_mode) ? EISDIR : ESPIPE;
    } else if (fseek(fp.get(), 0, SEEK_END) != 0 || (end = ftell(fp.get())) < 0 || fseek(fp.get(), 0, SEEK_SET) != 0) {
        err = errno;
        end = -1;
    }
    if (end < 0) {
        printFileError("taking the size of", name, path, err);
        return nullptr;
    }
    *size = end;
    return fp;
}

// A zero-filled buffer of size bytes (at least one: malloc(0) may return
// null, and an empty file is still a valid input), or null after the error line.
OwnedBytes allocateForFile(size_t size, const char* name, const char* path)
{
    OwnedBytes buf(static_cast<unsigned char*>(malloc(size > 0 ? size : 1)));
    if (buf == nullptr) {
        printFileError("allocating memory for", name, path, ENOMEM);
        return nullptr;
    }
    memset(buf.get(), 0, size);
    return buf;
}

// The signature is read whole: it is small, and the final needs all of it.
// One larger than SIGVERIFY_SIGNATURE_MAX cannot verify and is not read at
// all: *oversized, and an empty buffer. Null after the error line.
OwnedBytes readSignatureFromPath(const char* path, long* sigLen, bool* oversized)
{
    const char* name = "signature file";
    OwnedFile fp = openSizedFromPath(path, name, sigLen);
    if (fp == nullptr) {
        return nullptr;
    }
    *oversized = *sigLen > SIGVERIFY_SIGNATURE_MAX;
    if (*oversized) {
        *sigLen = 0;
    }
    OwnedBytes sig = allocateForFile(static_cast<size_t>(*sigLen), name, path);
    if (sig != nullptr) {
        size_t got = fread(sig.get(), 1, static_cast<size_t>(*sigLen), fp.get());
        if (got != static_cast<size_t>(*sigLen)) {
            // Verifying the zero fill instead of the file would be a wrong answer.
            printShortRead(name, path, got, *sigLen);
            sig.reset();
        }
    }
    return sig;
}

// The data file is opened and sized now but read chunk by chunk during the
// update, so that its size does not bound what can be verified. The stream
// comes with a buffer of one chunk; false after the error line.
bool openDataFromPath(DataFile* data)
{
    const char* name = "data file";
    OwnedFile fp = openSizedFromPath(data->path, name, &data->size);
    if (fp == nullptr) {
        return false;
    }
    size_t size = static_cast<size_t>(data->size);
    data->chunkSize = size < SIGVERIFY_DATA_CHUNK_SIZE ? size : SIGVERIFY_DATA_CHUNK_SIZE;
    data->chunk = allocateForFile(data->chunkSize, name, data->path);
    if (data->chunk == nullptr) {
        return false;
    }
    data->stream = std::move(fp);
    return true;
}

// The PEM public key, its type printed; null after its failure line.
OwnedPkey readPublicKeyFromPath(const char* path)
{
    OwnedFile fp(fopen(path, "rb"));
    if (fp == nullptr) {
        puts("public_key opens is failed ;\r");
        explainUnreadableKey();
        return nullptr;
    }
    OwnedPkey key(PEM_read_PUBKEY(fp.get(), nullptr, nullptr, nullptr));
    fp.reset();
    if (key == nullptr) {
        puts("public_key is null ;\r");
        explainUnreadableKey();
        return nullptr;
    }
    printf("EVP_PKEY_id %d", EVP_PKEY_id(key.get()));
    return key;
}

enum UpdateOutcome { kDataHashed, kHashFailed, kDataCameShort };

// Hashes exactly the size taken at the open: bytes appended since are not
// read, and a file that comes up short is not verified at all (after its
// error line). An empty file still gets its one, empty, update.
UpdateOutcome updateFromDataFile(EVP_MD_CTX* mdctx, const DataFile& data)
{
    const size_t total = static_cast<size_t>(data.size);
    size_t done = 0;
    do {
        size_t want = total - done < data.chunkSize ? total - done : data.chunkSize;
        size_t got = fread(data.chunk.get(), 1, want, data.stream.get());
        done += got;
        if (got != want) {
            printShortRead("data file", data.path, done, data.size);
            return kDataCameShort;
        }
        if (EVP_DigestUpdate(mdctx, data.chunk.get(), want) <= 0) {
            return kHashFailed;
        }
    } while (done < total);
    return kDataHashed;
}

// The identifier the build was configured with, on the verification of an
// SM2 key (common/series.h has the two routes); builds without one set none.
bool setIdBeforeInit(EVP_MD_CTX* mdctx, EVP_PKEY* key, OwnedPkeyCtx* sm2Ctx)
{
#ifdef SIGVERIFY_SM2_ID
    return sm2tools::setSm2IdBeforeInit(mdctx, key, SIGVERIFY_SM2_ID, sizeof(SIGVERIFY_SM2_ID) - 1, sm2Ctx);
#else
    (void)mdctx;
    (void)key;
    (void)sm2Ctx;
    return true;
#endif
}

bool setIdAfterInit(EVP_PKEY_CTX* pctx, EVP_PKEY* key)
{
#ifdef SIGVERIFY_SM2_ID
    return sm2tools::setSm2IdAfterInit(pctx, key, SIGVERIFY_SM2_ID, sizeof(SIGVERIFY_SM2_ID) - 1);
#else
    (void)pctx;
    (void)key;
    return true;
#endif
}

// What a run came to: no check for want of an input, a step of the check
// that failed (after its line), or a verdict.
enum CheckOutcome { kInputMissing, kInitFailed, kIdRefused, kUpdateFailed, kDataShort, kNotVerified, kVerified };

// The check: init with SM3, the identifier, the update over the data file,
// the final. The key context the 1.1.1 route hands over to the digest context
// goes to *sm2Ctx, which the caller releases after the digest context. A
// signature too large to have been read does not verify.
CheckOutcome checkSignature(EVP_MD_CTX* mdctx, EVP_PKEY* key, const unsigned char* sig, long sigLen, bool sigOversized,
                            const DataFile& data, OwnedPkeyCtx* sm2Ctx)
{
    EVP_PKEY_CTX* pctx = nullptr;
    // The identifier not taken, before the init or after it, is one failure.
    const bool idTaken = setIdBeforeInit(mdctx, key, sm2Ctx);
    if (idTaken && (mdctx == nullptr || EVP_DigestVerifyInit(mdctx, &pctx, EVP_sm3(), nullptr, key) <= 0)) {
        puts("EVP_DigestVerifyInit failed ;\r");
        return kInitFailed;
    }
    if (!idTaken || !setIdAfterInit(pctx, key)) {
        puts("EVP_PKEY_CTX_set1_id failed ;\r");
        return kIdRefused;
    }
    const UpdateOutcome updated = updateFromDataFile(mdctx, data);
    if (updated == kHashFailed) {
        puts("EVP_DigestVerifyUpdate failed ;\r");
        return kUpdateFailed;
    }
    if (updated == kDataCameShort) {
        return kDataShort;
    }
    if (sigOversized) {
        return kNotVerified;
    }
    return EVP_DigestVerifyFinal(mdctx, sig, static_cast<size_t>(sigLen)) == 1 ? kVerified : kNotVerified;
}

}  // namespace

int main(int argc, char** argv)
{
    // Arguments are answered before anything is read.
    if (argc > 1) {
        return answerArguments(argc, argv);
    }
    // Declared before the digest context, so released after it: the digest
    // context leaves a key context handed over to it to its owner.
    OwnedPkeyCtx sm2Ctx;
    OwnedMdCtx mdctx(EVP_MD_CTX_new());
    OwnedBytes sig;
    long sigLen = 0;
    bool sigOversized = false;
    DataFile data = {SIGVERIFY_DATA_PATH, nullptr, 0, nullptr, 0};
    CheckOutcome outcome = kInputMissing;

    OwnedPkey key = readPublicKeyFromPath(SIGVERIFY_PUBLIC_KEY_PATH);
    if (key != nullptr) {
        sig = readSignatureFromPath(SIGVERIFY_SIGNATURE_PATH, &sigLen, &sigOversized);
    }
    if (sig != nullptr && openDataFromPath(&data)) {
        outcome = checkSignature(mdctx.get(), key.get(), sig.get(), sigLen, sigOversized, data, &sm2Ctx);
    }
    if (outcome == kVerified || outcome == kNotVerified) {
        printf("ret = %d ;\r\n", outcome == kVerified ? 1 : 0);
    }
    // Of a signature not read there is nothing to explain.
    if (outcome == kInitFailed || (outcome == kNotVerified && !sigOversized)) {
        explainFailure(key.get(), sig.get(), sigLen, data);
    }
    // A run that lacks an input, or whose data file came up short, ends with
    // 1; one that comes to a verdict, or to a step of the check that failed,
    // with 0. A verdict that did not reach standard output is no verdict.
    return checkStandardOutput(outcome == kInputMissing || outcome == kDataShort ? 1 : 0);
}
