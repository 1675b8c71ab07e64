// certcheck: tells whether a server certificate's SM2-with-SM3 signature
// verifies under an issuer public key. It takes the certificate apart by hand
// (signature value, re-encoded to-be-signed part), prints every input as hex
// and ends with "ret = 1" or "ret = 0".

#include <cstdio>
#include <cstring>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "certcheck_config.h"

#if CERTCHECK_EXPLAIN
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#endif

#ifdef CERTCHECK_SM2_ID
#include <openssl/core_names.h>
#include <openssl/params.h>

// Given as a parameter: from 4.0 on EVP_PKEY_CTX_set1_id refuses the empty
// identifier, which this way is taken on every 3.x and 4.x series.
static int setSm2Id(EVP_PKEY_CTX* pctx)
{
    OSSL_PARAM params[2];
    params[0] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_DIST_ID, const_cast<char*>(CERTCHECK_SM2_ID),
                                                  sizeof(CERTCHECK_SM2_ID) - 1);
    params[1] = OSSL_PARAM_construct_end();
    return EVP_PKEY_CTX_set_params(pctx, params);
}
#endif

// Prints every byte as "%02X " and ends the line with a single line feed.
static void printHexDump(const unsigned char* buf, int len)
{
    for (int i = 0; i < len; ++i) {
        printf("%02X ", buf[i]);
    }
    putchar('\n');
}

// Copies the first certificate's signature value (the BIT STRING's content
// octets) into a new buffer for the caller and dumps it.
void getSignatureValueFromPEM(const char* path, unsigned char** sig, int* sigLen)
{
    FILE* fp = fopen(path, "r");
    if (fp == NULL) {
        fprintf(stderr, "Error opening file: %s\n", path);
        return;
    }
    X509* cert = PEM_read_X509(fp, NULL, NULL, NULL);
    fclose(fp);
    if (cert == NULL) {
        fprintf(stderr, "Error reading certificate from PEM file\n");
        return;
    }

    const ASN1_BIT_STRING* bits = NULL;
    X509_get0_signature(&bits, NULL, cert);
    int len = ASN1_STRING_length(bits);
    unsigned char* buf = NULL;
    // The allocator returns null for 0 bytes; an empty value needs no buffer.
    if (len > 0) {
        buf = static_cast<unsigned char*>(OPENSSL_malloc(len));
        if (buf == NULL) {
            fprintf(stderr, "Error allocating memory for signature value\n");
            X509_free(cert);
            return;
        }
        memcpy(buf, ASN1_STRING_get0_data(bits), len);
    }
    *sig = buf;
    *sigLen = len;

    printf("Certificate Signature Value ================ \r\n ");
    printHexDump(buf, len);
    X509_free(cert);
}

// Copies the first certificate's to-be-signed part, freshly DER-encoded, into
// a new buffer for the caller and dumps it.
void getSignatureDataFromPEM(const char* path, unsigned char** data, int* dataLen)
{
    FILE* fp = fopen(path, "r");
    if (fp == NULL) {
        fprintf(stderr, "Error opening file: %s\n", path);
        return;
    }
    X509* cert = PEM_read_X509(fp, NULL, NULL, NULL);
    if (cert == NULL) {
        fprintf(stderr, "Error reading certificate from PEM file\n");
        fclose(fp);
        return;
    }

    unsigned char* der = NULL;
    int len = i2d_re_X509_tbs(cert, &der);
    if (len <= 0 || der == NULL) {
        fprintf(stderr, "Error reading tbs_data from certificate\n");
        OPENSSL_free(der);
        X509_free(cert);
        fclose(fp);
        return;
    }
    unsigned char* buf = static_cast<unsigned char*>(OPENSSL_malloc(len));
    if (buf == NULL) {
        fprintf(stderr, "Error allocating memory for tbs_data\n");
        OPENSSL_free(der);
        X509_free(cert);
        fclose(fp);
        return;
    }
    memcpy(buf, der, len);
    *data = buf;
    *dataLen = len;

    printf("Certificate Signature Data==============\r\n ");
    printHexDump(buf, len);
    OPENSSL_free(der);
    X509_free(cert);
    fclose(fp);
}

