// Bad-input campaign: from the committed sample inputs, derives many broken
// ones with a fixed seed and runs each program (the sanitizer builds) on each.
// Every run must end with a documented exit status and the documented output
// shape for its path, with no sanitizer report; the explain builds of
// certcheck and sigverify run on the same inputs too.
//
// Environment:
//   SM2TOOLS_CAMPAIGN_SEED    seed (default 20261221)
//   SM2TOOLS_CAMPAIGN_COUNT   inputs for certcheck and for sigverify (default
//                             1200); eckeygen gets a tenth of that, and
//                             certcheck's DER-level certificates a quarter
//   SM2TOOLS_CAMPAIGN_SHARD   "k/n": run the cases whose index % n == k
//   SM2TOOLS_CAMPAIGN_INDEX   replay the cases of this index (one per program):
//                             their scratch directories are kept and their
//                             outputs printed

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "harness.h"
#include "test_config.h"

using harness::Program;
using harness::RunOptions;
using harness::RunResult;
using harness::Scratch;

namespace {

using fixtures::envNumber;
using fixtures::Rng;

// The label and the decoded bytes of one PEM block; both stay empty when no block could be read.
struct Pem {
    std::string name;
    std::string der;
};

// Reads the first block only. The pointers start as null, so the frees below also hold when
// nothing was read.
Pem pemDecode(const std::string& text)
{
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    Pem pem;
    if (PEM_read_bio(bio, &name, &header, &data, &len) == 1) {
        pem.name = name;
        pem.der.assign(reinterpret_cast<char*>(data), static_cast<size_t>(len));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    BIO_free(bio);
    return pem;
}

// Each 48 bytes become a line of 64 characters. As 48 is a multiple of three, padding can only
// appear in the last line: 50 bytes give a line of 64 characters and one of 4. Empty input gives
// no line at all.
std::string base64Lines(const std::string& bytes)
{
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 48) {
        std::string chunk = bytes.substr(i, 48);
        // The extra byte is for the terminator that EVP_EncodeBlock writes; the resize below drops
        // it again.
        std::string enc(4 * ((chunk.size() + 2) / 3) + 1, '\0');
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&enc[0]),
                                reinterpret_cast<const unsigned char*>(chunk.data()), static_cast<int>(chunk.size()));
        enc.resize(static_cast<size_t>(n));
        out += enc + "\n";
    }
    return out;
}

// The bytes are wrapped as they are, without a look at whether they are valid DER, which lets
// broken DER reach a reader inside intact armour.
std::string armour(const std::string& name, const std::string& der)
{
    return "-----BEGIN " + name + "-----\n" + base64Lines(der) + "-----END " + name + "-----\n";
}

// Offsets of the length octets of every TLV reachable by walking constructed DER.
void tlvLengthOffsets(const std::string& der, size_t from, size_t to, std::vector<size_t>& out, int depth)
{
    // Offsets count from the start of der at every depth, since the recursion passes the same
    // string with a narrower range. A malformed TLV ends the walk of its own level only, and
    // offsets found before it are kept.
    size_t p = from;
    while (p + 2 <= to && depth < 16) {
        unsigned char tag = static_cast<unsigned char>(der[p]);
        size_t lenAt = p + 1;
        unsigned char l0 = static_cast<unsigned char>(der[lenAt]);
        size_t len = 0;
        size_t hdr = 2;
        if (l0 < 0x80) {
            len = l0;
        } else {
            // The low seven bits give the number of length octets that follow. For 30 82 01 0A, n
            // is 2, the loop makes len 0x010A = 266, and hdr becomes 4. The indefinite form (n of
            // 0), more than four octets, or octets past the end stop this level.
            size_t n = l0 & 0x7F;
            if (n == 0 || n > 4 || lenAt + 1 + n > to) {
                return;
            }
            for (size_t i = 0; i < n; ++i) {
                len = (len << 8) | static_cast<unsigned char>(der[lenAt + 1 + i]);
            }
            hdr = 2 + n;
        }
        if (p + hdr + len > to) {
            return;
        }
        // Recorded before the descent, so a parent's offset comes ahead of those of its children.
        out.push_back(lenAt);
        // Bit 0x20 marks a constructed tag: a SEQUENCE (0x30) is entered, an OCTET STRING (0x04)
        // is stepped over whole.
        if (tag & 0x20) {
            tlvLengthOffsets(der, p + hdr, p + hdr + len, out, depth + 1);
        }
        p += hdr + len;
    }
}

std::string flipBits(Rng& rng, std::string s, size_t flips)
{
    // An empty string has no byte to pick.
    if (s.empty()) {
        return s;
    }
    for (size_t i = 0; i < flips; ++i) {
        // Picks one byte and one of its eight bits. The same bit can be picked twice and so be
        // restored, which makes flips an upper limit on the bits that differ.
        s[rng.below(s.size())] ^= static_cast<char>(1u << rng.below(8));
    }
    return s;
}

// Truncation lengths: the first bytes, around every header, and anywhere.
size_t truncationLength(Rng& rng, size_t size)
{
    // Needs a size of at least 1, as size - 1 would wrap at 0. The result is below size, so
    // something is cut off each time. With size 100, the first choice gives 0 to 7, the second 92
    // to 99, the third 50, and the last anything from 0 to 99.
    switch (rng.below(4)) {
    case 0: return rng.below(std::min<size_t>(size, 8));
    case 1: return size - 1 - rng.below(std::min<size_t>(size, 8));
    case 2: return size / 2;
    default: return rng.below(size);
    }
}

// What one input file becomes.
struct Mutant {
    // Only Content uses the content string; the other kinds say what stands at the path instead of
    // a normal file, and placeMutant carries that out.
    enum Kind { Content, Missing, Directory, Unreadable } kind = Content;
    std::string content;
    std::string what;
};

