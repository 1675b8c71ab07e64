#include "sm2.h"

#include <cstdio>
#include <cstring>

#include <openssl/ec.h>
#include <openssl/err.h>

#include "owned.h"
#include "series.h"

namespace sm2tools {

const char kGmId[] = "1234567812345678";

int idTries(IdTry* tries, const char* configured, bool checksWithoutId)
{
    int n = 0;
    tries[n++] = {"", false, false};
    tries[n++] = {kGmId, false, false};
    if (configured != nullptr) {
        int same = strcmp(configured, "") == 0 ? 0 : strcmp(configured, kGmId) == 0 ? 1 : -1;
        if (same >= 0) {
            tries[same].checked = true;
        } else {
            tries[n++] = {configured, true, false};
        }
    } else if (checksWithoutId) {
        tries[n++] = {nullptr, true, false};
    }
    return n;
}

namespace {

// A word as a shell takes it back: as it stands where nothing in it is special
// to the shell, else in single quotes.
void printShellWord(const char* word)
{
    if (strspn(word, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._+,:@%/-") == strlen(word)) {
        fputs(word, stderr);
        return;
    }
    fputc('\'', stderr);
    for (const char* p = word; *p != '\0'; ++p) {
        if (*p == '\'') {
            fputs("'\\''", stderr);
        } else {
            fputc(*p, stderr);
        }
    }
    fputc('\'', stderr);
}

}  // namespace

bool libraryFailed()
{
    bool failed = false;
    for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
        failed = failed || isCommonReason(ERR_GET_REASON(e));
    }
    return failed;
}

IdOutcome nameVerifyingId(const IdTry* tries, int n, bool unsure, const char* option)
{
    for (int i = 0; i < n; ++i) {
        if (tries[i].checked && tries[i].verifies) {
            return kIdsInconclusive;
        }
    }
    for (int i = 0; i < n; ++i) {
        if (tries[i].verifies) {
            const char* id = tries[i].id;
            fprintf(stderr,
                    "hint: the signature verifies with the %sSM2 identifier \"%s\", which this run does not "
                    "check with: run with --id=",
                    *id == '\0' ? "empty " : "", id);
            printShellWord(id);
            fprintf(stderr, ", or build with -D%s=\"%s\".\n", option, id);
            return kOtherIdVerifies;
        }
    }
    return unsure ? kIdsUnsure : kNoIdVerifies;
}

bool hintEncoding(const char* what, const unsigned char* sig, long sigLen, EVP_PKEY* key)
{
    if (sigLen <= 0) {
        fprintf(stderr, "hint: %s is empty: an SM2 signature is a DER SEQUENCE of two INTEGERs, r and s.\n", what);
        return true;
    }
    const unsigned char* p = sig;
    OwnedEcdsaSig parsed(d2i_ECDSA_SIG(nullptr, &p, sigLen));
    if (parsed == nullptr) {
        if (sigLen == 2L * ((keyBits(key) + 7) / 8)) {
            fprintf(stderr,
                    "hint: %s (%ld bytes) is not a DER SEQUENCE of two INTEGERs: %ld bytes is r and s side by side; "
                    "encode them as a DER SEQUENCE of two INTEGERs.\n",
                    what, sigLen, sigLen);
        } else {
            fprintf(stderr, "hint: %s (%ld bytes) is not a DER SEQUENCE of two INTEGERs, r and s, as it must be.\n",
                    what, sigLen);
        }
        return true;
    }
    long used = static_cast<long>(p - sig);
    unsigned char* encoded = nullptr;
    int derLen = i2d_ECDSA_SIG(parsed.get(), &encoded);
    OwnedOpenSslBytes der(encoded);
    parsed.reset();
    bool canonical = derLen <= 0 || (derLen == used && memcmp(der.get(), sig, static_cast<size_t>(used)) == 0);
    if (!canonical) {
        fprintf(stderr,
                "hint: %s (%ld bytes) is a SEQUENCE of two INTEGERs but not in DER, which takes %d bytes for it: "
                "re-encode it in DER.\n",
                what, sigLen, derLen);
        return true;
    }
    if (used < sigLen) {
        long extra = sigLen - used;
        fprintf(stderr,
                "hint: %s (%ld bytes) has %ld %s after its DER SEQUENCE of two INTEGERs (%ld bytes): "
                "remove %s.\n",
                what, sigLen, extra, extra == 1 ? "byte" : "bytes", used, extra == 1 ? "it" : "them");
        return true;
    }
    return false;
}

void hintLibraryFailed()
{
    fputs("hint: the library failed while checking the signature again with the SM2 identifiers, so no cause is named: "
          "it may have run short of memory.\n",
          stderr);
}

void hintLastResort(const IdTry* tries, int n, const char* cause)
{
    fputs("hint: none of the SM2 identifiers tried (", stderr);
    const char* sep = "";
    for (int i = 0; i < n; ++i) {
        if (tries[i].id != nullptr) {
            fprintf(stderr, "%s\"%s\"", sep, tries[i].id);
            sep = ", ";
        }
    }
    fprintf(stderr, ") makes the signature verify: %s.\n", cause);
}

}  // namespace sm2tools