// Dumps the key's DER SubjectPublicKeyInfo under the key header; false (with
// the line for the step that failed) when it cannot be encoded.
static bool dumpPublicKey(EVP_PKEY* key)
{
    int len = i2d_PUBKEY(key, NULL);
    if (len <= 0) {
        fprintf(stderr, "Error getting public key length\n");
        return false;
    }
    unsigned char* buf = static_cast<unsigned char*>(OPENSSL_malloc(len));
    if (buf == NULL) {
        fprintf(stderr, "Error allocating memory for public key\n");
        return false;
    }
    unsigned char* p = buf;
    // A second encoding that comes out short would dump uninitialised bytes.
    if (i2d_PUBKEY(key, &p) != len) {
        fprintf(stderr, "Error getting public key length\n");
        OPENSSL_free(buf);
        return false;
    }
    puts("public  key Data ================== \r");
    printHexDump(buf, len);
    OPENSSL_free(buf);
    return true;
}

// Reads a PEM public key (SubjectPublicKeyInfo) and dumps it.
EVP_PKEY* getPublicKeyFromfile(const char* path)
{
    // Read-only: the key file is never written, and a read-only one must load.
    FILE* fp = fopen(path, "rb");
    if (fp == NULL) {
        return NULL;
    }
    EVP_PKEY* key = PEM_read_PUBKEY(fp, NULL, NULL, NULL);
    if (!dumpPublicKey(key)) {
        EVP_PKEY_free(key);
        fclose(fp);
        return NULL;
    }
    fclose(fp);
    return key;
}

// Reads the subject public key of the first PEM certificate and dumps it.
EVP_PKEY* getPublicKeyFromCertPem(const char* path)
{
    FILE* fp = fopen(path, "rb");
    if (fp == NULL) {
        return NULL;
    }
    X509* cert = PEM_read_X509(fp, NULL, NULL, NULL);
    if (cert == NULL) {
        fclose(fp);
        return NULL;
    }
    EVP_PKEY* key = X509_get_pubkey(cert);
    if (!dumpPublicKey(key)) {
        EVP_PKEY_free(key);
        X509_free(cert);
        fclose(fp);
        return NULL;
    }
    X509_free(cert);
    fclose(fp);
    return key;
}

// Verifies sig over data under key with SM3; despite the name it only verifies.
bool doSM2Sign(const unsigned char* data, int dataLen, const unsigned char* sig, int sigLen, EVP_PKEY* key)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = NULL;
    const EVP_MD* md = EVP_sm3();

    if (ctx == NULL || EVP_DigestVerifyInit(ctx, &pctx, md, NULL, key) <= 0) {
        puts("EVP_DigestVerifyInit failed ;\r");
        EVP_MD_CTX_free(ctx);
        return false;
    }
#ifdef CERTCHECK_SM2_ID
    // Built to check with a given identifier (real SM2 CAs sign with one);
    // only SM2 keys take it.
    if (EVP_PKEY_is_a(key, "SM2") && setSm2Id(pctx) <= 0) {
        puts("EVP_PKEY_CTX_set1_id failed ;\r");
        EVP_MD_CTX_free(ctx);
        return false;
    }
#endif
    if (EVP_DigestVerifyUpdate(ctx, data, static_cast<size_t>(dataLen)) <= 0) {
        puts("EVP_DigestVerifyUpdate failed ;\r");
        EVP_MD_CTX_free(ctx);
        return false;
    }
    int result = EVP_DigestVerifyFinal(ctx, sig, static_cast<size_t>(sigLen));
    if (result != 1) {
        printf("EVP_DigestVerifyFinal failed %lu;\n", ERR_get_error());
        ERR_print_errors_fp(stderr);
    }
    EVP_MD_CTX_free(ctx);
    return result == 1;
}