// A broken form of a PEM file (certificate or public key).
Mutant mutatePem(Rng& rng, const std::string& text)
{
    // The block is decoded up front because several forms break the DER and then wrap it in
    // correct armour; damage to the text alone would often be stopped by the base64 reader and
    // never reach the DER parser.
    Pem pem = pemDecode(text);
    Mutant m;
    switch (rng.below(13)) {
    case 0: {
        size_t n = 1 + rng.below(8);
        m.content = armour(pem.name, flipBits(rng, pem.der, n));
        m.what = "DER with " + std::to_string(n) + " bit flips";
        break;
    }
    case 1: {
        size_t n = 1 + rng.below(4);
        m.content = flipBits(rng, text, n);
        m.what = "PEM text with " + std::to_string(n) + " bit flips";
        break;
    }
    case 2: {
        size_t len = truncationLength(rng, pem.der.size());
        m.content = armour(pem.name, pem.der.substr(0, len));
        m.what = "DER cut at " + std::to_string(len) + " of " + std::to_string(pem.der.size());
        break;
    }
    case 3: {
        size_t len = truncationLength(rng, text.size());
        m.content = text.substr(0, len);
        m.what = "PEM text cut at " + std::to_string(len);
        break;
    }
    case 4: {
        // The base64 is well formed here and only the decoded bytes are random, so the DER parser
        // gets them. The next case puts the random bytes between the lines unencoded, for the
        // base64 reader to deal with.
        std::string inner = base64Lines(rng.bytes(rng.below(600)));
        m.content = "-----BEGIN " + pem.name + "-----\n" + inner + "-----END " + pem.name + "-----\n";
        m.what = "armour around random bytes";
        break;
    }
    case 5: {
        std::string inner = rng.bytes(1 + rng.below(300));
        m.content = "-----BEGIN " + pem.name + "-----\n" + inner + "\n-----END " + pem.name + "-----\n";
        m.what = "armour around raw garbage";
        break;
    }
    case 6: {
        std::vector<size_t> offsets;
        tlvLengthOffsets(pem.der, 0, pem.der.size(), offsets, 0);
        // Without any offset found, 1 is used, where the length of an outermost TLV with a
        // one-octet tag begins.
        size_t at = offsets.empty() ? 1 : offsets[rng.below(offsets.size())];
        static const char* const huge[] = {"\x84\xFF\xFF\xFF\xFF", "\x84\x7F\xFF\xFF\xFF", "\x88\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF",
                                           "\x80", "\x81\xFF", "\x83\x01\x00\x00"};
        const char* repl = huge[rng.below(6)];
        std::string der = pem.der;
        unsigned char l0 = static_cast<unsigned char>(der[at]);
        // Counts the octets of the old length field so that all of it is replaced: 1 for a short
        // form such as 05, 3 for 82 01 0A. The lengths of the enclosing TLVs are not adjusted.
        size_t oldLen = l0 < 0x80 ? 1 : 1 + (l0 & 0x7F);
        der.replace(at, oldLen, repl);
        m.content = armour(pem.name, der);
        m.what = "length field at " + std::to_string(at) + " made huge or indefinite";
        break;
    }
    // Content stays empty and the kind stays Content, so a file of no bytes is written, which is
    // not the same as a missing one.
    case 7: m.what = "empty file"; break;
    case 8:
        m.content = rng.bytes(rng.below(4096));
        m.what = "random bytes";
        break;
    case 9: {
        std::string der = pem.der;
        // The position is below the size, so insert and erase both accept it, and erase stops at
        // the end of the string if fewer bytes are left than asked for.
        size_t at = rng.below(der.size());
        if (rng.below(2) == 0) {
            der.insert(at, rng.bytes(1 + rng.below(4)));
            m.what = "DER with bytes inserted at " + std::to_string(at);
        } else {
            der.erase(at, 1 + rng.below(4));
            m.what = "DER with bytes deleted at " + std::to_string(at);
        }
        m.content = armour(pem.name, der);
        break;
    }
    case 10: {
        size_t k = rng.below(3);
        m.kind = k == 0 ? Mutant::Missing : k == 1 ? Mutant::Directory : Mutant::Unreadable;
        m.what = k == 0 ? "missing" : k == 1 ? "a directory" : "unreadable";
        break;
    }
    case 11:
        // The intact block stands first, so a reader that stops after one block does not get to
        // the damage.
        m.content = text + armour(pem.name, flipBits(rng, pem.der, 3)) + rng.bytes(rng.below(64));
        m.what = "valid, then a broken block and garbage";
        break;
    default:
        // A CERTIFICATE becomes a PUBLIC KEY, and any other label becomes CERTIFICATE. The bytes
        // inside are unchanged.
        m.content = armour(pem.name == "CERTIFICATE" ? "PUBLIC KEY" : "CERTIFICATE", pem.der);
        m.what = "the right DER under the wrong label";
        break;
    }
    return m;
}

