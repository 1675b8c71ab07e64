#include "unreadable.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "owned.h"
#include "sm2.h"

namespace sm2tools {

namespace {

const char* kindName(InputKind kind)
{
    return kind == kCertificate ? "a certificate" : kind == kPublicKey ? "a public key" : "a private key";
}

// The kind of a PEM label, as the readers take them: PEM_read_X509 reads the
// two certificate labels, PEM_read_PUBKEY the one public key label.
InputKind labelKind(const char* label, size_t len, bool* read)
{
    struct Label {
        const char* text;
        InputKind kind;
        bool read;
    };
    const Label kLabels[] = {
        {"CERTIFICATE", kCertificate, true},     {"X509 CERTIFICATE", kCertificate, true},
        {"PUBLIC KEY", kPublicKey, true},        {"RSA PUBLIC KEY", kPublicKey, false},
        {"PRIVATE KEY", kPrivateKey, false},     {"ENCRYPTED PRIVATE KEY", kPrivateKey, false},
        {"EC PRIVATE KEY", kPrivateKey, false},  {"RSA PRIVATE KEY", kPrivateKey, false},
        {"DSA PRIVATE KEY", kPrivateKey, false},
    };
    for (const Label& l : kLabels) {
        if (strlen(l.text) == len && memcmp(l.text, label, len) == 0) {
            *read = l.read;
            return l.kind;
        }
    }
    *read = false;
    return kUnknownInput;
}

struct PemBlock {
    const char* label;  // into the file's bytes; null: none
    size_t len;
    InputKind kind;
};

// The PEM block the reader for `expected` would take, else the first one of a
// known kind, else the first one: from the "-----BEGIN " lines alone.
PemBlock findPemBlock(const unsigned char* buf, size_t size, InputKind expected)
{
    const char kBegin[] = "-----BEGIN ";
    const size_t beginLen = sizeof kBegin - 1;
    PemBlock first = {nullptr, 0, kUnknownInput};
    PemBlock known = first;
    for (size_t i = 0; i + beginLen <= size; ++i) {
        if ((i > 0 && buf[i - 1] != '\n') || memcmp(buf + i, kBegin, beginLen) != 0) {
            continue;
        }
        const char* label = reinterpret_cast<const char*>(buf + i + beginLen);
        size_t len = 0;
        while (i + beginLen + len < size && label[len] != '-' && label[len] != '\n') {
            ++len;
        }
        bool read = false;
        PemBlock block = {label, len, labelKind(label, len, &read)};
        if (block.kind == expected && read) {
            return block;
        }
        if (first.label == nullptr) {
            first = block;
        }
        if (known.label == nullptr && block.kind != kUnknownInput) {
            known = block;
        }
    }
    return known.label != nullptr ? known : first;
}

// What the bytes are in DER, when a whole certificate, public key or private
// key; else what they start with, if one of these, and its size (*used).
InputKind derKind(const unsigned char* buf, size_t size, long* used)
{
    const long len = static_cast<long>(size);
    InputKind start = kUnknownInput;
    *used = 0;
    const unsigned char* p = buf;
    if (OwnedX509(d2i_X509(nullptr, &p, len)) != nullptr) {
        start = kCertificate;
        *used = static_cast<long>(p - buf);
    }
    if (*used != len) {
        p = buf;
        bool parsed = OwnedPkey(d2i_PUBKEY(nullptr, &p, len)) != nullptr;
        if (parsed && (start == kUnknownInput || p == buf + size)) {
            start = kPublicKey;
            *used = static_cast<long>(p - buf);
        }
    }
    if (*used != len) {
        p = buf;
        bool parsed = OwnedPkey(d2i_AutoPrivateKey(nullptr, &p, len)) != nullptr;
        if (parsed && (start == kUnknownInput || p == buf + size)) {
            start = kPrivateKey;
            *used = static_cast<long>(p - buf);
        }
    }
    return start;
}

// A certificate whose public key is of an algorithm the library does not
// know: named, for the issuer's, where the reader takes it but no key comes of it.
bool hintUnknownKeyAlgorithm(const char* what, const char* path, X509* cert)
{
    ASN1_OBJECT* alg = nullptr;
    if (X509_get0_pubkey(cert) != nullptr ||
        X509_PUBKEY_get0_param(&alg, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(cert)) != 1 ||
        OBJ_obj2nid(alg) != NID_undef) {
        return false;
    }
    char oid[128];
    OBJ_obj2txt(oid, sizeof oid, alg, 1);
    fprintf(stderr,
            "hint: %s %s holds a certificate whose public key is of an algorithm unknown to the library (%s).\n", what,
            path, oid);
    return true;
}

// The bytes as the reader for `expected` takes them when read again for
// these hints, when it does; what they then hold that the program cannot use
// is named. Where the library fails on its own (memory short) nothing is.
bool hintReadsNow(const char* what, const char* path, const unsigned char* buf, size_t size, InputKind expected,
                  bool issuer)
{
    ERR_clear_error();
    OwnedBio bio(BIO_new_mem_buf(buf, static_cast<int>(size)));
    if (bio == nullptr) {
        return false;
    }
    bool reads = false;
    if (expected == kPublicKey) {
        reads = OwnedPkey(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr)) != nullptr;
    } else {
        OwnedX509 cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        reads = cert != nullptr;
        if (reads && issuer && hintUnknownKeyAlgorithm(what, path, cert.get())) {
            return true;
        }
        if (reads && issuer && X509_get0_pubkey(cert.get()) == nullptr) {
            if (libraryFailed()) {
                return true;
            }
            fprintf(stderr,
                    "hint: %s %s holds a certificate whose public key the library does not load: it is not a key "
                    "of a type and curve the library takes, or its point is not on its curve.\n",
                    what, path);
            return true;
        }
    }
    if (!reads || libraryFailed()) {
        return reads;
    }
    fprintf(stderr,
            "hint: %s %s parses when its bytes are read again for these hints, but did not for the check: memory may "
            "have run short.\n",
            what, path);
    return true;
}

// Bytes with no "-----BEGIN " line: what they are in DER, if anything.
void hintNotPem(const char* what, const char* path, const unsigned char* buf, size_t size, InputKind expected)
{
    const char* noun = kindName(expected);
    long used = 0;
    InputKind der = derKind(buf, size, &used);
    if (der != kUnknownInput && used != static_cast<long>(size)) {
        long extra = static_cast<long>(size) - used;
        fprintf(stderr,
                "hint: %s %s is not PEM: no line of it starts with \"-----BEGIN \"; nor is it DER: it holds %s "
                "in DER (%ld bytes) with %ld %s after it.\n",
                what, path, kindName(der), used, extra, extra == 1 ? "byte" : "bytes");
    } else if (der == expected) {
        fprintf(stderr, "hint: %s %s holds %s in DER, not PEM: convert it with openssl %s -inform DER.\n", what, path,
                noun, expected == kCertificate ? "x509" : "pkey -pubin");
    } else if (der != kUnknownInput) {
        fprintf(stderr, "hint: %s %s holds %s in DER, not %s in PEM.\n", what, path, kindName(der), noun);
    } else {
        fprintf(stderr, "hint: %s %s is not PEM: no line of it starts with \"-----BEGIN \".\n", what, path);
    }
}

// Bytes with a PEM block: the one the reader should have taken, or what it is instead.
void hintPemBlock(const char* what, const char* path, const unsigned char* buf, size_t size, InputKind expected,
                  bool issuer, const PemBlock& block)
{
    const char* noun = kindName(expected);
    const int len = static_cast<int>(block.len);
    if (block.kind == expected) {
        if (!hintReadsNow(what, path, buf, size, expected, issuer)) {
            fprintf(stderr, "hint: %s %s holds a PEM \"%.*s\" block that does not parse as %s.\n", what, path, len,
                    block.label, noun);
        }
    } else if (block.kind == kCertificate) {
        fprintf(stderr,
                "hint: %s %s holds %s (PEM \"%.*s\"), not %s: give its public key (openssl x509 -pubkey -noout).\n",
                what, path, kindName(block.kind), len, block.label, noun);
    } else if (block.kind != kUnknownInput) {
        fprintf(stderr, "hint: %s %s holds %s (PEM \"%.*s\"), not %s.\n", what, path, kindName(block.kind), len,
                block.label, noun);
    } else {
        fprintf(stderr, "hint: %s %s holds a PEM \"%.*s\" block, which is not read as %s.\n", what, path, len,
                block.label, noun);
    }
}

}  // namespace

void hintUnreadable(const char* what, const InputFile& in, InputKind expected, bool issuer)
{
    const char* path = in.name();
    if (!in.opened()) {
        fprintf(stderr, "hint: %s %s cannot be opened: %s.\n", what, path, strerror(in.openError));
    } else if (in.directory) {
        fprintf(stderr, "hint: %s %s is a directory.\n", what, path);
    } else if (in.tooLarge) {
        fprintf(stderr, "hint: %s %s holds more than %zu MiB, which no %s comes near; it is not read.\n", what, path,
                kMostInputBytes >> 20, expected == kCertificate ? "certificate" : "key");
    } else if (in.readError != 0) {
        fprintf(stderr, "hint: %s %s cannot be read: %s.\n", what, path, strerror(in.readError));
    } else if (in.size == 0) {
        fprintf(stderr, "hint: %s %s is empty.\n", what, path);
    } else {
        PemBlock block = findPemBlock(in.bytes.get(), in.size, expected);
        if (block.label == nullptr) {
            hintNotPem(what, path, in.bytes.get(), in.size, expected);
        } else {
            hintPemBlock(what, path, in.bytes.get(), in.size, expected, issuer, block);
        }
    }
}

}  // namespace sm2tools