#if CERTCHECK_EXPLAIN
// The explain build: after a check that did not verify, "hint: " lines on
// standard error name the causes that apply, in this order: another SM2
// identifier, a key that is not SM2, another signature algorithm, a signature
// value that is not DER, an issuer certificate that is not the issuer's;
// failing all of these, that the signed bytes or the key differ. The work is
// done only then, so a check that verifies costs what it costs without them.

// GM/T 0009's identifier, the one real SM2 CAs sign with.
static const char kGmId[] = "1234567812345678";

// An identifier to check again with; a null id sets none (the library's default).
struct IdTry {
    const char* id;
    bool checked;  // the one this build checks with
    bool verifies;
};

// The empty identifier, GM/T 0009's and the one this build checks with.
static int idTries(IdTry* tries)
{
    int n = 0;
    tries[n++] = {"", false, false};
    tries[n++] = {kGmId, false, false};
#ifdef CERTCHECK_SM2_ID
    int same = strcmp(CERTCHECK_SM2_ID, "") == 0 ? 0 : strcmp(CERTCHECK_SM2_ID, kGmId) == 0 ? 1 : -1;
    if (same >= 0) {
        tries[same].checked = true;
    } else {
        tries[n++] = {CERTCHECK_SM2_ID, true, false};
    }
#else
    tries[n++] = {NULL, true, false};
#endif
    return n;
}

static bool verifiesWith(const IdTry& t, const unsigned char* data, int dataLen, const unsigned char* sig, int sigLen,
                         EVP_PKEY* key)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = NULL;
    bool ok = ctx != NULL && EVP_DigestVerifyInit(ctx, &pctx, EVP_sm3(), NULL, key) > 0;
    if (ok && t.id != NULL) {
        OSSL_PARAM params[2];
        params[0] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_DIST_ID, const_cast<char*>(t.id), strlen(t.id));
        params[1] = OSSL_PARAM_construct_end();
        ok = EVP_PKEY_CTX_set_params(pctx, params) > 0;
    }
    ok = ok && EVP_DigestVerifyUpdate(ctx, data, static_cast<size_t>(dataLen)) > 0 &&
         EVP_DigestVerifyFinal(ctx, sig, static_cast<size_t>(sigLen)) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

enum IdOutcome { kNoIdVerifies, kOtherIdVerifies, kCheckedIdVerifies };

// Checks again with each identifier and names one that verifies. Should the
// one this build checks with verify now, the check failed for another reason
// and no identifier is named.
static IdOutcome hintIdentifier(IdTry* tries, int n, const unsigned char* data, int dataLen, const unsigned char* sig,
                                int sigLen, EVP_PKEY* key)
{
    for (int i = 0; i < n; ++i) {
        tries[i].verifies = verifiesWith(tries[i], data, dataLen, sig, sigLen, key);
        if (tries[i].checked && tries[i].verifies) {
            return kCheckedIdVerifies;
        }
    }
    for (int i = 0; i < n; ++i) {
        if (tries[i].verifies) {
            const char* id = tries[i].id;
            fprintf(stderr,
                    "hint: the signature verifies with the %sSM2 identifier \"%s\", which this build does not check "
                    "with: build it with -DCERTCHECK_SM2_ID=\"%s\".\n",
                    *id == '\0' ? "empty " : "", id, id);
            return kOtherIdVerifies;
        }
    }
    return kNoIdVerifies;
}

static void hintKey(EVP_PKEY* key)
{
    const char* type = EVP_PKEY_get0_type_name(key);
    fputs("hint: the issuer key is ", stderr);
    if (EVP_PKEY_is_a(key, "EC")) {
        char group[80];
        size_t len = 0;
        if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) == 1) {
            // The object table's short name, whatever name the key's provider gives.
            int nid = OBJ_txt2nid(group);
            fprintf(stderr, "EC %s", nid != NID_undef ? OBJ_nid2sn(nid) : group);
        } else {
            fputs("EC with explicit curve parameters", stderr);
        }
    } else if (EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_is_a(key, "RSA-PSS") || EVP_PKEY_is_a(key, "DSA")) {
        fprintf(stderr, "%s %d", type, EVP_PKEY_get_bits(key));
    } else {
        fputs(type != NULL ? type : "of an unknown type", stderr);
    }
    fputs(", not an SM2 key: give the SM2 public key of the certificate's issuer.\n", stderr);
}