// A broken form of a raw byte file (signature or data).
Mutant mutateRaw(Rng& rng, const std::string& bytes)
{
    // Signatures and data have no armour, so the changes go straight to the bytes. Offsets of
    // length fields are only found where the bytes can be walked as DER.
    Mutant m;
    switch (rng.below(8)) {
    case 0: {
        size_t n = 1 + rng.below(8);
        m.content = flipBits(rng, bytes, n);
        m.what = std::to_string(n) + " bit flips";
        break;
    }
    case 1: {
        size_t len = truncationLength(rng, bytes.size());
        m.content = bytes.substr(0, len);
        m.what = "cut at " + std::to_string(len);
        break;
    }
    case 2: m.what = "empty file"; break;
    case 3:
        m.content = rng.bytes(rng.below(2048));
        m.what = "random bytes";
        break;
    case 4: {
        std::vector<size_t> offsets;
        tlvLengthOffsets(bytes, 0, bytes.size(), offsets, 0);
        std::string b = bytes;
        // For bytes without a TLV the position is 1, or 0 when there are none, so that it does not
        // lie past the end; replace would throw there.
        size_t at = offsets.empty() ? std::min<size_t>(1, b.size()) : offsets[rng.below(offsets.size())];
        // Only the first length octet is replaced. In 82 01 0A the 01 0A stay behind the new field
        // and are pushed into the content; with empty input the five bytes are simply inserted.
        b.replace(at, b.empty() ? 0 : 1, "\x84\xFF\xFF\xFF\xFF");
        m.content = b;
        m.what = "length field at " + std::to_string(at) + " made huge";
        break;
    }
    case 5:
        m.content = bytes + rng.bytes(1 + rng.below(64));
        m.what = "trailing garbage";
        break;
    case 6:
        // 1 << 20 is 1048576 bytes, far larger than the other forms, to reach the programs'
        // handling of long input.
        m.content = std::string(1 << 20, 'A');
        m.what = "one mebibyte";
        break;
    default: {
        size_t k = rng.below(3);
        m.kind = k == 0 ? Mutant::Missing : k == 1 ? Mutant::Directory : Mutant::Unreadable;
        m.what = k == 0 ? "missing" : k == 1 ? "a directory" : "unreadable";
        break;
    }
    }
    return m;
}

// An input that is not a target gets its original bytes, whatever m holds. The path must not exist
// yet, as the missing kind works by writing nothing.
void placeMutant(const std::string& path, const Mutant& m, const std::string& original, bool mutated)
{
    if (!mutated) {
        harness::writeFile(path, original);
        return;
    }
    switch (m.kind) {
    case Mutant::Content: harness::writeFile(path, m.content); break;
    case Mutant::Missing: break;
    case Mutant::Directory: harness::makeDirs(path); break;
    // The original content is written, so the permissions are the only thing wrong. Root can read
    // a mode 0000 file all the same, which is why the runs using these mutants ask for an
    // unprivileged user.
    case Mutant::Unreadable: harness::writeFile(path, original, 0000); break;
    }
}

// --- Output oracles: the documented shapes, nothing else. -------------------

bool eat(const std::string& s, size_t& pos, const std::string& token)
{
    // pos moves only on a match, so a failed call can be followed by a try for another token. It
    // never passes the end of s, where compare would throw.
    if (s.compare(pos, token.size(), token) == 0) {
        pos += token.size();
        return true;
    }
    return false;
}

bool eatHexLine(const std::string& s, size_t& pos)
{
    // Only upper-case digits count, and each pair must be followed by a space: "30 82 " and a line
    // feed are eaten as seven characters. A line feed alone passes too, as a dump of no bytes.
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
    while (pos + 3 <= s.size() && hex(s[pos]) && hex(s[pos + 1]) && s[pos + 2] == ' ') {
        pos += 3;
    }
    return eat(s, pos, "\n");
}

// On failure pos goes back to where it was, so a minus sign without digits is not swallowed.
bool eatDigits(const std::string& s, size_t& pos, bool allowMinus)
{
    size_t start = pos;
    if (allowMinus && pos < s.size() && s[pos] == '-') {
        ++pos;
    }
    size_t digits = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        ++pos;
    }
    if (pos == digits) {
        pos = start;
        return false;
    }
    return true;
}

bool sanitizerSpoke(const RunResult& r)
{
    // Statuses 86 and 87 count as reports along with signals and the two texts. The case runners
    // ask this before they look at the output's shape, so a report is not described as a mere
    // formatting error.
    return r.signaled || r.status == 86 || r.status == 87 || r.err.find("Sanitizer") != std::string::npos ||
           r.err.find("runtime error:") != std::string::npos;
}

std::string checkCertcheck(const RunResult& r)
{
    // Returns an empty string when the output fits, otherwise what is wrong with it. The output is
    // read from front to back with pos, so the parts must come in this order.
    const std::string& o = r.out;
    size_t pos = 0;
    // Both dumps may be absent: without the heading, eat returns false, pos stays put and the hex
    // line is not asked for. Once a heading is there, its hex line must follow.
    if (eat(o, pos, "Certificate Signature Value ================ \r\n ") && !eatHexLine(o, pos)) {
        return "bad value dump";
    }
    if (eat(o, pos, "Certificate Signature Data==============\r\n ") && !eatHexLine(o, pos)) {
        return "bad data dump";
    }
    if (r.status == 255) {
        // Comparing up to npos makes the text match the whole remainder, so nothing may follow it.
        return o.compare(pos, std::string::npos, "get public key from cert(pem) failed. ") == 0
                   ? ""
                   : "exit 255 without the key failure text last";
    }
    if (r.status != 0) {
        return "undocumented exit status " + std::to_string(r.status);
    }
    if (!eat(o, pos, "public  key Data ================== \r\n") || !eatHexLine(o, pos)) {
        return "exit 0 without the key dump";
    }
    bool failed = false;
    // At most one failure line is accepted, and failed remembers it, because "ret = 1" must not
    // follow such a line.
    if (eat(o, pos, "EVP_DigestVerifyInit failed ;\r\n") || eat(o, pos, "EVP_DigestVerifyUpdate failed ;\r\n")) {
        failed = true;
    } else if (eat(o, pos, "EVP_DigestVerifyFinal failed ")) {
        // The number has to be without a sign here: "failed 0;" passes and "failed -1;" does not.
        if (!eatDigits(o, pos, false) || !eat(o, pos, ";\n")) {
            return "bad final failure line";
        }
        failed = true;
    }
    std::string last = o.substr(pos);
    if (last == "ret = 0\r\n" || (last == "ret = 1\r\n" && !failed)) {
        // Standard error: reader lines and library error lines only.
        size_t start = 0;
        while (start < r.err.size()) {
            size_t end = r.err.find('\n', start);
            if (end == std::string::npos) {
                return "standard error does not end with a line feed";
            }
            std::string line = r.err.substr(start, end - start);
            // Each line must be one of the three fixed messages or contain ":error:", as lines
            // printed from OpenSSL's error queue do. The path is joined from literals at compile
            // time, so it follows the configured certificate name.
            if (line != "Error opening file: ../" TEST_CERTCHECK_CERT_NAME &&
                line != "Error reading certificate from PEM file" && line != "Error reading tbs_data from certificate" &&
                line.find(":error:") == std::string::npos) {
                return "unexpected standard error line: " + line;
            }
            start = end + 1;
        }
        return "";
    }
    return "bad last line: " + last;
}

