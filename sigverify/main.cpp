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

    // Both byte files are read whole, the signature first, with the same steps.
    const char* paths[2] = {SIGVERIFY_SIGNATURE_PATH, SIGVERIFY_DATA_PATH};
    const char* names[2] = {"signature file", "data file"};
    unsigned char* buffers[2] = {NULL, NULL};
    long lengths[2] = {0, 0};
    bool readOk = true;
    for (int i = 0; i < 2 && readOk; ++i) {
        const char* path = paths[i];
        const char* step = NULL;
        int err = 0;
        FILE* fp = fopen(path, "rb");
        if (fp == NULL) {
            step = "opening";
            err = errno;
        } else {
            struct stat st;
            long size = -1;
            if (fstat(fileno(fp), &st) != 0) {
                err = errno;
            } else if (!S_ISREG(st.st_mode)) {
                // A directory or a pipe has no size to read whole.
                err = S_ISDIR(st.st_mode) ? EISDIR : ESPIPE;
            } else if (fseek(fp, 0, SEEK_END) != 0 || (size = ftell(fp)) < 0 || fseek(fp, 0, SEEK_SET) != 0) {
                err = errno;
                size = -1;
            }
            if (size < 0) {
                step = "taking the size of";
            } else {
                // malloc(0) may return null; an empty file is still a valid input.
                buffers[i] = static_cast<unsigned char*>(malloc(size > 0 ? static_cast<size_t>(size) : 1));
                if (buffers[i] == NULL) {
                    step = "allocating memory for";
                    err = ENOMEM;
                } else {
                    memset(buffers[i], 0, static_cast<size_t>(size));
                    size_t got = fread(buffers[i], 1, static_cast<size_t>(size), fp);
                    lengths[i] = size;
                    if (got != static_cast<size_t>(size)) {
                        // Verifying the zero fill instead of the file would be a wrong answer.
                        fflush(stdout);
                        fprintf(stderr, "Error reading %s %s: read %zu of %ld bytes\n", names[i], path, got, size);
                        readOk = false;
                    }
                }
            }
            fclose(fp);
        }
        if (step != NULL) {
            fflush(stdout);
            fprintf(stderr, "Error %s %s %s: %s\n", step, names[i], path, strerror(err));
            readOk = false;
        }
    }
    if (!readOk) {
        free(buffers[0]);
        free(buffers[1]);
        EVP_PKEY_free(key);
        EVP_MD_CTX_free(mdctx);
        return 1;
    }
    unsigned char* sig = buffers[0];
    long sigLen = lengths[0];
    unsigned char* data = buffers[1];
    long dataLen = lengths[1];

    bool idSet = true;
#if defined(SIGVERIFY_SM2_ID) && OPENSSL_VERSION_NUMBER >= 0x30000000L
    // Given as a parameter: from 4.0 on EVP_PKEY_CTX_set1_id refuses the
    // empty identifier, which this way is taken on every 3.x and 4.x series.
    OSSL_PARAM idParams[2];
    idParams[0] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_DIST_ID, const_cast<char*>(SIGVERIFY_SM2_ID),
                                                    sizeof(SIGVERIFY_SM2_ID) - 1);
    idParams[1] = OSSL_PARAM_construct_end();
#endif
#if defined(SIGVERIFY_SM2_ID) && OPENSSL_VERSION_NUMBER < 0x30000000L
    // 1.1.1 reads a key on the SM2 curve as an EC key. It verifies as SM2 only
    // once aliased, with the identifier on a key context handed over before
    // the init; other keys are left as they are.
    EVP_PKEY_CTX* sm2Ctx = NULL;
    const EC_KEY* ec = EVP_PKEY_id(key) == EVP_PKEY_EC ? EVP_PKEY_get0_EC_KEY(key) : NULL;
    if (mdctx != NULL && ec != NULL && EC_GROUP_get_curve_name(EC_KEY_get0_group(ec)) == NID_sm2) {
        idSet = EVP_PKEY_set_alias_type(key, EVP_PKEY_SM2) == 1 && (sm2Ctx = EVP_PKEY_CTX_new(key, NULL)) != NULL
                && EVP_PKEY_CTX_set1_id(sm2Ctx, SIGVERIFY_SM2_ID, sizeof(SIGVERIFY_SM2_ID) - 1) > 0;
        if (idSet) {
            EVP_MD_CTX_set_pkey_ctx(mdctx, sm2Ctx);
        }
    }
#endif
    if (!idSet) {
        puts("EVP_PKEY_CTX_set1_id failed ;\r");
    } else if (mdctx == NULL || EVP_DigestVerifyInit(mdctx, &pctx, md, NULL, key) <= 0) {
        puts("EVP_DigestVerifyInit failed ;\r");
#if defined(SIGVERIFY_SM2_ID) && OPENSSL_VERSION_NUMBER >= 0x30000000L
    // Built to check with a given identifier; only SM2 keys take it.
    } else if (EVP_PKEY_is_a(key, "SM2") && EVP_PKEY_CTX_set_params(pctx, idParams) <= 0) {
        puts("EVP_PKEY_CTX_set1_id failed ;\r");
#endif
    } else if (EVP_DigestUpdate(mdctx, data, static_cast<size_t>(dataLen)) <= 0) {
        puts("EVP_DigestVerifyUpdate failed ;\r");
    } else {
        int verified = EVP_DigestVerifyFinal(mdctx, sig, static_cast<size_t>(sigLen));
        printf("ret = %d ;\r\n", verified == 1 ? 1 : 0);
    }

    free(sig);
    free(data);
    EVP_MD_CTX_free(mdctx);
#if defined(SIGVERIFY_SM2_ID) && OPENSSL_VERSION_NUMBER < 0x30000000L
    // Handed over, not given: the digest context leaves it to its owner.
    EVP_PKEY_CTX_free(sm2Ctx);
#endif
    EVP_PKEY_free(key);
    return 0;
}
