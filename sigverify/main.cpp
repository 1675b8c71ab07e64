// sigverify: checks a detached signature file over a data file under a PEM
// public key, with the SM3 digest, and prints the key type and the result.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "arguments.h"
#include "explain.h"
#include "sigverify_config.h"

#if defined(SIGVERIFY_SM2_ID) && OPENSSL_VERSION_NUMBER < 0x30000000L
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#elif defined(SIGVERIFY_SM2_ID)
#include <openssl/core_names.h>
#include <openssl/params.h>
#endif

// Prints one error line about a byte file, after what standard output holds.
static void printFileError(const char* step, const char* name, const char* path, int err)
{
    fflush(stdout);
    fprintf(stderr, "Error %s %s %s: %s\n", step, name, path, strerror(err));
}

static void printShortRead(const char* name, const char* path, size_t got, long size)
{
    fflush(stdout);
    fprintf(stderr, "Error reading %s %s: read %zu of %ld bytes\n", name, path, got, size);
}

// Opens a regular file and takes its size, leaving the stream at its start.
// On failure prints the error line and returns null.
static FILE* openSizedFromPath(const char* path, const char* name, long* size)
{
    FILE* fp = fopen(path, "rb");
    if (fp == NULL) {
        printFileError("opening", name, path, errno);
        return NULL;
    }
    struct stat st;
    int err = 0;
    long end = -1;
    if (fstat(fileno(fp), &st) != 0) {
        err = errno;
    } else if (!S_ISREG(st.st_mode)) {
        // A directory or a pipe has no size to read.
        err = S_ISDIR(st.st_mode) ? EISDIR : ESPIPE;
    } else if (fseek(fp, 0, SEEK_END) != 0 || (end = ftell(fp)) < 0 || fseek(fp, 0, SEEK_SET) != 0) {
        err = errno;
        end = -1;
    }
    if (end < 0) {
        printFileError("taking the size of", name, path, err);
        fclose(fp);
        return NULL;
    }
    *size = end;
    return fp;
}

// A zero-filled buffer of size bytes (at least one: malloc(0) may return
// null, and an empty file is still a valid input), or null after the error line.
static unsigned char* allocateForFile(size_t size, const char* name, const char* path)
{
    unsigned char* buf = static_cast<unsigned char*>(malloc(size > 0 ? size : 1));
    if (buf == NULL) {
        printFileError("allocating memory for", name, path, ENOMEM);
        return NULL;
    }
    memset(buf, 0, size);
    return buf;
}

// The signature is read whole: it is small, and the final needs all of it.
// One larger than SIGVERIFY_SIGNATURE_MAX cannot verify and is not read at
// all: *oversized, and an empty buffer. Null after the error line.
static unsigned char* readSignatureFromPath(const char* path, long* sigLen, bool* oversized)
{
    const char* name = "signature file";
    FILE* fp = openSizedFromPath(path, name, sigLen);
    if (fp == NULL) {
        return NULL;
    }
    *oversized = *sigLen > SIGVERIFY_SIGNATURE_MAX;
    if (*oversized) {
        *sigLen = 0;
    }
    unsigned char* sig = allocateForFile(static_cast<size_t>(*sigLen), name, path);
    if (sig != NULL) {
        size_t got = fread(sig, 1, static_cast<size_t>(*sigLen), fp);
        if (got != static_cast<size_t>(*sigLen)) {
            // Verifying the zero fill instead of the file would be a wrong answer.
            printShortRead(name, path, got, *sigLen);
            free(sig);
            sig = NULL;
        }
    }
    fclose(fp);
    return sig;
}

// The data file is opened and sized now but read chunk by chunk during the
// update, so that its size does not bound what can be verified. The stream
// comes with a buffer of one chunk; null after the error line.
static FILE* openDataFromPath(const char* path, long* dataLen, unsigned char** chunk, size_t* chunkSize)
{
    const char* name = "data file";
    FILE* fp = openSizedFromPath(path, name, dataLen);
    if (fp == NULL) {
        return NULL;
    }
    size_t size = static_cast<size_t>(*dataLen);
    *chunkSize = size < SIGVERIFY_DATA_CHUNK_SIZE ? size : SIGVERIFY_DATA_CHUNK_SIZE;
    *chunk = allocateForFile(*chunkSize, name, path);
    if (*chunk == NULL) {
        fclose(fp);
        return NULL;
    }
    return fp;
}