std::string checkSigverify(const RunResult& r)
{
    const std::string& o = r.out;
    // These two texts stand alone, with no key type before them, so they are settled before the
    // key type is required.
    if (r.status == 1 && (o == "public_key opens is failed ;\r\n" || o == "public_key is null ;\r\n")) {
        return r.err.empty() ? "" : "standard error after a key failure";
    }
    size_t pos = 0;
    // Unlike certcheck's failure number, the key type may be negative.
    if (!eat(o, pos, "EVP_PKEY_id ") || !eatDigits(o, pos, true)) {
        return "no key type";
    }
    std::string rest = o.substr(pos);
    if (r.status == 1) {
        // Here the message belongs on standard error, and standard output has to stop right after
        // the number, without even a line feed.
        if (!rest.empty()) {
            return "exit 1 with output after the key type";
        }
        // The first line feed being the last character means exactly one line. The prefix test has
        // to come first: with empty text, find gives npos and size() - 1 wraps to the same value,
        // which would pass as equal.
        bool oneLine = r.err.rfind("Error ", 0) == 0 && r.err.find('\n') == r.err.size() - 1;
        return oneLine ? "" : "exit 1 without exactly one error line";
    }
    if (r.status != 0) {
        return "undocumented exit status " + std::to_string(r.status);
    }
    if (rest != "ret = 0 ;\r\n" && rest != "ret = 1 ;\r\n" && rest != "EVP_DigestVerifyInit failed ;\r\n" &&
        rest != "EVP_DigestVerifyUpdate failed ;\r\n") {
        return "bad result line: " + rest;
    }
    return r.err.empty() ? "" : "standard error on a verification run";
}

// The explain build on the same inputs: the same standard output and status,
// the same standard error followed by "hint: " lines only, at least one of
// them exactly when the check ran and did not verify, or the key could not be
// read (`explains`); after a check that verified (`verified`), "note: " lines
// instead, where the library's own check differs.
std::string checkExplained(const RunResult& plain, const RunResult& explained, bool explains, bool verified = false)
{
    // The two runs are compared only if this one ended without a report, so the message names the
    // more serious cause.
    if (sanitizerSpoke(explained)) {
        return "explain build: sanitizer report or signal";
    }
    if (explained.out != plain.out || explained.status != plain.status) {
        return "explain build: other standard output or status";
    }
    // OpenSSL starts its error lines with a thread identifier, which can differ between two
    // processes, so it is taken out of both texts before they are compared.
    const std::string before = fixtures::withoutThreadIds(plain.err);
    const std::string err = fixtures::withoutThreadIds(explained.err);
    if (err.compare(0, before.size(), before) != 0) {
        return "explain build: other standard error before the hints";
    }
    // The comparison above proved that err starts with before, so the offset lies within err and
    // what remains is what the explain build added.
    const std::string hints = err.substr(before.size());
    // Both prefixes are six characters long, and the comparison in the loop relies on that 6.
    const char* prefix = verified ? "note: " : "hint: ";
    for (size_t start = 0; start < hints.size();) {
        size_t end = hints.find('\n', start);
        if (end == std::string::npos || hints.compare(start, 6, prefix) != 0) {
            return std::string("explain build: not a ") + prefix + "line: " +
                   hints.substr(start, end == std::string::npos ? end : end - start);
        }
        start = end + 1;
    }
    // The equality holds in exactly the two wrong cases: no hint although one is due, and a hint
    // although none is. After a verified check, notes are optional here, so neither counts.
    if (!verified && hints.empty() == explains) {
        return explains ? "explain build: no hint for a failed check or an unreadable key"
                        : "explain build: hint without a failed check or an unreadable key";
    }
    return "";
}

// --- The cases. ------------------------------------------------------------

struct CaseReport {
    std::string description;
    std::string failure;  // empty: passed
    std::string outcome;  // program, exit status and last line, for the summary
};

std::string outcomeOf(const char* program, const RunResult& r)
{
    std::string out = r.out;
    // The search starts before the final line feed, so that the line it ends is found and not an
    // empty one. In "a\nret = 0\r\n", of 11 characters, it starts at 9 and finds position 1, which
    // leaves "ret = 0\r\n".
    size_t cut = out.size() > 1 ? out.rfind('\n', out.size() - 2) : std::string::npos;
    std::string last = cut == std::string::npos ? out : out.substr(cut + 1);
    if (last.rfind("EVP_PKEY_id ", 0) == 0) {
        // The result follows the key type without a line feed, so the number is stripped, and runs
        // that differ only in it share a summary entry. The argument is a set of characters, not a
        // prefix: "EVP_PKEY_id 5ret = 0 ;" becomes "ret = 0 ;", while a following
        // "EVP_DigestVerifyInit" is shown from its D on.
        size_t after = last.find_first_not_of("EVP_PKEY_id -0123456789");
        last = after == std::string::npos ? "" : last.substr(after);
    }
    if (last.empty() && !r.err.empty()) {
        // Only the text before the first colon or line feed is taken, since what comes after it
        // may vary from run to run and would split the counts.
        last = "(stderr) " + r.err.substr(0, r.err.find_first_of(":\n"));
    }
    for (char& c : last) {
        if (c == '\r' || c == '\n') {
            c = ' ';
        }
    }
    return std::string(program) + " exit " + std::to_string(r.status) + " " + last;
}

std::string samplesDir() { return TEST_SAMPLES_DIR; }