static bool hintAlgorithm(X509* cert)
{
    const X509_ALGOR* alg = NULL;
    X509_get0_signature(NULL, &alg, cert);
    const ASN1_OBJECT* obj = NULL;
    X509_ALGOR_get0(&obj, NULL, NULL, alg);
    int nid = OBJ_obj2nid(obj);
    if (nid == NID_SM2_with_SM3) {
        return false;
    }
    char oid[128];
    OBJ_obj2txt(oid, sizeof oid, obj, 1);
    fputs("hint: the certificate's signature algorithm is ", stderr);
    if (nid != NID_undef) {
        fprintf(stderr, "%s (%s)", OBJ_nid2sn(nid), oid);
    } else {
        fputs(oid, stderr);
    }
    fputs(", not SM2-with-SM3 (1.2.156.10197.1.501): its issuer signed it with another algorithm; "
          "check it with a tool for that one.\n",
          stderr);
    return true;
}

// An SM2 (or ECDSA) signature value is the DER SEQUENCE of two INTEGERs, r
// and s, and nothing after it.
static bool hintEncoding(const unsigned char* sig, int sigLen, EVP_PKEY* key)
{
    const char* what = "the certificate's signature value";
    if (sigLen <= 0) {
        fprintf(stderr, "hint: %s is empty: an SM2 signature is a DER SEQUENCE of two INTEGERs, r and s.\n", what);
        return true;
    }
    const unsigned char* p = sig;
    ECDSA_SIG* parsed = d2i_ECDSA_SIG(NULL, &p, sigLen);
    if (parsed == NULL) {
        if (sigLen == 2 * ((EVP_PKEY_get_bits(key) + 7) / 8)) {
            fprintf(stderr,
                    "hint: %s (%d bytes) is not a DER SEQUENCE of two INTEGERs: %d bytes is r and s side by side; "
                    "encode them as a DER SEQUENCE of two INTEGERs.\n",
                    what, sigLen, sigLen);
        } else {
            fprintf(stderr, "hint: %s (%d bytes) is not a DER SEQUENCE of two INTEGERs, r and s, as it must be.\n",
                    what, sigLen);
        }
        return true;
    }
    long used = static_cast<long>(p - sig);
    unsigned char* der = NULL;
    int derLen = i2d_ECDSA_SIG(parsed, &der);
    ECDSA_SIG_free(parsed);
    bool canonical = derLen <= 0 || (derLen == used && memcmp(der, sig, static_cast<size_t>(used)) == 0);
    OPENSSL_free(der);
    if (!canonical) {
        fprintf(stderr,
                "hint: %s (%d bytes) is a SEQUENCE of two INTEGERs but not in DER, which takes %d bytes for it: "
                "re-encode it in DER.\n",
                what, sigLen, derLen);
        return true;
    }
    if (used < sigLen) {
        fprintf(stderr, "hint: %s (%d bytes) has %ld bytes after its DER SEQUENCE of two INTEGERs (%ld bytes): "
                        "remove them.\n",
                what, sigLen, sigLen - used, used);
        return true;
    }
    return false;
}

static X509* readCertificate(const char* path)
{
    FILE* fp = fopen(path, "rb");
    if (fp == NULL) {
        return NULL;
    }
    X509* cert = PEM_read_X509(fp, NULL, NULL, NULL);
    fclose(fp);
    return cert;
}