enum UpdateOutcome { kUpdated, kUpdateFailed, kDataShort };

// Hashes exactly the size taken at the open: bytes appended since are not
// read, and a file that comes up short is not verified at all (after its
// error line). An empty file still gets its one, empty, update.
static UpdateOutcome updateFromDataFile(EVP_MD_CTX* mdctx, FILE* dataFile, long dataLen, unsigned char* chunk,
                                        size_t chunkSize)
{
    const size_t total = static_cast<size_t>(dataLen);
    size_t done = 0;
    do {
        size_t want = total - done < chunkSize ? total - done : chunkSize;
        size_t got = fread(chunk, 1, want, dataFile);
        done += got;
        if (got != want) {
            printShortRead("data file", SIGVERIFY_DATA_PATH, done, dataLen);
            return kDataShort;
        }
        if (EVP_DigestUpdate(mdctx, chunk, want) <= 0) {
            return kUpdateFailed;
        }
    } while (done < total);
    return kUpdated;
}

// The identifier the build was configured with goes on the verification of an
// SM2 key by one of two routes, by series: before the init on 1.1.1, after it
// from 3.0 on. Other keys, and builds without an identifier, are left alone;
// false when the library refuses the identifier or fails to take it.

#if defined(SIGVERIFY_SM2_ID) && OPENSSL_VERSION_NUMBER >= 0x30000000L
// From the name of the key's own type first: the name lookup of
// EVP_PKEY_is_a answers "no" when one of its allocations fails, which would
// leave the identifier out and check with the library's default instead.
static bool isSm2Key(EVP_PKEY* key)
{
    const char* type = EVP_PKEY_get0_type_name(key);
    return (type != NULL && strcmp(type, "SM2") == 0) || EVP_PKEY_is_a(key, "SM2");
}
#endif

// 1.1.1 reads a key on the SM2 curve as an EC key. It verifies as SM2 only
// once aliased, with the identifier on a key context handed over before the
// init; the caller frees that context (*sm2Ctx) after the digest context.
static bool setSm2IdBeforeInit(EVP_MD_CTX* mdctx, EVP_PKEY* key, EVP_PKEY_CTX** sm2Ctx)
{
#if defined(SIGVERIFY_SM2_ID) && OPENSSL_VERSION_NUMBER < 0x30000000L
    if (mdctx == NULL) {
        return true;
    }
    const EC_KEY* ec = EVP_PKEY_id(key) == EVP_PKEY_EC ? EVP_PKEY_get0_EC_KEY(key) : NULL;
    if (ec == NULL || EC_GROUP_get_curve_name(EC_KEY_get0_group(ec)) != NID_sm2) {
        return true;
    }
    if (EVP_PKEY_set_alias_type(key, EVP_PKEY_SM2) != 1 || (*sm2Ctx = EVP_PKEY_CTX_new(key, NULL)) == NULL ||
        EVP_PKEY_CTX_set1_id(*sm2Ctx, SIGVERIFY_SM2_ID, sizeof(SIGVERIFY_SM2_ID) - 1) <= 0) {
        return false;
    }
    EVP_MD_CTX_set_pkey_ctx(mdctx, *sm2Ctx);
    return true;
#else
    (void)mdctx;
    (void)key;
    (void)sm2Ctx;
    return true;
#endif
}