// A replayed case keeps its scratch directory and shows what the program did.
void showReplay(const Scratch& scratch, const RunResult& r)
{
    std::cout << "scratch kept: " << scratch.root() << "\nstatus " << r.status << "\n--- stdout\n"
              << r.out << "\n--- stderr\n" << r.err << "\n";
    // The variable stays set for the rest of the process. That does not catch other cases, because
    // with a replay index each case that runs is a replay.
    setenv("SM2TOOLS_KEEP_SCRATCH", "1", 1);
}

CaseReport runCertcheckCase(uint64_t seed, uint64_t index, bool keep)
{
    // The generator depends only on the seed, the index and a constant of this runner, so a case
    // can be repeated without running the ones before it, and the same index gives the other
    // runners different draws.
    Rng rng(seed ^ (0xC3C3ULL << 32) ^ index);
    const std::string cert = harness::readFile(samplesDir() + "/certcheck/server.pem");
    const std::string key = harness::readFile(samplesDir() + "/certcheck/issuer_public.pem");
    size_t target = rng.below(3);  // 0: certificate, 1: key, 2: both
    // Both mutants are drawn even when only one is used, so which target was chosen does not shift
    // the later draws.
    Mutant certM = mutatePem(rng, cert);
    Mutant keyM = mutatePem(rng, key);
    bool certMutated = target != 1;
    bool keyMutated = target != 0;

    Scratch scratch;
    // The certificate goes into the scratch root and the key under the run directory, because the
    // program starts in the run directory and opens the certificate through "../".
    placeMutant(scratch.root() + "/" TEST_CERTCHECK_CERT_NAME, certM, cert, certMutated);
    placeMutant(scratch.runDir() + "/" TEST_CERTCHECK_KEY_PATH, keyM, key, keyMutated);
    RunOptions options;
    // Without this, a campaign started as root could read the mode 0000 files, and the unreadable
    // form would test nothing.
    options.unprivileged = true;
    RunResult r = harness::run(Program::Certcheck, scratch.runDir(), options);

    CaseReport report;
    report.description = std::string("certcheck: certificate ") + (certMutated ? certM.what : "intact") + "; key " +
                         (keyMutated ? keyM.what : "intact");
    report.failure = sanitizerSpoke(r) ? "sanitizer report or signal" : checkCertcheck(r);
    // The explain build runs only after the plain run has passed, as its output is judged by
    // comparison with that run.
    if (report.failure.empty()) {
        RunResult x = harness::run(Program::CertcheckExplain, scratch.runDir(), options);
        // 9 is the length of "ret = 0\r\n"; the size test keeps the subtraction from wrapping on
        // shorter output.
        bool failedCheck = r.status == 0 && r.out.size() >= 9 && r.out.compare(r.out.size() - 9, 9, "ret = 0\r\n") == 0;
        bool verified = r.status == 0 && r.out.size() >= 9 && r.out.compare(r.out.size() - 9, 9, "ret = 1\r\n") == 0;
        // A hint is due when the check ran and failed, or on status 255, where the key could not
        // be read.
        report.failure = checkExplained(r, x, failedCheck || r.status == 255, verified);
    }
    report.outcome = outcomeOf("certcheck", r);
    if (keep) {
        showReplay(scratch, r);
    }
    return report;
}

CaseReport runSigverifyCase(uint64_t seed, uint64_t index, bool keep)
{
    Rng rng(seed ^ (0x5A5AULL << 32) ^ index);
    const std::string dir = samplesDir() + "/sigverify/";
    // One draw chooses both the key and the signature, so that they belong together and a mutation
    // is the only thing that can spoil the check.
    bool sm2 = rng.below(2) == 0;
    const std::string key = harness::readFile(dir + (sm2 ? "sm2_client.pem" : "p256_client.pem"));
    const std::string sig = harness::readFile(dir + (sm2 ? "sm2_signature.der" : "p256_signature.der"));
    const std::string data = harness::readFile(dir + "signed_data.der");
    // The key is never broken together with another file, while signature and data can be.
    size_t target = rng.below(4);  // 0: key, 1: signature, 2: data, 3: signature and data
    Mutant keyM = mutatePem(rng, key);
    Mutant sigM = mutateRaw(rng, sig);
    Mutant dataM = mutateRaw(rng, data);

    Scratch scratch;
    placeMutant(scratch.runDir() + "/client.pem", keyM, key, target == 0);
    placeMutant(scratch.runDir() + "/" TEST_SIGVERIFY_SIGNATURE_PATH, sigM, sig, target == 1 || target == 3);
    placeMutant(scratch.runDir() + "/" TEST_SIGVERIFY_DATA_PATH, dataM, data, target == 2 || target == 3);
    RunOptions options;
    options.unprivileged = true;
    RunResult r = harness::run(Program::Sigverify, scratch.runDir(), options);

    CaseReport report;
    report.description = std::string("sigverify (") + (sm2 ? "SM2" : "P-256") + "): key " +
                         (target == 0 ? keyM.what : "intact") + "; signature " +
                         (target == 1 || target == 3 ? sigM.what : "intact") + "; data " +
                         (target == 2 || target == 3 ? dataM.what : "intact");
    report.failure = sanitizerSpoke(r) ? "sanitizer report or signal" : checkSigverify(r);
    if (report.failure.empty()) {
        RunResult x = harness::run(Program::SigverifyExplain, scratch.runDir(), options);
        auto endsWith = [&r](const char* text) {
            std::string t(text);
            return r.out.size() >= t.size() && r.out.compare(r.out.size() - t.size(), t.size(), t) == 0;
        };
        // These two endings call for a hint. An exit of 1 after the key type does not, so any
        // extra line from the explain build fails the case there.
        bool failedCheck = r.status == 0 && (endsWith("ret = 0 ;\r\n") || endsWith("EVP_DigestVerifyInit failed ;\r\n"));
        // Matches both key failure texts, "public_key opens is failed" and "public_key is null".
        bool noKey = r.status == 1 && r.out.rfind("public_key ", 0) == 0;
        // The verified flag keeps its default of false, so after "ret = 1" the explain build may
        // add nothing at all, not even a note.
        report.failure = checkExplained(r, x, failedCheck || noKey);
    }
    report.outcome = outcomeOf("sigverify", r);
    if (keep) {
        showReplay(scratch, r);
    }
    return report;
}

