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
#include "common/input.h"
#include "common/owned.h"
#include "common/series.h"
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

// The signed data as sigverify reads it: a file opened and sized before the
// check, or standard input ("-"), read to its end; either a chunk at a time.
struct DataFile {
    const char* path;            // as given: "-" is standard input
    const char* name;            // as the error lines name it
    sm2tools::OwnedFile file;    // a file's stream; null for standard input
    FILE* stream;                // the file's or stdin
    long size;                   // a file's, taken at the open: exactly this much is read
    sm2tools::OwnedBytes chunk;  // a buffer of chunkSize bytes
    size_t chunkSize;

    bool sized() const
    {
        return file != nullptr;
    }
};

// A file is opened and sized now but read chunk by chunk during the update,
// so that its size does not bound what can be verified; standard input has
// no size and is read to its end. Each comes with a buffer of one chunk;
// false after the error line.
bool openData(DataFile* data)
{
    const char* label = "data file";
    if (strcmp(data->path, "-") == 0) {
        data->name = "(standard input)";
        data->stream = stdin;
        data->chunkSize = SIGVERIFY_DATA_CHUNK_SIZE;
    } else {
        data->file = openSizedFromPath(data->path, label, &data->size);
        if (data->file == nullptr) {
            return false;
        }
        data->stream = data->file.get();
        size_t size = static_cast<size_t>(data->size);
        data->chunkSize = size < SIGVERIFY_DATA_CHUNK_SIZE ? size : SIGVERIFY_DATA_CHUNK_SIZE;
    }
    data->chunk = allocateForFile(data->chunkSize, label, data->name);
    return data->chunk != nullptr;
}

// The PEM public key, its type printed; null after its failure line. The
// file is read once, whole: the hints look at the same bytes.
OwnedPkey readPublicKeyFromPath(const char* path, bool explain)
{
    const sm2tools::InputFile in = sm2tools::readInputFile(path);
    if (!in.opened()) {
        puts("public_key opens is failed ;\r");
        if (explain) {
            explainUnreadableKey(in);
        }
        return nullptr;
    }
    OwnedPkey key;
    if (in.read()) {
        sm2tools::OwnedBio bio(BIO_new_mem_buf(in.bytes.get(), static_cast<int>(in.size)));
        if (bio != nullptr) {
            key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
        }
    }
    if (key == nullptr) {
        puts("public_key is null ;\r");
        if (explain) {
            explainUnreadableKey(in);
        }
        return nullptr;
    }
    printf("EVP_PKEY_id %d", EVP_PKEY_id(key.get()));
    return key;
}

enum UpdateOutcome { kDataHashed, kHashFailed, kDataCameShort };

// Hashes the data into mdctx (null: none, only the tries) and the tries
// (null: none). Of a file exactly the size taken at the open: bytes appended
// since are not read, and a file that comes up short is not verified at all.
// Standard input is read to its end. An empty input still gets its one,
// empty, update. printShort: whether a short file or a failed read gets its
// error line (the check's) or not (a pass for the tries alone).
UpdateOutcome updateFromData(EVP_MD_CTX* mdctx, IdTries* tries, const DataFile& data, bool printShort)
{
    const bool sized = data.sized();
    const size_t total = sized ? static_cast<size_t>(data.size) : 0;
    size_t done = 0;
    for (;;) {
        size_t want = sized && total - done < data.chunkSize ? total - done : data.chunkSize;
        size_t got = fread(data.chunk.get(), 1, want, data.stream);
        done += got;
        if (sized ? got != want : ferror(data.stream) != 0) {
            if (printShort && sized) {
                printShortRead("data file", data.name, done, data.size);
            } else if (printShort) {
                printFileError("reading", "data file", data.name, errno);
            }
            return kDataCameShort;
        }
        if (mdctx != nullptr && EVP_DigestUpdate(mdctx, data.chunk.get(), got) <= 0) {
            return kHashFailed;
        }
        if (tries != nullptr) {
            hashIdTries(tries, data.chunk.get(), got);
        }
        if (sized ? done >= total : got < want) {
            return kDataHashed;
        }
    }
}

// What a run came to: no check for want of an input, a step of the check
// that failed (after its line), or a verdict.
enum CheckOutcome { kInputMissing, kInitFailed, kIdRefused, kUpdateFailed, kDataShort, kNotVerified, kVerified };

// The signature as read: sigLen bytes; one larger than the bound is not read
// (oversized, and empty).
struct Signature {
    OwnedBytes bytes;
    long len;
    bool oversized;
};