// From 3.0 on, a parameter of the key context the init made: from 4.0 on
// EVP_PKEY_CTX_set1_id refuses the empty identifier, which this way is taken
// on every 3.x and 4.x series.
static bool setSm2IdAfterInit(EVP_PKEY_CTX* pctx, EVP_PKEY* key)
{
#if defined(SIGVERIFY_SM2_ID) && OPENSSL_VERSION_NUMBER >= 0x30000000L
    if (!isSm2Key(key)) {
        return true;
    }
    OSSL_PARAM params[2];
    params[0] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_DIST_ID, const_cast<char*>(SIGVERIFY_SM2_ID),
                                                  sizeof(SIGVERIFY_SM2_ID) - 1);
    params[1] = OSSL_PARAM_construct_end();
    return EVP_PKEY_CTX_set_params(pctx, params) > 0;
#else
    (void)pctx;
    (void)key;
    return true;
#endif
}

int main(int argc, char** argv)
{
    // Arguments are answered before anything is read.
    if (argc > 1) {
        return answerArguments(argc, argv);
    }
    EVP_MD_CTX* mdctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = NULL;
    const EVP_MD* md = EVP_sm3();
    EVP_PKEY* key = NULL;
    EVP_PKEY_CTX* sm2Ctx = NULL;
    unsigned char* sig = NULL;
    long sigLen = 0;
    bool sigOversized = false;
    FILE* dataFile = NULL;
    long dataLen = 0;
    unsigned char* chunk = NULL;
    size_t chunkSize = 0;
    // A run that lacks an input ends with 1, one that reaches the check with 0.
    int status = 1;

    FILE* keyFile = fopen(SIGVERIFY_PUBLIC_KEY_PATH, "rb");
    if (keyFile == NULL) {
        puts("public_key opens is failed ;\r");
        explainUnreadableKey();
    } else {
        key = PEM_read_PUBKEY(keyFile, NULL, NULL, NULL);
        if (key == NULL) {
            puts("public_key is null ;\r");
            explainUnreadableKey();
        } else {
            printf("EVP_PKEY_id %d", EVP_PKEY_id(key));
        }
        fclose(keyFile);
    }
    if (key != NULL) {
        sig = readSignatureFromPath(SIGVERIFY_SIGNATURE_PATH, &sigLen, &sigOversized);
    }
    if (sig != NULL) {
        dataFile = openDataFromPath(SIGVERIFY_DATA_PATH, &dataLen, &chunk, &chunkSize);
    }

    if (dataFile != NULL) {
        status = 0;
        // The identifier not taken, before the init or after it, is one failure.
        bool idTaken = setSm2IdBeforeInit(mdctx, key, &sm2Ctx);
        if (idTaken && (mdctx == NULL || EVP_DigestVerifyInit(mdctx, &pctx, md, NULL, key) <= 0)) {
            puts("EVP_DigestVerifyInit failed ;\r");
            explainFailure(key, sig, sigLen, dataFile, dataLen, chunk, chunkSize);
        } else if (!idTaken || !setSm2IdAfterInit(pctx, key)) {
            puts("EVP_PKEY_CTX_set1_id failed ;\r");
        } else {
            UpdateOutcome updated = updateFromDataFile(mdctx, dataFile, dataLen, chunk, chunkSize);
            if (updated == kUpdateFailed) {
                puts("EVP_DigestVerifyUpdate failed ;\r");
            } else if (updated == kDataShort) {
                status = 1;
            } else {
                int verified = sigOversized ? 0 : EVP_DigestVerifyFinal(mdctx, sig, static_cast<size_t>(sigLen));
                printf("ret = %d ;\r\n", verified == 1 ? 1 : 0);
                // Of a signature not read there is nothing to explain.
                if (verified != 1 && !sigOversized) {
                    explainFailure(key, sig, sigLen, dataFile, dataLen, chunk, chunkSize);
                }
            }
        }
    }

    if (dataFile != NULL) {
        fclose(dataFile);
    }
    free(chunk);
    free(sig);
    EVP_MD_CTX_free(mdctx);
    // Handed over, not given: the digest context leaves it to its owner.
    EVP_PKEY_CTX_free(sm2Ctx);
    EVP_PKEY_free(key);
    // A verdict that did not reach standard output is no verdict.
    return checkStandardOutput(status);
}