// --- Certificates taken apart at the DER level. -----------------------------

// Length octets of a TLV's content, in DER or (longForm) one octet longer
// than DER needs.
std::string lengthOctets(size_t n, bool longForm)
{
    // For n = 5 the result is 05, or 81 05 in the long form. For n = 200 it is 81 C8, or 82 00 C8
    // in the long form.
    if (!longForm && n < 0x80) {
        return std::string(1, static_cast<char>(n));
    }
    std::string octets;
    for (size_t l = n; l > 0; l >>= 8) {
        // The lowest byte is taken first and each next one goes in front, which gives big-endian
        // order.
        octets.insert(octets.begin(), static_cast<char>(l & 0xFF));
    }
    // From 0x80 on, DER itself needs the long form, so a leading zero octet makes it one longer. A
    // length of 0 leaves octets empty and also gets a zero, giving 81 00.
    if (octets.empty() || (longForm && n >= 0x80)) {
        octets.insert(octets.begin(), '\0');
    }
    return std::string(1, static_cast<char>(0x80 + octets.size())) + octets;
}

// The TLVs of der again, the `target`th of them in preorder (counted in
// `seen`) with its length in the long form and every one around it with its
// length in DER for its new size.
std::string withLongFormLength(const std::string& der, size_t target, size_t& seen)
{
    std::string out;
    size_t pos = 0;
    while (pos + 2 <= der.size()) {
        unsigned char tag = static_cast<unsigned char>(der[pos]);
        size_t len = static_cast<unsigned char>(der[pos + 1]);
        size_t header = 2;
        if (len > 0x80) {
            size_t octets = len - 0x80;
            len = 0;
            for (size_t i = 0; i < octets && pos + 2 + i < der.size(); ++i) {
                len = (len << 8) | static_cast<unsigned char>(der[pos + 2 + i]);
            }
            header += octets;
        }
        if (len == 0x80 || pos + header + len > der.size()) {
            break;
        }
        // Numbered before its content is entered, and seen is shared by all levels of the
        // recursion, which makes the count preorder: the outermost TLV is 0 and its first child is
        // 1.
        bool chosen = seen++ == target;
        std::string content = der.substr(pos + header, len);
        if ((tag & 0x20) != 0) {
            content = withLongFormLength(content, target, seen);
        }
        // The content is rebuilt before the length is written, because it may have grown. If an
        // inner length gains one octet and this content goes from 127 to 128 bytes, its own length
        // must change from 7F to 81 80.
        out += static_cast<char>(tag) + lengthOctets(content.size(), chosen) + content;
        pos += header + len;
    }
    // Bytes after the last TLV that was walked are copied unchanged.
    return out + der.substr(pos);
}

// The library's own check of the certificate in pem under key: X509_verify,
// with its default identifier as the build the campaign runs has none.
int libraryVerdict(const std::string& pem, EVP_PKEY* key)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // Only 1 means verified. A certificate that cannot be parsed counts as -1, so callers compare
    // with 1 and do not test for non-zero.
    int verified = cert != nullptr ? X509_verify(cert, key) : -1;
    X509_free(cert);
    // Errors from a refused certificate would otherwise stay in this process's queue and turn up
    // in a later case.
    ERR_clear_error();
    return verified;
}

