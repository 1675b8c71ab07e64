// The cases of the explain builds, one table for certcheck and sigverify:
// the identifier the signer used, the one the build checks with, the key the
// program is given, what signed (and what a certificate names) and how the
// signature is encoded. The "hint: " lines each case must end with stand as
// text in each program's test, in a table keyed by the case's name.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "harness.h"
#include "test_config.h"

namespace explain {

enum class Signer { EmptyId, GmId, OwnId };
enum class Checked { Default, EmptyId, GmId, OwnId };
// What signed, and for a certificate the algorithm it names.
enum class Algorithm {
    Sm2WithSm3,
    EcdsaWithSm3,             // a P-256 key; sigverify only
    EcdsaWithSha256,          // a P-256 CA; certcheck only
    RsaWithSha256,            // an RSA CA; certcheck only
    Sm2NamedEcdsaWithSha256,  // an SM2 signature, the certificate naming ecdsa-with-SHA256; certcheck only
};
// The public key the program is given: the signer's, or another.
enum class Key { Signers, OtherSm2, P256, Rsa, P521, RsaPss, Dsa };
// RawRS66: r and s side by side in 66 bytes each, as for a P-521 key.
enum class Encoding { Der, TrailingBytes, OneTrailingByte, RawRS, RawRS66, OneInteger, Empty, LongFormLength };

struct Case {
    const char* name;
    Signer signer;
    Checked checked;
    Key key;
    Algorithm algorithm;
    Encoding encoding;
};

using A = Algorithm;
using C = Checked;
using E = Encoding;
using K = Key;
using S = Signer;

inline const Case kCases[] = {
    // Every signer's identifier against every build's.
    {"EmptyIdCheckedByDefault", S::EmptyId, C::Default, K::Signers, A::Sm2WithSm3, E::Der},
    {"EmptyIdCheckedEmpty", S::EmptyId, C::EmptyId, K::Signers, A::Sm2WithSm3, E::Der},
    {"EmptyIdCheckedGm", S::EmptyId, C::GmId, K::Signers, A::Sm2WithSm3, E::Der},
    {"EmptyIdCheckedOwn", S::EmptyId, C::OwnId, K::Signers, A::Sm2WithSm3, E::Der},
    {"GmIdCheckedByDefault", S::GmId, C::Default, K::Signers, A::Sm2WithSm3, E::Der},
    {"GmIdCheckedEmpty", S::GmId, C::EmptyId, K::Signers, A::Sm2WithSm3, E::Der},
    {"GmIdCheckedGm", S::GmId, C::GmId, K::Signers, A::Sm2WithSm3, E::Der},
    {"GmIdCheckedOwn", S::GmId, C::OwnId, K::Signers, A::Sm2WithSm3, E::Der},
    {"OwnIdCheckedByDefault", S::OwnId, C::Default, K::Signers, A::Sm2WithSm3, E::Der},
    {"OwnIdCheckedEmpty", S::OwnId, C::EmptyId, K::Signers, A::Sm2WithSm3, E::Der},
    {"OwnIdCheckedGm", S::OwnId, C::GmId, K::Signers, A::Sm2WithSm3, E::Der},
    {"OwnIdCheckedOwn", S::OwnId, C::OwnId, K::Signers, A::Sm2WithSm3, E::Der},
    // Another key than the signer's.
    {"OtherSm2Key", S::GmId, C::Default, K::OtherSm2, A::Sm2WithSm3, E::Der},
    {"OtherSm2KeyCheckedOwn", S::GmId, C::OwnId, K::OtherSm2, A::Sm2WithSm3, E::Der},
    {"P256Key", S::GmId, C::Default, K::P256, A::Sm2WithSm3, E::Der},
    {"RsaKey", S::GmId, C::Default, K::Rsa, A::Sm2WithSm3, E::Der},
    {"RsaKeyCheckedGm", S::GmId, C::GmId, K::Rsa, A::Sm2WithSm3, E::Der},
    // Signature values that are not the DER SEQUENCE of r and s alone.
    {"TrailingBytes", S::GmId, C::GmId, K::Signers, A::Sm2WithSm3, E::TrailingBytes},
    {"OneTrailingByte", S::GmId, C::GmId, K::Signers, A::Sm2WithSm3, E::OneTrailingByte},
    {"RawRS", S::GmId, C::GmId, K::Signers, A::Sm2WithSm3, E::RawRS},
    {"OneInteger", S::GmId, C::GmId, K::Signers, A::Sm2WithSm3, E::OneInteger},
    {"EmptySignature", S::GmId, C::GmId, K::Signers, A::Sm2WithSm3, E::Empty},
    {"LongFormLength", S::EmptyId, C::Default, K::Signers, A::Sm2WithSm3, E::LongFormLength},
    {"TrailingBytesP256Key", S::GmId, C::GmId, K::P256, A::Sm2WithSm3, E::TrailingBytes},
    {"TrailingBytesRsaKey", S::GmId, C::GmId, K::Rsa, A::Sm2WithSm3, E::TrailingBytes},
    // The size of raw r and s rounded up to whole bytes: 521 bits take 66.
    {"RawRSP521Key", S::GmId, C::GmId, K::P521, A::Sm2WithSm3, E::RawRS66},
    {"RawRSOf32BytesP521Key", S::GmId, C::GmId, K::P521, A::Sm2WithSm3, E::RawRS},
    {"RsaPssKey", S::GmId, C::Default, K::RsaPss, A::Sm2WithSm3, E::Der},
    {"DsaKey", S::GmId, C::Default, K::Dsa, A::Sm2WithSm3, E::Der},
    // Other schemes and algorithms.
    {"EcdsaWithSm3", S::GmId, C::Default, K::Signers, A::EcdsaWithSm3, E::Der},
    {"EcdsaWithSm3TrailingBytes", S::GmId, C::Default, K::Signers, A::EcdsaWithSm3, E::TrailingBytes},
    {"EcdsaWithSha256", S::GmId, C::Default, K::Signers, A::EcdsaWithSha256, E::Der},
    {"EcdsaWithSha256Sm2Key", S::GmId, C::Default, K::OtherSm2, A::EcdsaWithSha256, E::Der},
    {"RsaWithSha256", S::GmId, C::Default, K::Signers, A::RsaWithSha256, E::Der},
    {"Sm2NamedEcdsaWithSha256", S::GmId, C::Default, K::Signers, A::Sm2NamedEcdsaWithSha256, E::Der},
    {"Sm2NamedEcdsaWithSha256CheckedGm", S::GmId, C::GmId, K::Signers, A::Sm2NamedEcdsaWithSha256, E::Der},
};

// GoogleTest prints a case by its name (the test lists show it).
inline void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

inline const char kGmId[] = "1234567812345678";

inline std::string quoted(const char* id)
{
    return std::string("\"") + id + "\"";
}

inline const char* signerId(Signer s)
{
    return s == Signer::EmptyId ? "" : s == Signer::GmId ? kGmId : TEST_OWN_SM2_ID;
}

// Null: the build sets none, the library's default applies.
inline const char* checkedId(Checked c)
{
    switch (c) {
    case Checked::Default:
        return nullptr;
    case Checked::EmptyId:
        return "";
    case Checked::GmId:
        return kGmId;
    case Checked::OwnId:
        return TEST_OWN_SM2_ID;
    }
    return nullptr;
}

inline bool sm2Signed(Algorithm a)
{
    return a == Algorithm::Sm2WithSm3 || a == Algorithm::Sm2NamedEcdsaWithSha256;
}

inline bool forCertcheck(const Case& c)
{
    return c.algorithm != Algorithm::EcdsaWithSm3;
}

inline bool forSigverify(const Case& c)
{
    return c.algorithm == Algorithm::Sm2WithSm3 || c.algorithm == Algorithm::EcdsaWithSm3;
}

inline std::vector<Case> cases(bool (*applies)(const Case&))
{
    std::vector<Case> out;
    for (const Case& c : kCases) {
        if (applies(c)) {
            out.push_back(c);
        }
    }
    return out;
}

// The explain build that checks with `checked`, and the same build without the option.
struct Builds {
    harness::Program explain;
    harness::Program twin;
};

inline Builds buildsFor(bool certcheck, Checked checked)
{
    using P = harness::Program;
    switch (checked) {
    case Checked::Default:
        break;
    case Checked::EmptyId:
        return certcheck ? Builds{P::CertcheckEmptyIdExplain, P::CertcheckEmptyId}
                         : Builds{P::SigverifyEmptyIdExplain, P::SigverifyEmptyId};
    case Checked::GmId:
        return certcheck ? Builds{P::CertcheckIdExplain, P::CertcheckId}
                         : Builds{P::SigverifyIdExplain, P::SigverifyId};
    case Checked::OwnId:
        return certcheck ? Builds{P::CertcheckOwnIdExplain, P::CertcheckOwnId}
                         : Builds{P::SigverifyOwnIdExplain, P::SigverifyOwnId};
    }
    return certcheck ? Builds{P::CertcheckExplain, P::Certcheck} : Builds{P::SigverifyExplain, P::Sigverify};
}

// A fresh key of the kind given instead of the signer's; null for the signer's.
inline fixtures::Pkey otherKey(Key k)
{
    switch (k) {
    case Key::Signers:
        break;
    case Key::OtherSm2:
        return fixtures::makeSm2Key();
    case Key::P256:
        return fixtures::makeP256Key();
    case Key::Rsa:
        return fixtures::makeRsaKey();
    case Key::P521:
        return fixtures::makeP521Key();
    case Key::RsaPss:
        return fixtures::makeRsaPssKey();
    case Key::Dsa:
        return fixtures::makeDsaKey();
    }
    return nullptr;
}

// How a signature of `der` is spoilt for the case.
inline std::string encode(const std::string& der, Encoding e)
{
    switch (e) {
    case Encoding::Der:
        break;
    case Encoding::TrailingBytes:
        return der + std::string("\x00\x00", 2);
    case Encoding::OneTrailingByte:
        return der + std::string("\x00", 1);
    case Encoding::RawRS:
        return fixtures::rawSignature(der, 32);
    case Encoding::RawRS66:
        return fixtures::rawSignature(der, 66);
    case Encoding::OneInteger:
        return std::string("\x30\x03\x02\x01\x05", 5);
    case Encoding::Empty:
        return "";
    case Encoding::LongFormLength:
        // The SEQUENCE's length in the long form: BER, not DER.
        return der.substr(0, 1) + "\x81" + der.substr(1);
    }
    return der;
}

// What a run of a row ends with: the "hint: " and "note: " lines after the
// standard error of the build without hints, exactly. An entry with a
// series (as fixtures::librarySeries names it) stands there in place of the
// one without, where the library's default identifier or what it can check
// ends the run otherwise. A fresh DER signature takes 70 to 72 bytes: in
// the hints on its encoding, "{sig size}" stands for the size of the
// signature as the program gets it and "{der size}" for that of the DER it
// was made as.
// The reason the library's own certificate check (X509_verify) queues first
// for a signature that does not verify, as each series words it: measured on
// 3.0, 3.5, 3.6 and 4.0. Null on a series not measured, where a test that
// needs it fails and says so.
inline const char* verifyFailureReason()
{
    const struct {
        const char* series;
        const char* reason;
    } measured[] = {
        {"3.0", "EVP lib"},
        {"3.5", "provider signature failure"},
        {"3.6", "provider signature failure"},
        {"4.0", "provider signature failure"},
    };
    for (const auto& m : measured) {
        if (fixtures::librarySeries().name == std::string(m.series)) {
            return m.reason;
        }
    }
    ADD_FAILURE() << "the reason X509_verify gives is not measured on " << fixtures::librarySeries().name;
    return "";
}

struct Expected {
    const char* row;
    const char* series;  // null: every series without an entry of its own
    const char* hints;
};

template <size_t N>
std::string hintsFor(const Expected (&table)[N], const std::string& row,
                     const std::string& series = fixtures::librarySeries().name)
{
    const Expected* found = nullptr;
    for (const Expected& e : table) {
        if (row == e.row && (e.series == nullptr ? found == nullptr : series == e.series)) {
            found = &e;
        }
    }
    if (found == nullptr) {
        ADD_FAILURE() << "no expected hints for " << row;
        return "";
    }
    return found->hints;
}

// The hints with the sizes of the signature put in.
inline std::string withSizes(std::string hints, size_t sigSize, size_t derSize)
{
    const std::pair<const char*, size_t> sizes[] = {{"{sig size}", sigSize}, {"{der size}", derSize}};
    for (const auto& [name, size] : sizes) {
        const std::string value = std::to_string(size);
        for (size_t at = hints.find(name); at != std::string::npos; at = hints.find(name, at + value.size())) {
            hints.replace(at, std::strlen(name), value);
        }
    }
    return hints;
}

// Whether the hints name an identifier the signature verifies with, a
// cause for the openssl command to confirm (expectOpensslVerifies).
inline bool namesAnIdentifier(const std::string& hints)
{
    return hints.find("hint: the signature verifies with the ") != std::string::npos;
}

// The note after a certificate that verifies here and not in the library's own check.
inline const char kLibraryRejects[] =
    "note: the library's own certificate check (X509_verify, as openssl verify makes it) rejects this certificate, "
    "which this check verifies: ";
inline const char kNotSm2WithSm3[] = "not SM2-with-SM3 (1.2.156.10197.1.501)";
inline const char kFieldsDiffer[] = "its signatureAlgorithm and the signature field of its to-be-signed part differ";

// Why the openssl command cannot make the check below: none runs, or its
// version is older than 3.0 (no pkeyutl -rawin); empty when it can.
inline std::string opensslCheckLeftOut()
{
    const harness::OpensslCommand& openssl = harness::opensslCommand();
    if (openssl.path.empty()) {
        return openssl.said;
    }
    if (openssl.version.rfind("OpenSSL 1.", 0) == 0) {
        return openssl.path + " (" + openssl.version + ") has no pkeyutl -rawin";
    }
    return "";
}

// A second program's word on a hint that names an identifier: the openssl
// command (harness::opensslCommand) verifies the SM2 signature over data
// under the key with it, and the test says which command did; where it
// cannot (opensslCheckLeftOut), the check is left out, saying why.
inline void expectOpensslVerifies(const std::string& keyPem, const std::string& data, const std::string& sig,
                                  const char* id)
{
    const std::string leftOut = opensslCheckLeftOut();
    if (!leftOut.empty()) {
        std::printf("the openssl command's check of identifier \"%s\" left out: %s\n", id, leftOut.c_str());
        return;
    }
    const std::string& openssl = harness::opensslCommand().path;
    harness::Scratch scratch;
    harness::writeFile(scratch.runDir() + "/key.pem", keyPem);
    harness::writeFile(scratch.runDir() + "/data", data);
    harness::writeFile(scratch.runDir() + "/sig", sig);
    harness::RunOptions options;
    options.hostTool = true;
    options.args = {"pkeyutl", "-verify", "-pubin", "-inkey",   "key.pem", "-rawin",   "-digest",
                    "sm3",     "-in",     "data",   "-sigfile", "sig",     "-pkeyopt", std::string("distid:") + id};
    harness::RunResult r = harness::runPath(openssl, scratch.runDir(), options);
    EXPECT_EQ(r.out, "Signature Verified Successfully\n")
        << openssl << " pkeyutl with identifier \"" << id << "\": " << r.err;
    EXPECT_EQ(r.status, 0);
    std::printf("the openssl command's check of identifier \"%s\" made with %s\n", id, openssl.c_str());
}

// Runs the explain build with standard error on standard output's pipe, as
// `2>&1 | less` shows them: the hints come after all of standard output
// (`out`, as the separate run printed it), right after its last line, the
// verdict. Where the lines before it come is expectProgramOrder's to check.
inline void expectHintsAfterOutput(harness::Program explain, const std::string& cwd, harness::RunOptions options,
                                   const std::string& out, const std::string& hints)
{
    if (!harness::mergedStreamChecks()) {
        return;
    }
    options.mergedOutput = true;
    harness::RunResult m = harness::run(explain, cwd, options);
    const size_t lineEnd = out.size() > 1 ? out.rfind('\n', out.size() - 2) : std::string::npos;
    const std::string tail = (lineEnd == std::string::npos ? out : out.substr(lineEnd + 1)) + hints;
    ASSERT_GE(m.out.size(), tail.size()) << m.out;
    EXPECT_EQ(m.out.substr(m.out.size() - tail.size()), tail);
    EXPECT_EQ(m.err, "");
}

// Every line on standard error comes where the program wrote it: a merged
// stream reads as it does with standard output unbuffered (see
// mergedStreamChecks; a sanitizer would also want its own runtime loaded
// first).
inline void expectProgramOrder(harness::Program program, const std::string& cwd, harness::RunOptions options)
{
    if (!harness::mergedStreamChecks()) {
        return;
    }
    options.mergedOutput = true;
    harness::RunResult buffered = harness::run(program, cwd, options);
    options.extraEnv.push_back(std::string("LD_PRELOAD=") + TEST_UNBUFFERED_LIB);
    harness::RunResult unbuffered = harness::run(program, cwd, options);
    EXPECT_EQ(fixtures::withoutThreadIds(buffered.out), fixtures::withoutThreadIds(unbuffered.out));
    EXPECT_EQ(buffered.status, unbuffered.status);
}

// An input file placed so that the program cannot read it as it must, and
// how the hint ends that names it ("hint: <file> <path> " comes first).
enum class Expects { Certificate, PublicKey };
struct Unreadable {
    const char* name;
    bool present;    // false: no file at the path
    bool directory;  // a directory at the path
    mode_t mode;
    std::string text;
    std::string reason;
};

// Every way of it the hints tell apart, for a program that expects `expects`
// there; `usable` is what the file holds when it is only the mode that is wrong.
inline std::vector<Unreadable> unreadableInputs(Expects expects, const std::string& usable)
{
    // What the file holds is what counts, not its key's type: a P-256 key and
    // an ECDSA certificate, which every series signs (1.1.1 signs no SM2 one).
    fixtures::Pkey key = fixtures::makeP256Key();
    fixtures::Cert cert = fixtures::makeCertWithDigest(key.get(), key.get(), "unreadable", EVP_sha256());
    const bool wantsCert = expects == Expects::Certificate;
    const std::string noun = wantsCert ? "a certificate" : "a public key";
    const std::string label = wantsCert ? "CERTIFICATE" : "PUBLIC KEY";
    std::vector<Unreadable> rows = {
        {"no file", false, false, 0644, "", std::string("cannot be opened: ") + std::strerror(ENOENT) + ".\n"},
        {"unreadable by the user", true, false, 0000, usable,
         std::string("cannot be opened: ") + std::strerror(EACCES) + ".\n"},
        {"empty", true, false, 0644, "", "is empty.\n"},
        {"a directory", false, true, 0755, "", "is a directory.\n"},
        {"not PEM", true, false, 0644, "no PEM here\n", "is not PEM: no line of it starts with \"-----BEGIN \".\n"},
        {"a private key", true, false, 0644, fixtures::privateKeyPem(key.get()),
         "holds a private key (PEM \"PRIVATE KEY\"), not " + noun + ".\n"},
        {"a private key in DER", true, false, 0644, fixtures::privateKeyDer(key.get()),
         "holds a private key in DER, not " + noun + " in PEM.\n"},
        {"a PEM block that does not parse", true, false, 0644,
         "-----BEGIN " + label + "-----\nMIIB\n-----END " + label + "-----\n",
         "holds a PEM \"" + label + "\" block that does not parse as " + noun + ".\n"},
        {"a PEM block of another kind", true, false, 0644, "-----BEGIN PKCS7-----\nMIIB\n-----END PKCS7-----\n",
         "holds a PEM \"PKCS7\" block, which is not read as " + noun + ".\n"},
    };
    // DER of the kind expected with a byte after it: no reader takes it, as DER or as PEM.
    const std::string der = wantsCert ? fixtures::certDer(cert.get()) : fixtures::publicKeyDer(key.get());
    rows.push_back({"in DER with a byte after it", true, false, 0644, der + std::string(1, '\0'),
                    "is not PEM: no line of it starts with \"-----BEGIN \"; nor is it DER: it holds " + noun +
                        " in DER (" + std::to_string(der.size()) + " bytes) with 1 byte after it.\n"});
    if (wantsCert) {
        rows.push_back({"in DER", true, false, 0644, fixtures::certDer(cert.get()),
                        "holds a certificate in DER, not PEM: convert it with openssl x509 -inform DER.\n"});
        rows.push_back({"a public key", true, false, 0644, fixtures::publicKeyPem(key.get()),
                        "holds a public key (PEM \"PUBLIC KEY\"), not a certificate.\n"});
        rows.push_back({"a public key in DER", true, false, 0644, fixtures::publicKeyDer(key.get()),
                        "holds a public key in DER, not a certificate in PEM.\n"});
    } else {
        rows.push_back({"in DER", true, false, 0644, fixtures::publicKeyDer(key.get()),
                        "holds a public key in DER, not PEM: convert it with openssl pkey -pubin -inform DER.\n"});
        rows.push_back({"a certificate", true, false, 0644, fixtures::certPem(cert.get()),
                        "holds a certificate (PEM \"CERTIFICATE\"), not a public key: give its public key (openssl "
                        "x509 -pubkey -noout).\n"});
        rows.push_back({"a certificate in DER", true, false, 0644, fixtures::certDer(cert.get()),
                        "holds a certificate in DER, not a public key in PEM.\n"});
        // The reader skips the block of the other label and fails on the one it reads.
        rows.push_back({"an RSA PUBLIC KEY block, then a PUBLIC KEY block that does not parse", true, false, 0644,
                        "-----BEGIN RSA PUBLIC KEY-----\nMIIB\n-----END RSA PUBLIC KEY-----\n"
                        "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----\n",
                        "holds a PEM \"PUBLIC KEY\" block that does not parse as a public key.\n"});
    }
    return rows;
}

// Puts the row's file (or directory, or nothing) at path.
inline void placeUnreadable(const Unreadable& row, const std::string& path)
{
    if (row.directory) {
        harness::makeDirs(path);
    } else if (row.present) {
        harness::writeFile(path, row.text, row.mode);
    }
}

// Runs both builds in cwd as the unprivileged user: the same standard
// output and status, the same standard error followed by `hints`, which on a
// merged stream come after all of standard output.
inline void expectSameRunThenHints(const Builds& builds, const std::string& cwd, const std::string& hints)
{
    harness::RunOptions options;
    options.unprivileged = true;
    harness::RunResult twin = harness::run(builds.twin, cwd, options);
    harness::RunResult r = harness::run(builds.explain, cwd, options);
    EXPECT_EQ(r.out, twin.out);
    EXPECT_EQ(r.status, twin.status);
    EXPECT_EQ(fixtures::withoutThreadIds(r.err), fixtures::withoutThreadIds(twin.err) + hints);
    expectHintsAfterOutput(builds.explain, cwd, options, r.out, hints);
    expectProgramOrder(builds.twin, cwd, options);
    expectProgramOrder(builds.explain, cwd, options);
}

}  // namespace explain