#if CERTCHECK_ISSUER_KEY_FROM_CERT
static bool hintIssuer(X509* cert)
{
    X509* issuerCert = readCertificate(CERTCHECK_ISSUER_KEY_PATH);
    bool named = false;
    if (cert != NULL && issuerCert != NULL &&
        X509_NAME_cmp(X509_get_subject_name(issuerCert), X509_get_issuer_name(cert)) != 0) {
        // UTF-8 as it is: the names of SM2 CAs are often Chinese.
        const unsigned long flags = XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB;
        fputs("hint: the issuer certificate's subject \"", stderr);
        X509_NAME_print_ex_fp(stderr, X509_get_subject_name(issuerCert), 0, flags);
        fputs("\" is not the certificate's issuer \"", stderr);
        X509_NAME_print_ex_fp(stderr, X509_get_issuer_name(cert), 0, flags);
        fputs("\": give the certificate of the CA it names as its issuer.\n", stderr);
        named = true;
    }
    X509_free(issuerCert);
    return named;
}
#endif

static void hintLastResort(const IdTry* tries, int n)
{
    fputs("hint: none of the SM2 identifiers tried (", stderr);
    const char* sep = "";
    for (int i = 0; i < n; ++i) {
        if (tries[i].id != NULL) {
            fprintf(stderr, "%s\"%s\"", sep, tries[i].id);
            sep = ", ";
        }
    }
    fputs(") makes the signature verify: the certificate was changed after it was signed, or the issuer key is "
          "not the one it was signed with.\n",
          stderr);
}

// Called once the verdict line is out, with the inputs the check had.
static void explainFailure(const unsigned char* data, int dataLen, const unsigned char* sig, int sigLen, EVP_PKEY* key)
{
    fflush(stdout);
    IdTry tries[3];
    int n = idTries(tries);
    IdOutcome ids = kNoIdVerifies;
    bool named = false;
    if (EVP_PKEY_is_a(key, "SM2")) {
        ids = hintIdentifier(tries, n, data, dataLen, sig, sigLen, key);
    } else {
        hintKey(key);
        named = true;
    }
    X509* cert = readCertificate(CERTCHECK_CERT_PATH);
    if (cert != NULL && hintAlgorithm(cert)) {
        named = true;
    }
    if ((EVP_PKEY_is_a(key, "SM2") || EVP_PKEY_is_a(key, "EC")) && hintEncoding(sig, sigLen, key)) {
        named = true;
    }
#if CERTCHECK_ISSUER_KEY_FROM_CERT
    if (hintIssuer(cert)) {
        named = true;
    }
#endif
    if (!named && ids == kNoIdVerifies) {
        hintLastResort(tries, n);
    }
    X509_free(cert);
    // What the checks queued is not the run's to report.
    ERR_clear_error();
}
#endif

int main()
{
    unsigned char* sigValue = NULL;
    int sigValueLen = 0;
    unsigned char* tbsData = NULL;
    int tbsDataLen = 0;
    EVP_PKEY* key = NULL;

    getSignatureValueFromPEM(CERTCHECK_CERT_PATH, &sigValue, &sigValueLen);
    getSignatureDataFromPEM(CERTCHECK_CERT_PATH, &tbsData, &tbsDataLen);
#if CERTCHECK_ISSUER_KEY_FROM_CERT
    key = getPublicKeyFromCertPem(CERTCHECK_ISSUER_KEY_PATH);
#else
    key = getPublicKeyFromfile(CERTCHECK_ISSUER_KEY_PATH);
#endif
    if (key == NULL) {
        printf("get public key from cert(pem) failed. ");
        OPENSSL_free(sigValue);
        OPENSSL_free(tbsData);
        return -1;
    }

    bool verified = doSM2Sign(tbsData, tbsDataLen, sigValue, sigValueLen, key);
    printf("ret = %d\r\n", verified ? 1 : 0);
#if CERTCHECK_EXPLAIN
    if (!verified) {
        explainFailure(tbsData, tbsDataLen, sigValue, sigValueLen, key);
    }
#endif

    OPENSSL_free(sigValue);
    OPENSSL_free(tbsData);
    EVP_PKEY_free(key);
    return 0;
}