// A certificate made by a test CA, taken apart and put together again: a
// length in the long form, an algorithm field set to ecdsa-with-SHA256, and
// the to-be-signed part signed again or not. The library's X509_verify is the
// oracle: where the check's verdict differs from it, the explain build must
// say why (a note after "ret = 1", the not-in-DER hint after "ret = 0").
CaseReport runCertcheckDerCase(uint64_t seed, uint64_t index, bool keep)
{
    Rng rng(seed ^ (0xDEDEULL << 32) ^ index);
    // Signed with the identifier the library defaults to, which both checks use.
    const char* id = fixtures::librarySeries().defaultSm2Id;
    // These keys come from OpenSSL's generator, not from rng. A replay therefore repeats the kind
    // of change and the choice to sign again, but not the bytes of the certificate.
    fixtures::Pkey ca = fixtures::makeSm2Key();
    fixtures::Pkey server = fixtures::makeSm2Key();
    fixtures::Cert made = fixtures::makeCert(server.get(), ca.get(), TEST_CERTCHECK_CERT_NAME, id);
    fixtures::CertParts parts = fixtures::certParts(made.get());
    std::string what;
    size_t kind = rng.below(4);  // 0: a length, 1: the outer field, 2: the inner one, 3: both fields
    if (kind == 0) {
        size_t count = 0;
        // A counting pass: no TLV has the number size_t(-1), so nothing is chosen, and only the
        // count is of use. The next pass needs a counter of its own that starts at 0.
        withLongFormLength(parts.tbs, static_cast<size_t>(-1), count);
        size_t target = rng.below(count);
        size_t seen = 0;
        parts.tbs = withLongFormLength(parts.tbs, target, seen);
        what = "length of TLV " + std::to_string(target) + " of " + std::to_string(count) + " in the long form";
    }
    if (kind == 1 || kind == 3) {
        // This field lies outside the to-be-signed part. X509_verify also demands that the outer
        // and inner fields agree, which kinds 1 and 2 break and kind 3 does not.
        parts.sigAlg = fixtures::algorithmTlv(NID_ecdsa_with_SHA256);
        what += "signatureAlgorithm ecdsa-with-SHA256 ";
    }
    if (kind == 2 || kind == 3) {
        parts.tbs = fixtures::tbsWithSignatureAlgorithm(parts.tbs, NID_ecdsa_with_SHA256);
        what += "signature field ecdsa-with-SHA256";
    }
    bool resign = rng.below(2) == 0;
    if (resign) {
        // The new signature is made over the changed bytes as they now stand. Where it is kept, it
        // was made over the original ones, which still match in kind 1 because that leaves the
        // to-be-signed part alone.
        parts.sigValue = fixtures::signSm3(ca.get(), parts.tbs, id);
    }
    const std::string pem = fixtures::assembleCertPem(parts);
    // Taken from the same text and key that are written for the program below, so the two verdicts
    // concern the same input.
    const int library = libraryVerdict(pem, ca.get());

    Scratch scratch;
    harness::writeFile(scratch.root() + "/" TEST_CERTCHECK_CERT_NAME, pem);
    harness::writeFile(scratch.runDir() + "/" TEST_CERTCHECK_KEY_PATH, fixtures::publicKeyPem(ca.get()));
    // No unprivileged user is asked for, since both files here are ordinary ones and permissions
    // play no part.
    RunResult r = harness::run(Program::Certcheck, scratch.runDir());
    CaseReport report;
    report.description = "certcheck (DER): " + what + (resign ? ", signed again" : ", signature kept") +
                         "; X509_verify " + std::to_string(library);
    report.failure = sanitizerSpoke(r) ? "sanitizer report or signal" : checkCertcheck(r);
    if (report.failure.empty()) {
        RunResult x = harness::run(Program::CertcheckExplain, scratch.runDir());
        auto endsWith = [&r](const std::string& t) {
            return r.out.size() >= t.size() && r.out.compare(r.out.size() - t.size(), t.size(), t) == 0;
        };
        const bool verified = r.status == 0 && endsWith("ret = 1\r\n");
        const bool failed = r.status == 0 && endsWith("ret = 0\r\n");
        report.failure = checkExplained(r, x, failed, verified);
        // The note that the library's own check rejects it; another says the
        // part verified is not DER, which the library may well accept.
        const bool noted = x.err.find("note: the library's own certificate check") != std::string::npos;
        // Found by its wording, as is the note above, so a change to either message in the explain
        // build has to be made here too.
        const bool notDer = x.err.find("hint: the certificate is signed over its to-be-signed part as it stands") !=
                            std::string::npos;
        // An earlier failure is left as it is. Otherwise four combinations are wrong: certcheck
        // alone verifies and there is no note; both verify and there is a note; the library alone
        // verifies and there is no not-in-DER hint; or that hint appears although the library does
        // not verify.
        if (!report.failure.empty()) {
        } else if (verified && library != 1 && !noted) {
            report.failure = "explain build: verified, X509_verify does not, and no note says why";
        } else if (verified && library == 1 && noted) {
            report.failure = "explain build: a note where X509_verify agrees";
        } else if (failed && library == 1 && !notDer) {
            report.failure = "explain build: not verified, X509_verify does, and no hint says why";
        } else if (notDer && library != 1) {
            report.failure = "explain build: the not-in-DER hint where X509_verify does not verify";
        }
    }
    report.outcome = outcomeOf("certcheck (DER)", r);
    if (keep) {
        showReplay(scratch, r);
    }
    return report;
}

// eckeygen reads nothing, so its bad inputs are what stands where it writes.
CaseReport runEckeygenCase(uint64_t seed, uint64_t index, bool keep)
{
    Rng rng(seed ^ (0xECECULL << 32) ^ index);
    const char* names[] = {"private_key.pem", "public_key.pem"};
    Scratch scratch;
    const std::string dir = scratch.runDir();
    std::string what;
    for (const char* name : names) {
        std::string path = dir + "/" + name;
        // Each of the two names draws its own state, so the files can be in different ones, for
        // example the private key absent and the public key a directory.
        switch (rng.below(7)) {
        case 0: what += std::string(name) + " absent; "; break;
        case 1:
            harness::writeFile(path, rng.bytes(rng.below(512)), 0644);
            what += std::string(name) + " random bytes; ";
            break;
        case 2:
            harness::writeFile(path, rng.bytes(64), 0000);
            what += std::string(name) + " mode 000; ";
            break;
        case 3:
            harness::makeDirs(path);
            what += std::string(name) + " a directory; ";
            break;
        case 4:
            // The target does not exist, so a program that follows the link finds nothing to open,
            // though the name itself is taken.
            symlink("../nowhere/at/all", path.c_str());
            what += std::string(name) + " a dangling symlink; ";
            break;
        case 5:
            // Opening a pipe for writing normally waits for a reader, and none comes here, so a
            // program that opens the path directly would hang.
            mkfifo(path.c_str(), 0644);
            what += std::string(name) + " a pipe; ";
            break;
        default:
            harness::writeFile(path, rng.bytes(32), 0666);
            what += std::string(name) + " world-writable file; ";
            break;
        }
    }
    // About one case in four. No mode is changed: the directory is simply not handed over to the
    // unprivileged user.
    bool readOnly = rng.below(4) == 0;
    if (readOnly) {
        what += "directory not writable";
    } else {
        // The unprivileged user owns the directory, as a user's own would be.
        if (harness::runningAsRoot() && chown(dir.c_str(), 65534, 65534) != 0) {
            // Fills description, failure and outcome in that order; the program has not been run,
            // so the outcome is empty.
            return {what, "cannot hand the directory to the test user", ""};
        }
        what += "directory writable";
    }
    // The files the test can read back: a mode-000 one only root can.
    auto readable = [](const std::string& path) {
        // lstat looks at a symlink itself and not at its target, so links, directories and pipes
        // all fail the regular-file test. Reading a pipe here would block the campaign.
        struct stat st;
        return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), R_OK) == 0;
    };
    // The state before the run, for the comparison after an exit of 1. An unreadable entry gets an
    // empty string, which keeps contents[i] in step with before[i].
    std::vector<std::string> before = harness::listDir(dir);
    std::vector<std::string> contents;
    for (const std::string& n : before) {
        std::string path = dir + "/" + n;
        contents.push_back(readable(path) ? harness::readFile(path) : "");
    }
    RunOptions options;
    options.unprivileged = true;
    RunResult r = harness::run(Program::Eckeygen, dir, options);

    CaseReport report;
    report.description = "eckeygen: " + what;
    report.outcome = outcomeOf("eckeygen", r);
    if (sanitizerSpoke(r)) {
        report.failure = "sanitizer report or signal";
    } else if (r.status == 0) {
        if (r.out != "ECC key pair generated and saved as private_key.pem and public_key.pem.\n" || !r.err.empty()) {
            report.failure = "exit 0 with unexpected output";
        } else if (harness::fileMode(dir + "/private_key.pem") != 0600) {
            // The mode must be 0600 whatever stood at the path before, including the files
            // prepared with 0644 or 0666.
            report.failure = "private key file not mode 0600";
        } else {
            // The file is parsed and not just looked for, as random bytes may have stood under
            // this name before the run.
            std::string pub = harness::readFile(dir + "/public_key.pem");
            BIO* bio = BIO_new_mem_buf(pub.data(), static_cast<int>(pub.size()));
            EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
            BIO_free(bio);
            if (key == nullptr) {
                report.failure = "exit 0 but public_key.pem holds no public key";
            }
            EVP_PKEY_free(key);
        }
    } else if (r.status == 1) {
        // As in checkSigverify, the prefix test guards the line count against empty text.
        bool oneLine = r.out.empty() && r.err.rfind("Error: ", 0) == 0 && r.err.find('\n') == r.err.size() - 1;
        std::vector<std::string> after = harness::listDir(dir);
        // A changed list of names shows a file that was added, such as a leftover temporary one,
        // or removed; the loop then finds readable files whose content was overwritten.
        bool unchanged = after == before;
        for (size_t i = 0; unchanged && i < before.size(); ++i) {
            std::string path = dir + "/" + before[i];
            if (readable(path) && harness::readFile(path) != contents[i]) {
                unchanged = false;
            }
        }
        if (!oneLine) {
            report.failure = "exit 1 without exactly one error line";
        } else if (!unchanged) {
            report.failure = "exit 1 but the directory changed";
        }
    } else {
        report.failure = "undocumented exit status " + std::to_string(r.status);
    }
    if (keep) {
        showReplay(scratch, r);
    }
    return report;
}

}  // namespace

