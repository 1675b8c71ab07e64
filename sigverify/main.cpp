// sigverify: checks a detached signature file over a data file under a PEM
// public key, with the SM3 digest, and prints the key type and the result.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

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

// Sets the SM2 identifier the build was configured with on the verification
// of an SM2 key; called before the init (pctx null) and after it, with the
// context the init made. Other keys, and builds without an identifier, are
// left alone. False when the library refuses the identifier.
static bool setSm2Id(EVP_MD_CTX* mdctx, EVP_PKEY_CTX* pctx, EVP_PKEY* key, EVP_PKEY_CTX** sm2Ctx)
{
#if !defined(SIGVERIFY_SM2_ID)
    (void)mdctx;
    (void)pctx;
    (void)key;
    (void)sm2Ctx;
    return true;
#elif OPENSSL_VERSION_NUMBER < 0x30000000L
    // 1.1.1 reads a key on the SM2 curve as an EC key. It verifies as SM2 only
    // once aliased, with the identifier on a key context handed over before
    // the init; the caller frees that context after the digest context.
    if (pctx != NULL || mdctx == NULL) {
        return true;
    }
    const EC_KEY* ec = EVP_PKEY_id(key) == EVP_PKEY_EC ? EVP_PKEY_get0_EC_KEY(key) : NULL;
    if (ec == NULL || EC_GROUP_get_curve_name(EC_KEY_get0_group(ec)) != NID_sm2) {
        return true;
    }
    if (EVP_PKEY_set_alias_type(key, EVP_PKEY_SM2) != 1 || (*sm2Ctx = EVP_PKEY_CTX_new(key, NULL)) == NULL
        || EVP_PKEY_CTX_set1_id(*sm2Ctx, SIGVERIFY_SM2_ID, sizeof(SIGVERIFY_SM2_ID) - 1) <= 0) {
        return false;
    }
    EVP_MD_CTX_set_pkey_ctx(mdctx, *sm2Ctx);
    return true;
#else
    // Given as a parameter after the init: from 4.0 on EVP_PKEY_CTX_set1_id
    // refuses the empty identifier, which this way is taken on every 3.x and
    // 4.x series.
    (void)mdctx;
    (void)sm2Ctx;
    if (pctx == NULL || !EVP_PKEY_is_a(key, "SM2")) {
        return true;
    }
    OSSL_PARAM params[2];
    params[0] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_DIST_ID, const_cast<char*>(SIGVERIFY_SM2_ID),
                                                  sizeof(SIGVERIFY_SM2_ID) - 1);
    params[1] = OSSL_PARAM_construct_end();
    return EVP_PKEY_CTX_set_params(pctx, params) > 0;
#endif
}

int main()
{
    EVP_MD_CTX* mdctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = NULL;
    const EVP_MD* md = EVP_sm3();

    FILE* keyFile = fopen(SIGVERIFY_PUBLIC_KEY_PATH, "rb");
    if (keyFile == NULL) {
        puts("public_key opens is failed ;\r");
        EVP_MD_CTX_free(mdctx);
        return 1;
    }
    EVP_PKEY* key = PEM_read_PUBKEY(keyFile, NULL, NULL, NULL);
    if (key == NULL) {
        puts("public_key is null ;\r");
        fclose(keyFile);
        EVP_MD_CTX_free(mdctx);
        return 1;
    }
    printf("EVP_PKEY_id %d", EVP_PKEY_id(key));
    fclose(keyFile);

    // The signature is read whole: it is small, and the final needs all of it.
    const char* sigName = "signature file";
    long sigLen = 0;
    unsigned char* sig = NULL;
    FILE* sigFile = openSizedFromPath(SIGVERIFY_SIGNATURE_PATH, sigName, &sigLen);
    if (sigFile != NULL) {
        sig = allocateForFile(static_cast<size_t>(sigLen), sigName, SIGVERIFY_SIGNATURE_PATH);
        if (sig != NULL) {
            size_t got = fread(sig, 1, static_cast<size_t>(sigLen), sigFile);
            if (got != static_cast<size_t>(sigLen)) {
                // Verifying the zero fill instead of the file would be a wrong answer.
                printShortRead(sigName, SIGVERIFY_SIGNATURE_PATH, got, sigLen);
                free(sig);
                sig = NULL;
            }
        }
        fclose(sigFile);
    }
    if (sig == NULL) {
        EVP_PKEY_free(key);
        EVP_MD_CTX_free(mdctx);
        return 1;
    }

    // The data file is opened and sized now but read chunk by chunk during the
    // update, so that its size does not bound what can be verified.
    const char* dataName = "data file";
    long dataLen = 0;
    unsigned char* chunk = NULL;
    size_t chunkSize = 0;
    FILE* dataFile = openSizedFromPath(SIGVERIFY_DATA_PATH, dataName, &dataLen);
    if (dataFile != NULL) {
        chunkSize = static_cast<size_t>(dataLen) < SIGVERIFY_DATA_CHUNK_SIZE ? static_cast<size_t>(dataLen)
                                                                            : SIGVERIFY_DATA_CHUNK_SIZE;
        chunk = allocateForFile(chunkSize, dataName, SIGVERIFY_DATA_PATH);
        if (chunk == NULL) {
            fclose(dataFile);
        }
    }
    if (chunk == NULL) {
        free(sig);
        EVP_PKEY_free(key);
        EVP_MD_CTX_free(mdctx);
        return 1;
    }

    int status = 0;
    EVP_PKEY_CTX* sm2Ctx = NULL;
    if (!setSm2Id(mdctx, NULL, key, &sm2Ctx)) {
        puts("EVP_PKEY_CTX_set1_id failed ;\r");
    } else if (mdctx == NULL || EVP_DigestVerifyInit(mdctx, &pctx, md, NULL, key) <= 0) {
        puts("EVP_DigestVerifyInit failed ;\r");
    } else if (!setSm2Id(mdctx, pctx, key, &sm2Ctx)) {
        puts("EVP_PKEY_CTX_set1_id failed ;\r");
    } else {
        // Exactly the size taken at the open: bytes appended since are not
        // read, and a file that comes up short is not verified at all. An
        // empty file still gets its one, empty, update.
        size_t done = 0;
        size_t total = static_cast<size_t>(dataLen);
        bool updated = true;
        do {
            size_t want = total - done < chunkSize ? total - done : chunkSize;
            size_t got = fread(chunk, 1, want, dataFile);
            done += got;
            if (got != want) {
                printShortRead(dataName, SIGVERIFY_DATA_PATH, done, dataLen);
                status = 1;
                break;
            }
            if (EVP_DigestUpdate(mdctx, chunk, want) <= 0) {
                updated = false;
                break;
            }
        } while (done < total);
        if (!updated) {
            puts("EVP_DigestVerifyUpdate failed ;\r");
        } else if (status == 0) {
            int verified = EVP_DigestVerifyFinal(mdctx, sig, static_cast<size_t>(sigLen));
            printf("ret = %d ;\r\n", verified == 1 ? 1 : 0);
        }
    }

    fclose(dataFile);
    free(chunk);
    free(sig);
    EVP_MD_CTX_free(mdctx);
    // Handed over, not given: the digest context leaves it to its owner.
    EVP_PKEY_CTX_free(sm2Ctx);
    EVP_PKEY_free(key);
    return status;
}