// The check: init with SM3, the identifier of the run (an SM2 key only), the
// update over the data, the final. The key context the 1.1.1 route hands
// over to the digest context goes to *sm2Ctx, which the caller releases
// after the digest context. A signature too large to have been read does not
// verify. With explain and an SM2 key, the identifiers are tried in the same
// pass; where the init fails, the data is read for them alone.
CheckOutcome checkSignature(EVP_MD_CTX* mdctx, EVP_PKEY* key, const Signature& sig, const DataFile& data,
                            const Settings& settings, OwnedPkeyCtx* sm2Ctx, IdTries* tries)
{
    EVP_PKEY_CTX* pctx = nullptr;
    const char* id = settings.sm2Id;
    // The identifier not taken, before the init or after it, is one failure.
    const bool idTaken = id == nullptr || sm2tools::setSm2IdBeforeInit(mdctx, key, id, settings.sm2IdLen, sm2Ctx);
    const bool initFailed =
        idTaken && (mdctx == nullptr || EVP_DigestVerifyInit(mdctx, &pctx, EVP_sm3(), nullptr, key) <= 0);
    if (initFailed) {
        puts("EVP_DigestVerifyInit failed ;\r");
    } else if (!idTaken || (id != nullptr && !sm2tools::setSm2IdAfterInit(pctx, key, id, settings.sm2IdLen))) {
        puts("EVP_PKEY_CTX_set1_id failed ;\r");
        return kIdRefused;
    }
    // Only these failures are explained: a failed init, or a signature read
    // that does not verify.
    const bool tried = settings.explain && sm2tools::isSm2Key(key) && (initFailed || !sig.oversized);
    if (tried) {
        startIdTries(tries, key, id);
    }
    if (initFailed) {
        if (tried) {
            tries->dataRead = updateFromData(nullptr, tries, data, false) == kDataHashed;
        }
        return kInitFailed;
    }
    const UpdateOutcome updated = updateFromData(mdctx, tried ? tries : nullptr, data, true);
    if (updated == kHashFailed) {
        puts("EVP_DigestVerifyUpdate failed ;\r");
        return kUpdateFailed;
    }
    if (updated == kDataCameShort) {
        return kDataShort;
    }
    if (sig.oversized) {
        return kNotVerified;
    }
    return EVP_DigestVerifyFinal(mdctx, sig.bytes.get(), static_cast<size_t>(sig.len)) == 1 ? kVerified : kNotVerified;
}

}  // namespace

int main(int argc, char** argv)
{
    // The command line is answered before anything is read.
    Settings settings;
    int status = readCommandLine(argc, argv, &settings);
    if (status != sm2tools::kRunGoesOn) {
        return status;
    }
    // Declared before the digest contexts, so released after them: a digest
    // context leaves a key context handed over to it to its owner.
    OwnedPkeyCtx sm2Ctx;
    OwnedMdCtx mdctx(EVP_MD_CTX_new());
    IdTries tries;
    Signature sig = {nullptr, 0, false};
    DataFile data = {settings.dataPath, settings.dataPath, nullptr, nullptr, 0, nullptr, 0};
    CheckOutcome outcome = kInputMissing;

    OwnedPkey key = readPublicKeyFromPath(settings.keyPath, settings.explain);
    if (key != nullptr) {
        sig.bytes = readSignatureFromPath(settings.signaturePath, &sig.len, &sig.oversized);
    }
    if (sig.bytes != nullptr && openData(&data)) {
        outcome = checkSignature(mdctx.get(), key.get(), sig, data, settings, &sm2Ctx, &tries);
    }
    if (outcome == kVerified || outcome == kNotVerified) {
        printf("ret = %d ;\r\n", outcome == kVerified ? 1 : 0);
    }
    // Of a signature not read there is nothing to explain.
    if (settings.explain && (outcome == kInitFailed || (outcome == kNotVerified && !sig.oversized))) {
        explainFailure(&tries, key.get(), sig.bytes.get(), sig.len, settings.signaturePath);
    }
    // A run that lacks an input, or whose data came up short, ends with 1;
    // one that comes to a verdict, or to a step of the check that failed,
    // with 0; with --exit-code, one that verifies with 0 and any other with
    // 1. A verdict that did not reach standard output is no verdict.
    if (settings.exitCode) {
        status = outcome == kVerified ? 0 : 1;
    } else {
        status = outcome == kInputMissing || outcome == kDataShort ? 1 : 0;
    }
    return checkStandardOutput(status);
}