// All cases run inside one test. A failing case is recorded with ADD_FAILURE and the loop goes on,
// so a single run reports every failing case it meets.
TEST(BadInputCampaign, EveryRunEndsAsDocumented)
{
    const uint64_t seed = envNumber("SM2TOOLS_CAMPAIGN_SEED", 20261221);
    const uint64_t count = envNumber("SM2TOOLS_CAMPAIGN_COUNT", 1200);
    uint64_t shard = 0;
    uint64_t shards = 1;
    if (const char* s = std::getenv("SM2TOOLS_CAMPAIGN_SHARD")) {
        if (std::sscanf(s, "%lu/%lu", &shard, &shards) != 2 || shards == 0) {
            // Both are reset because sscanf may have stored the first number before it failed. The
            // fallback 0/1 runs everything. Shards count from 0, so "1/4" takes the indexes 1, 5,
            // 9 and so on.
            shard = 0;
            shards = 1;
        }
    }
    const char* only = std::getenv("SM2TOOLS_CAMPAIGN_INDEX");
    uint64_t tried = 0;
    uint64_t failures = 0;
    std::map<std::string, uint64_t> outcomes;
    using CaseFn = CaseReport (*)(uint64_t, uint64_t, bool);
    struct ProgramCases {
        CaseFn run;
        uint64_t count;
    };
#ifdef TEST_CERTCHECK_BUILT
    const uint64_t certcheckCount = count;
#else
    const uint64_t certcheckCount = 0;  // not built
#endif
    // The oracle of the DER-level cases is the library's own check, which on
    // 1.1.1 has no default SM2 identifier to check as certcheck does.
    const uint64_t derCount = fixtures::librarySeries().defaultSm2Id != nullptr ? certcheckCount / 4 : 0;
    // With a count of 1200 and everything enabled, this makes 1200, 300, 1200 and 121 cases. The +
    // 1 leaves eckeygen one case even when the count is below 10.
    const ProgramCases programs[] = {{runCertcheckCase, certcheckCount},
                                     {runCertcheckDerCase, derCount},
                                     {runSigverifyCase, count},
                                     {runEckeygenCase, count / 10 + 1}};
    for (const ProgramCases& program : programs) {
        for (uint64_t i = 0; i < program.count; ++i) {
            bool replay = only != nullptr && *only != '\0';
            // A replay ignores the shard. An index at or beyond a program's count runs nothing for
            // it: with the default count, index 500 exists for certcheck and sigverify but not for
            // the other two.
            if (replay ? i != std::strtoull(only, nullptr, 10) : i % shards != shard) {
                continue;
            }
            CaseReport report = program.run(seed, i, replay);
            ++tried;
            ++outcomes[report.outcome];
            if (!report.failure.empty()) {
                ++failures;
                // The message carries the seed and the index, which are the two settings needed to
                // replay the case.
                ADD_FAILURE() << "seed " << seed << " index " << i << ": " << report.description << ": "
                              << report.failure;
            } else if (replay) {
                std::cout << "index " << i << ": " << report.description << ": as documented\n";
            }
        }
    }
    for (const auto& o : outcomes) {
        std::cout << "  " << o.second << " x " << o.first << "\n";
    }
    std::cout << "bad-input campaign (seed " << seed << ", shard " << shard << "/" << shards << "): " << tried
              << " inputs tried, " << failures << " failures\n";
}
