// Differential campaign with an oracle of its own: certificates and
// signatures made fresh, taken apart at the DER level and put together
// again in many broken or unusual ways, each run through an explain build
// and its plain twin. The oracle is the library's own checks (X509_verify
// with the distinguishing identifier, EVP_DigestVerify with SM3 and the
// identifier) over the bytes as they stand and over a strict DER encoding
// made here, for each identifier. For every input: the verdict is the
// oracle's, standard output and status are the same with and without
// explaining, a disagreement with X509_verify is said, and every "hint: " or
// "note: " line is matched by a row of kClaims whose check confirms what it
// states. A line no row matches fails the campaign.
//
// Environment:
//   SM2TOOLS_ORACLE_SEED     seed (default 20261226)
//   SM2TOOLS_ORACLE_COUNT    inputs of each program (default 1200)
//   SM2TOOLS_ORACLE_SHARD    "k/n": run the inputs whose index % n == k
//   SM2TOOLS_ORACLE_INDEX    replay the input of this index: its scratch
//                            directory is kept and every run printed
//   SM2TOOLS_ORACLE_CLASSES  run only these mutation classes (comma-separated)
//   SM2TOOLS_ORACLE_KNOWN    "allow": the refutations listed in kKnownToday
//                            are reported but do not fail

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "harness.h"
#include "test_config.h"

using harness::Program;
using harness::RunOptions;
using harness::RunResult;
using harness::Scratch;

// The oracle's identifiers are set as 3.x sets them (1.1.1 has no
// X509_set0_distinguishing_id and reads an SM2 key as an EC key).
#if OPENSSL_VERSION_NUMBER >= 0x30000000L

#include <openssl/core_names.h>
#include <openssl/params.h>

namespace {

// The same string signs inputs in make and makeSigInput and is checked with through kOracleIds and
// the twin tables, so those sides move together. The builds that carry this identifier must keep
// the same value, or the oracle expects a verdict they do not give.
const char kGmId[] = "1234567812345678";

using fixtures::envNumber;
using fixtures::Rng;

// An unset variable and one set to the empty string look alike here. The campaign relies on that:
// an empty index means no replay, and an empty class list means every class runs.
std::string envText(const char* name)
{
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

// --- A DER reader and writer of the test's own. -----------------------------

// How a TLV's length is written.
enum class Form { Der, LongPlusOne, FiveOctets, Indefinite };

// One TLV as read: its children when it is constructed and they parse, and
// whatever stands after them inside it (bytes no child takes).
struct Node {
    // The tag octet as read. Only the low tag numbers 0 to 30 occur, since readNode refuses the
    // multi-octet form, so one octet is enough to write it back.
    unsigned char tag = 0;
    // Writing with strict false reproduces this form, so a mutation makes a BER length by changing
    // this field alone and leaves the octets to lengthOctets.
    Form form = Form::Der;
    bool constructed = false;
    std::string content;  // primitive: the content octets
    std::vector<Node> kids;
    // These bytes are written back after the children in strict mode too. A mutation that appends
    // here therefore still shows in the strict encoding, with the lengths around it adjusted.
    std::string trailing;  // constructed: bytes after the last child
};

// Reads one TLV at pos, BER lengths of up to 8 octets and indefinite ones
// included; false when there is none.
bool readNode(const std::string& s, size_t& pos, Node& out, int depth = 0);

// Reads children until one does not parse and hands the rest to trailing, so it does not fail on
// bad content: 02 01 05 00 gives the child 02 01 05 and a trailing 00. An element whose inside is
// broken thus still counts as read, and writing it again gives the same bytes.
bool readChildren(const std::string& s, size_t from, size_t to, Node& out, int depth)
{
    size_t p = from;
    while (p < to) {
        Node kid;
        size_t at = p;
        // Cutting the string at the parent's end keeps the positions valid while a child whose
        // length runs past its parent is refused, instead of taking octets of the element that
        // follows.
        std::string part = s.substr(0, to);
        if (!readNode(part, at, kid, depth + 1)) {
            break;
        }
        out.kids.push_back(kid);
        // The position advances only after a child was read. When one is refused, p still points
        // at its first octet, which is where trailing begins.
        p = at;
    }
    out.trailing = s.substr(p, to - p);
    return true;
}

// pos moves only on success, so a caller can still use it after false. out is reset first and may
// be left half filled on false. The depth limit bounds the recursion on deeply nested input, and
// the size check lets the tag and the first length octet be read without further tests.
bool readNode(const std::string& s, size_t& pos, Node& out, int depth)
{
    if (depth > 24 || pos + 2 > s.size()) {
        return false;
    }
    out = Node();
    out.tag = static_cast<unsigned char>(s[pos]);
    if ((out.tag & 0x1F) == 0x1F) {
        return false;  // high tag numbers: none in a certificate
    }
    out.constructed = (out.tag & 0x20) != 0;
    unsigned char l0 = static_cast<unsigned char>(s[pos + 1]);
    size_t header = 2;
    size_t len = 0;
    // An indefinite length has no size to compare with: children are read until two zero octets. A
    // child that does not parse therefore fails the whole element, unlike in readChildren, because
    // nothing tells where the element would end. A primitive element cannot have this form, as its
    // content could hold the same two zeros.
    if (l0 == 0x80) {
        if (!out.constructed) {
            return false;
        }
        out.form = Form::Indefinite;
        size_t p = pos + 2;
        while (true) {
            if (p + 2 <= s.size() && s[p] == '\0' && s[p + 1] == '\0') {
                // The end marker is consumed but not kept as a child; write adds it again for this
                // form.
                pos = p + 2;
                return true;
            }
            Node kid;
            if (!readNode(s, p, kid, depth + 1)) {
                return false;
            }
            out.kids.push_back(kid);
        }
    }
    if (l0 < 0x80) {
        len = l0;
    } else {
        size_t octets = l0 & 0x7F;
        // Eight octets fill a 64-bit size_t; more would shift the high ones out. The second test
        // keeps the loop below inside the string.
        if (octets > 8 || pos + 2 + octets > s.size()) {
            return false;
        }
        for (size_t i = 0; i < octets; ++i) {
            len = (len << 8) | static_cast<unsigned char>(s[pos + 2 + i]);
        }
        header += octets;
        // Which long form it is, so that writing it again gives the same bytes.
        size_t need = 0;
        for (size_t l = len; l > 0; l >>= 8) {
            ++need;
        }
        // 82 01 00 is length 256 in two octets, as many as it needs, so Der. 83 00 01 00 has one
        // octet more and 81 05 is a long form for a length below 0x80, so both are LongPlusOne.
        // Four length octets count as FiveOctets even where the length needs all four; the bytes
        // written are the same.
        out.form = octets == 4 ? Form::FiveOctets : (len < 0x80 || octets > need) ? Form::LongPlusOne : Form::Der;
        // Only what lengthOctets can reproduce is accepted. For length 5 that is 81 05, one octet;
        // 82 00 05 has two and is refused, since writing it back would give other bytes and the
        // oracle's view of the part as it stands would be wrong.
        if (out.form == Form::LongPlusOne && octets != std::max<size_t>(need, 1) + (len < 0x80 ? 0 : 1)) {
            return false;  // a long form this writer does not make
        }
    }
    // Written as a subtraction because a length of eight octets can be so large that pos + header
    // + len would wrap. The checks above ensure that pos + header does not exceed the size, so the
    // right side does not wrap either.
    if (len > s.size() - pos - header) {
        return false;
    }
    size_t from = pos + header;
    if (out.constructed) {
        readChildren(s, from, from + len, out, depth);
    } else {
        out.content = s.substr(from, len);
    }
    pos = from + len;
    return true;
}

// Length 5 gives 05 as Der, 81 05 as LongPlusOne and 84 00 00 00 05 as FiveOctets; length 200
// gives 81 C8, 82 00 C8 and 84 00 00 00 C8. Indefinite is not for this function: write emits that
// form itself. The branches must agree with the forms readNode recognizes, or reading and writing
// no longer give the same bytes.
std::string lengthOctets(size_t n, Form form)
{
    std::string octets;
    for (size_t l = n; l > 0; l >>= 8) {
        octets.insert(octets.begin(), static_cast<char>(l & 0xFF));
    }
    if (form == Form::Der && n < 0x80) {
        return std::string(1, static_cast<char>(n));
    }
    if (form == Form::FiveOctets) {
        // Pads to four length octets. n must be below 2^32, otherwise the subtraction wraps; the
        // inputs made here are far smaller.
        octets.insert(0, 4 - octets.size(), '\0');
    } else if (form == Form::LongPlusOne && n >= 0x80) {
        octets.insert(octets.begin(), '\0');
    } else if (octets.empty()) {
        // Length 0 in a long form has no significant octet, yet one must be written: 81 00.
        octets = std::string(1, '\0');
    }
    return std::string(1, static_cast<char>(0x80 + octets.size())) + octets;
}

// The bytes as they stand (strict = false), or in DER: every length in its
// shortest form, an explicit version v1 and a BOOLEAN FALSE (the DEFAULTs a
// certificate has) left out, TRUE as FF, the elements of a SET in order.
std::string write(const Node& n, bool strict)
{
    // The body is built before the header, so each length follows from what is really inside. A
    // mutation can change one node and every enclosing length adapts, unless a form says
    // otherwise. An extension's value sits in a primitive OCTET STRING and is copied as it is, so
    // strict mode does not reach into it.
    std::string body;
    if (!n.constructed) {
        body = n.content;
        // Only a BOOLEAN of one octet is normalized: 01 01 05 becomes 01 01 FF. One with another
        // content size is no BOOLEAN in DER and is left as it stands.
        if (strict && n.tag == 0x01 && body.size() == 1 && body[0] != '\0') {
            body = "\xFF";
        }
    } else {
        std::vector<std::string> parts;
        for (size_t i = 0; i < n.kids.size(); ++i) {
            const Node& k = n.kids[i];
            // The writer knows no schema and goes by tags: a FALSE directly inside a SEQUENCE is
            // dropped wherever it stands. That fits a certificate, where such a BOOLEAN is an
            // extension's critical flag with DEFAULT FALSE.
            if (strict && n.tag == 0x30 && k.tag == 0x01 && k.content == std::string(1, '\0')) {
                continue;
            }
            // Only as the first child, and only with value 0: A0 03 02 01 00 goes, while A0 03 02
            // 01 02, version 3, stays.
            if (strict && n.tag == 0x30 && i == 0 && k.tag == 0xA0 && k.kids.size() == 1 && k.kids[0].tag == 0x02 &&
                k.kids[0].content == std::string(1, '\0')) {
                continue;
            }
            parts.push_back(write(k, strict));
        }
        if (strict && n.tag == 0x31) {
            // DER orders the elements of a SET OF by their encodings. std::string compares
            // characters as unsigned octets and puts a prefix first, which is the order wanted.
            // The children must already be encoded in DER here, which the recursion has done.
            std::sort(parts.begin(), parts.end());
        }
        for (const std::string& p : parts) {
            body += p;
        }
        // Kept even when strict: these octets belong to no element that could be normalized, and
        // dropping them would change what was signed.
        body += n.trailing;
    }
    std::string out(1, static_cast<char>(n.tag));
    Form form = strict ? Form::Der : n.form;
    if (form == Form::Indefinite) {
        return out + "\x80" + body + std::string(2, '\0');
    }
    return out + lengthOctets(body.size(), form) + body;
}

// Bytes after the element make this false although out then holds the element read. Callers that
// accept something after it, such as fillCertOracle, use readNode instead.
bool parseWhole(const std::string& s, Node& out)
{
    size_t pos = 0;
    return readNode(s, pos, out) && pos == s.size();
}

// Every node of the tree in preorder.
void collect(Node& n, std::vector<Node*>& out)
{
    // The pointers lead into the kids vectors and become invalid when a vector they point into
    // grows or is reassigned. Callers therefore choose one node, change it and collect anew the
    // next time.
    out.push_back(&n);
    for (Node& k : n.kids) {
        collect(k, out);
    }
}

// Makes a primitive element with a DER length. The tag's constructed bit is not looked at, so a
// SEQUENCE must be built with constructed set by hand, as sideBySideInDer does.
Node tlv(unsigned char tag, const std::string& content)
{
    Node n;
    n.tag = tag;
    n.content = content;
    return n;
}

// For bytes the test itself makes, where a failure to read is an error of the test and not a
// finding. The expectation records it and the run goes on with whatever was read. Bytes after the
// first element are not noticed.
Node parsed(const std::string& der)
{
    Node n;
    size_t pos = 0;
    EXPECT_TRUE(readNode(der, pos, n)) << "the test's own reader refuses DER the library wrote";
    return n;
}

// Gives the whole element, tag 06 and length included. The second argument 1 makes OpenSSL take
// only the dotted form, not names. The text must be a valid OID, which holds for the constants
// passed in this file. i2d_ASN1_OBJECT allocates the buffer since it is given a null pointer, so
// it is freed here.
std::string oidTlv(const char* text)
{
    ASN1_OBJECT* obj = OBJ_txt2obj(text, 1);
    unsigned char* der = nullptr;
    int len = i2d_ASN1_OBJECT(obj, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    ASN1_OBJECT_free(obj);
    return out;
}

// --- The signature value: a DER SEQUENCE of two INTEGERs, read strictly. ----

// Whether bytes at pos are one DER INTEGER (shortest length, no redundant
// leading octet; negative values are DER as well).
bool strictInteger(const std::string& s, size_t& pos)
{
    // pos moves past the INTEGER only when it is accepted, which lets the caller read two in a row
    // and then compare pos with the end.
    if (pos + 2 > s.size() || s[pos] != 0x02) {
        return false;
    }
    size_t len = static_cast<unsigned char>(s[pos + 1]);
    size_t header = 2;
    // 81 is DER only for lengths of 0x80 and above; 81 05 has to be written 05. Longer forms are
    // refused outright, so an INTEGER above 255 octets does not count, far beyond the 33 octets r
    // or s of a 256-bit curve can take.
    if (len == 0x81) {
        if (pos + 3 > s.size() || static_cast<unsigned char>(s[pos + 2]) < 0x80) {
            return false;
        }
        len = static_cast<unsigned char>(s[pos + 2]);
        header = 3;
    } else if (len >= 0x80) {
        return false;
    }
    if (len == 0 || pos + header + len > s.size()) {
        return false;
    }
    const unsigned char* c = reinterpret_cast<const unsigned char*>(s.data() + pos + header);
    // 00 7F and FF 80 are refused because their first octet only repeats the sign. 00 80 and FF 7F
    // are kept: without the first octet the sign would change.
    if (len > 1 && ((c[0] == 0x00 && c[1] < 0x80) || (c[0] == 0xFF && c[1] >= 0x80))) {
        return false;
    }
    pos += header + len;
    return true;
}

// The size of the DER SEQUENCE of two INTEGERs the bytes start with; 0 for none.
size_t strictSignatureSize(const std::string& s)
{
    // Bytes after the SEQUENCE are allowed and not counted. A value of 72 bytes with a SEQUENCE of
    // 70 at its start returns 70, and the caller tells from the difference that two bytes follow.
    // It compares with the full size where nothing may follow.
    if (s.size() < 2 || s[0] != 0x30) {
        return 0;
    }
    size_t len = static_cast<unsigned char>(s[1]);
    size_t header = 2;
    if (len == 0x81) {
        if (s.size() < 3 || static_cast<unsigned char>(s[2]) < 0x80) {
            return 0;
        }
        len = static_cast<unsigned char>(s[2]);
        header = 3;
    } else if (len >= 0x80) {
        return 0;
    }
    if (header + len > s.size()) {
        return 0;
    }
    // Reading from a copy cut to the SEQUENCE's length keeps an INTEGER from reaching into the
    // bytes after it. Both must parse and end exactly at the body's end, so a third element or a
    // spare octet inside gives 0.
    std::string body = s.substr(header, len);
    size_t pos = 0;
    return strictInteger(body, pos) && strictInteger(body, pos) && pos == body.size() ? header + len : 0;
}

// The same value read leniently (BER lengths, padded INTEGERs) and written in
// DER; empty when it is not a SEQUENCE of two INTEGERs, or more follows.
std::string signatureInDer(const std::string& s)
{
    // The lenient counterpart of strictSignatureSize: a result that differs from the input means
    // the value is a SEQUENCE of two INTEGERs in a form other than DER, and an equal one means it
    // was DER already.
    Node n;
    if (!parseWhole(s, n) || n.tag != 0x30 || n.kids.size() != 2 || !n.trailing.empty()) {
        return "";
    }
    for (Node& k : n.kids) {
        if (k.tag != 0x02 || k.constructed || k.content.empty()) {
            return "";
        }
        std::string& c = k.content;
        // Removes octets that only repeat the sign and so keeps the value: 00 00 7F becomes 7F,
        // while 00 80 stays. At least one octet remains, so zero is written 00.
        while (c.size() > 1 && ((c[0] == '\0' && (c[1] & 0x80) == 0) || (c[0] == '\xFF' && (c[1] & 0x80) != 0))) {
            c.erase(0, 1);
        }
    }
    return write(n, true);
}

// The signature's INTEGERs: a leading zero, negative, zero.
std::string mutateSignatureIntegers(Rng& rng, std::string& sig)
{
    // Changes sig in place and returns the words for the report. The draws come from the input's
    // own generator, so a replay of the index makes the same choices, though the keys and
    // signatures are new each time.
    Node n;
    if (!parseWhole(sig, n) || n.kids.size() != 2) {
        return "signature not a SEQUENCE of two";
    }
    size_t i = rng.below(2);
    std::string& c = n.kids[i].content;
    std::string what = i == 0 ? "r" : "s";
    const size_t how = rng.below(5);
    switch (how) {
    case 0:
        c.insert(0, 1, '\0');
        what += " with a leading zero";
        break;
    case 1:
    case 2:
        // A positive value with its top bit set has a 00 in front, and taking that away makes it
        // negative: 00 C3 becomes C3. Where there is none, the top bit is set instead. Either way
        // the result is still DER, which case 2 then breaks with an FF that repeats the sign.
        if (c.size() > 1 && c[0] == '\0') {
            c.erase(0, 1);
        } else {
            c[0] = static_cast<char>(c[0] | 0x80);
        }
        what += " negative";
        if (how == 2) {
            // Not DER: the first octet only repeats the sign bit.
            c.insert(0, 1, '\xFF');
            what += ", with an octet to spare";
        }
        break;
    case 3:
        // Two zero octets are zero but not DER, while the default case writes zero in one octet,
        // which is. The hints word the two cases differently, so both are needed.
        c = std::string(2, '\0');
        what += " zero, in two octets";
        break;
    default:
        c = std::string(1, '\0');
        what += " zero";
        break;
    }
    // Written as it stands, not strictly, so that the spare octets just added survive; the
    // SEQUENCE's length still adapts.
    sig = write(n, false);
    return what;
}

// --- Keys and verifications. ------------------------------------------------

bool isSm2(EVP_PKEY* key)
{
    // A key read from PEM is a provider's, of EVP_PKEY_id -1 on 3.0.
    return key != nullptr && fixtures::keyKind(key) == fixtures::KeyKind::Sm2;
}

// Returns null where the text holds no public key the library reads, which the oracle takes as the
// expected outcome of the run's own loading.
fixtures::Pkey pubkeyFromPem(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    fixtures::Pkey key(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    // A failed read leaves errors queued. CertOracle::library takes the first queued error as
    // X509_verify's reason, so helpers have to leave the queue empty.
    ERR_clear_error();
    return key;
}

// Each call parses anew and returns an object of its own. The oracle depends on that: re-encoding
// and setting an identifier change a certificate object, and those uses must not share one.
fixtures::Cert certFromPemText(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    fixtures::Cert cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    ERR_clear_error();
    return cert;
}

// BIO_get_mem_data gives a pointer into the BIO's own memory, so the text is copied before the BIO
// is freed. The DER is not looked at, which lets broken certificates be wrapped as well.
std::string pemOf(const char* label, const std::string& der)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio(bio, label, "", reinterpret_cast<const unsigned char*>(der.data()), static_cast<long>(der.size()));
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    std::string text(p, static_cast<size_t>(n));
    BIO_free(bio);
    return text;
}

// A PEM block after more than a mebibyte of other lines, its DER whole or
// cut short (a block the reader does not take).
std::string afterMebibyte(Rng& rng, std::string& pem, const char* label, const std::string& der)
{
    const bool cut = rng.below(2) == 0;
    std::string filler;
    // Each line takes 65 bytes, so the loop ends after 16132 lines with 1048580 bytes, just above
    // 2^20. The filler must exceed the mebibyte, since a block within it would not test what lies
    // behind that size.
    while (filler.size() <= (size_t{1} << 20)) {
        filler += "# " + std::string(62, 'x') + "\n";
    }
    // Cutting the DER before it is wrapped gives a block with proper base64 and markers whose
    // element is nine bytes shorter than its length says. The PEM layer reads it and only the
    // parse as a key or certificate fails. The DER must be longer than nine bytes.
    pem = filler + pemOf(label, cut ? der.substr(0, der.size() - 9) : der);
    return std::string(" a PEM block after 1 MiB of other lines") + (cut ? ", its DER cut short" : "");
}

// SM3 digest-verify of sig over data under key, the identifier set where
// given and the key is SM2 (as a check with an identifier sets it): 1, 0, or
// -1 when the check cannot be set up.
int digestVerify(EVP_PKEY* key, const std::string& data, const std::string& sig, const char* id)
{
    // A null key gives -1, like a failed setup, so callers may pass on whatever loading returned.
    // They compare the result with 1 wherever only success counts.
    if (key == nullptr) {
        return -1;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    int result = -1;
    // The identifier as a parameter: from 4.0 on EVP_PKEY_CTX_set1_id refuses
    // the empty one, which this way every 3.x and 4.x series takes.
    OSSL_PARAM params[2];
    params[0] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_DIST_ID, const_cast<char*>(id == nullptr ? "" : id),
                                                  id == nullptr ? 0 : strlen(id));
    params[1] = OSSL_PARAM_construct_end();
    // The identifier goes in after the init and before any data, because SM2 hashes it in front of
    // the message. For a key that is not SM2 it is skipped, so every identifier then makes the
    // same check. With null nothing is set and the library's default applies.
    if (EVP_DigestVerifyInit(ctx, &pctx, EVP_sm3(), nullptr, key) > 0 &&
        (id == nullptr || !isSm2(key) || EVP_PKEY_CTX_set_params(pctx, params) > 0)) {
        // Any answer but 1 becomes 0, including the negative ones a malformed signature can give.
        // Only a check that could not be set up stays -1, which sigverify reports in other words
        // than a signature that fails.
        result = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                  reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1
                     ? 1
                     : 0;
    }
    EVP_MD_CTX_free(ctx);
    ERR_clear_error();
    return result;
}

// The identifiers the oracle tries: none set (the library's default), the
// empty one, GM/T 0009's and a signer's own.
const char* const kOracleIds[] = {nullptr, "", kGmId, TEST_OWN_SM2_ID};

// Keeps null and the empty identifier apart in reports: the first is named as the default, the
// second appears as two quotes.
std::string idName(const char* id)
{
    return id == nullptr ? "the default identifier" : std::string("\"") + id + "\"";
}

// --- The builds: each explain build with its plain twin. --------------------

struct Twin {
    // The plain build shows the verdict and the explain build must repeat it and only add lines.
    // id and keyFromCert have to match how both were built, since the oracle takes its own check
    // from them.
    Program plain;
    Program explained;
    const char* id;  // the identifier the build checks with; null: none set
    bool keyFromCert;
};

#ifdef TEST_CERTCHECK_BUILT
// One of these is drawn with pick.below(4), so a row added or removed needs that bound changed
// too.
const Twin kCertcheckTwins[] = {
    {Program::Certcheck, Program::CertcheckExplain, nullptr, false},
    {Program::CertcheckId, Program::CertcheckIdExplain, kGmId, false},
    {Program::CertcheckEmptyId, Program::CertcheckEmptyIdExplain, "", false},
    {Program::CertcheckOwnId, Program::CertcheckOwnIdExplain, TEST_OWN_SM2_ID, false},
};
// This pair reads a certificate where the others read a public key, so runCertcheckInput writes
// the issuer's certificate to the key path for it.
const Twin kFromCertTwin = {Program::CertcheckFromCert, Program::CertcheckFromCertExplain, nullptr, true};
#endif
// Drawn with pick.below(4) in runSigverifyInput; the bound must follow the number of rows.
const Twin kSigverifyTwins[] = {
    {Program::Sigverify, Program::SigverifyExplain, nullptr, false},
    {Program::SigverifyId, Program::SigverifyIdExplain, kGmId, false},
    {Program::SigverifyEmptyId, Program::SigverifyEmptyIdExplain, "", false},
    {Program::SigverifyOwnId, Program::SigverifyOwnIdExplain, TEST_OWN_SM2_ID, false},
};

// --- What the oracle knows of one certcheck input. --------------------------

struct CertOracle {
    std::string pem;       // the certificate file
    std::string asRead;    // its to-be-signed part as it stands (the test's reader); empty: none
    std::string strict;    // the same in DER, as the test writes it
    // The verdict expected of certcheck rests on these bytes, not on asRead. Where a certificate
    // is not in DER the two can differ, and the hints about bytes that differ are checked against
    // that.
    std::string reEnc;     // the library's re-encoding (i2d_re_X509_tbs), the bytes certcheck checks
    std::string sig;       // the BIT STRING's contents (X509_get0_signature)
    std::string outerAlg;  // both AlgorithmIdentifiers as they stand
    std::string innerAlg;
    bool parses = false;        // the library reads the certificate
    // Kept apart from the object fillCertOracle re-encodes. library sets an identifier on it and
    // takes it off again after each check.
    fixtures::Cert cert;        // parsed for X509_verify alone: a re-encoding changes what it checks
    fixtures::Pkey key;         // the issuer key the run is given, as the library loads it
    fixtures::Cert issuerCert;  // with --issuer-cert or a key-from-certificate build
    std::string issuerPem;
    std::string keyPem;
    bool fromCert = false;
    int unusedBits = -1;  // the signature BIT STRING's first octet, as the test reads it
    // Verdicts by the name of the bytes and the identifier. A null identifier is written "-" and a
    // given one with "=" in front, so "re|-" and "re|=" keep the default and the empty identifier
    // apart.
    std::map<std::string, int> memo;
    // The first error each X509_verify queued, under the same key as its verdict. library fills it
    // and libraryReason reads it.
    std::map<std::string, unsigned long> reasons;

    // which names the bytes in the memo, so one name must stand for the same bytes throughout the
    // oracle's life. The names in use are "re", "der", "read" and "checked in der"; other bytes
    // need a name of their own, or an earlier verdict is returned for them.
    int verify(const std::string& which, const std::string& bytes, const char* id)
    {
        std::string k = which + "|" + (id == nullptr ? "-" : std::string("=") + id);
        auto it = memo.find(k);
        if (it != memo.end()) {
            return it->second;
        }
        int v = digestVerify(key.get(), bytes, sig, id);
        memo[k] = v;
        return v;
    }
    // The verdict certcheck should give: the signature over the library's re-encoding. A
    // certificate that does not parse counts as not verified. A -1 from the check can come
    // through, so callers test for 1.
    int checked(const char* id)
    {
        return parses ? verify("re", reEnc, id) : 0;
    }
    // The answer of X509_verify with the identifier set on the certificate, or -1 without a
    // certificate or key. It can differ from checked, because the library verifies the bytes as
    // they stand and also looks at the algorithm fields.
    int library(const char* id)
    {
        if (!parses || key == nullptr) {
            return -1;
        }
        std::string k = std::string("x509|") + (id == nullptr ? "-" : std::string("=") + id);
        auto it = memo.find(k);
        if (it != memo.end()) {
            return it->second;
        }
        if (id != nullptr) {
            ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
            ASN1_OCTET_STRING_set(octets, reinterpret_cast<const unsigned char*>(id), static_cast<int>(strlen(id)));
            // The certificate takes ownership of octets, so they are not freed here.
            X509_set0_distinguishing_id(cert.get(), octets);
        }
        int v = X509_verify(cert.get(), key.get());
        // Taking the identifier off frees it and keeps it from the next call, which may ask for
        // the default and sets none itself.
        X509_set0_distinguishing_id(cert.get(), nullptr);
        // Must come before the queue is cleared. The peek takes the oldest error, and since the
        // queue was empty before the call, that is the first one X509_verify raised.
        reasons[k] = ERR_peek_error();
        ERR_clear_error();
        memo[k] = v;
        return v;
    }
    // The first error X509_verify queued with the identifier; 0 for none.
    unsigned long libraryReason(const char* id)
    {
        // Called for its effect: it makes sure the check has been run, so that the reason is
        // recorded. Without a certificate or key nothing is recorded and the lookup gives 0.
        library(id);
        return reasons[std::string("x509|") + (id == nullptr ? "-" : std::string("=") + id)];
    }
    // The library's chain check (X509_verify_cert, as openssl verify
    // -partial_chain makes it) with the issuer's certificate trusted and the
    // identifier set: X509_V_OK, or the error it gives. Only where the run
    // had the issuer's certificate.
    int chain(const char* id)
    {
        // X509_V_OK here means nothing was checked, so a caller that needs a real answer must
        // first see that an issuer certificate was read.
        if (!parses || issuerCert == nullptr) {
            return X509_V_OK;
        }
        // A leaf of its own, because the chain check stores what it learns in the certificate
        // object and the identifier stays set on it. Freeing the leaf releases both.
        fixtures::Cert leaf = certFromPemText(pem);
        if (id != nullptr) {
            ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
            ASN1_OCTET_STRING_set(octets, reinterpret_cast<const unsigned char*>(id), static_cast<int>(strlen(id)));
            X509_set0_distinguishing_id(leaf.get(), octets);
        }
        X509_STORE* store = X509_STORE_new();
        X509_STORE_add_cert(store, issuerCert.get());
        // Lets the chain end at the issuer's certificate though it need not be a self-signed root,
        // as one whose name or key was changed is not.
        X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        X509_STORE_CTX_init(ctx, store, leaf.get(), nullptr);
        int ok = X509_verify_cert(ctx);
        int error = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
        X509_STORE_CTX_free(ctx);
        X509_STORE_free(store);
        ERR_clear_error();
        return error;
    }
    // Whether the certificate checked names itself as its issuer.
    bool selfIssued()
    {
        // Compares names only. A certificate whose issuer and subject agree counts whether or not
        // its own key signed it.
        return cert != nullptr &&
               X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())) == 0;
    }
    // Whether the signature verifies as SM2-with-SM3 (or the key's own
    // scheme over SM3) over any version of the bytes with any identifier.
    // tried: where given, an identifier not in it (the default aside) is
    // left out, as a cause the hint names apart.
    std::string anyVersionVerifies(const std::set<std::string>* tried = nullptr)
    {
        // Refutes a hint that says nothing verifies: the first combination that does becomes the
        // reason, and an empty string means none was found. Each identifier is tried over three
        // versions of the signed part and through X509_verify, since a hint may overlook any one
        // of them.
        if (!parses || key == nullptr) {
            return "";
        }
        for (const char* id : kOracleIds) {
            // The default identifier is tried even when the list does not hold it. An identifier
            // outside the list is skipped because the hint itself allows for one not tried.
            if (tried != nullptr && id != nullptr && tried->count(id) == 0) {
                continue;
            }
            if (verify("re", reEnc, id) == 1) {
                return "it verifies over the library's re-encoding with " + idName(id);
            }
            if (!strict.empty() && verify("der", strict, id) == 1) {
                return "it verifies over the strict DER encoding with " + idName(id);
            }
            if (!asRead.empty() && verify("read", asRead, id) == 1) {
                return "it verifies over the bytes as they stand with " + idName(id);
            }
            if (library(id) == 1) {
                return "X509_verify accepts it with " + idName(id);
            }
        }
        return "";
    }
};

struct SigOracle {
    std::string keyPem;  // the key file
    std::string sig;
    std::string data;
    fixtures::Pkey key;
    // Uses the signature file's bytes exactly as the run does, without the DER rewriting
    // anyVerifies adds.
    int verify(const char* id) const
    {
        return digestVerify(key.get(), data, sig, id);
    }
    std::string anyVerifies(const std::set<std::string>* tried = nullptr) const
    {
        // A value in BER or with padded INTEGERs may fail as it stands and verify once written in
        // DER. A hint that blames the data or the key would then be wrong. The DER form is tried
        // only where it differs, to spare a repeated check.
        const std::string der = signatureInDer(sig);
        for (const char* id : kOracleIds) {
            if (tried != nullptr && id != nullptr && tried->count(id) == 0) {
                continue;
            }
            if (verify(id) == 1) {
                return "it verifies with " + idName(id);
            }
            if (!der.empty() && der != sig && digestVerify(key.get(), data, der, id) == 1) {
                return "its value, written in DER, verifies with " + idName(id);
            }
        }
        return "";
    }
};

// --- The claims: one row per wording a hint or note has. --------------------

// What a claim says besides its cause, for the checks of disagreement.
enum ClaimKind : unsigned {
    // The values are single bits that judge collects with OR over all lines of a run. Zero adds
    // nothing: a row of this kind names a cause and answers none of the disagreements judge looks
    // for.
    kCause = 0,
    kLibraryRejects = 1,  // says X509_verify rejects what certcheck verifies
    kLibraryAccepts = 2,  // says X509_verify accepts what certcheck does not
    kNotDer = 4,          // says the to-be-signed part is not in DER
    kChain = 8,           // says what the library's chain check refuses
    kNotSm2 = 16,         // says the check that verified was not an SM2 one
};

// Handed to each row's check. Exactly one of cert and sig is set; rows that serve both programs
// branch on cert being null, and rows for certcheck alone use cert without asking.
struct Context {
    CertOracle* cert = nullptr;  // one of the two
    const SigOracle* sig = nullptr;
    const Twin* twin = nullptr;
    bool verified = false;  // the run's verdict
    std::string runDir;     // where the run ran: a command a hint gives runs there too
};

// "" when the oracle confirms the line, else why it refutes it.
using Confirm = std::function<std::string(Context&, const std::smatch&)>;

// A line belongs to the first row for its program whose pattern matches it in full, so a wider
// pattern must stand after the narrower ones it would swallow. The pattern's group numbers are
// what confirm reads, so a group added to one shifts the indices in the other.
struct Claim {
    const char* name;
    const char* programs;  // "certcheck", "sigverify" or both
    std::regex pattern;
    unsigned kind;
    Confirm confirm;
};

// For a certificate this is the BIT STRING's value without the unused-bits octet, so sizes named
// in hints are compared with the signature alone.
std::string sigOf(const Context& c)
{
    return c.cert != nullptr ? c.cert->sig : c.sig->sig;
}

EVP_PKEY* keyOf(const Context& c)
{
    return c.cert != nullptr ? c.cert->key.get() : c.sig->key.get();
}

// The group must have matched digits only. strtoull stops at its greatest value for a number too
// large, which then simply fails the comparison with a real size.
size_t number(const std::smatch& m, size_t i)
{
    return static_cast<size_t>(std::strtoull(m[i].str().c_str(), nullptr, 10));
}

// Counts from 0. Where one string begins with the other the result is the shorter size, and for
// equal strings it is their size.
size_t firstDifference(const std::string& a, const std::string& b)
{
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) {
        ++i;
    }
    return i;
}

// The claims about the to-be-signed part and its DER encoding: the sizes
// and the offset named are the oracle's, the part as read is not DER, and
// what the line calls the DER encoding is.
std::string confirmNotDer(const CertOracle& o, size_t asRead, size_t der, size_t offset)
{
    // Four things must hold in turn: a part was read, it is not DER, the sizes and the offset
    // named are right, and the library's re-encoding really is DER. For a part 30 81 05 ... whose
    // DER is 30 05 ..., the offset is 1.
    if (o.asRead.empty()) {
        return "the test's reader finds no to-be-signed part";
    }
    if (o.asRead == o.strict) {
        return "the part as it stands is DER";
    }
    if (asRead != o.asRead.size() || der != o.reEnc.size()) {
        return "sizes " + std::to_string(asRead) + " and " + std::to_string(der) + " named, the oracle's are " +
               std::to_string(o.asRead.size()) + " and " + std::to_string(o.reEnc.size());
    }
    if (offset != firstDifference(o.asRead, o.reEnc)) {
        return "byte " + std::to_string(offset) + " named, they first differ at " +
               std::to_string(firstDifference(o.asRead, o.reEnc));
    }
    // The hint calls the re-encoding DER, yet the library can keep a break in it. The strict
    // encoding written by the test decides.
    if (o.reEnc != o.strict) {
        return "what it calls the DER encoding is not DER: it differs from a strict encoding at byte " +
               std::to_string(firstDifference(o.reEnc, o.strict));
    }
    return "";
}

// Takes an AlgorithmIdentifier and gives the dotted OID of its first child, or an empty string
// where the element does not read so. An empty result equals no known OID, so callers treat it as
// another algorithm. confirmKeyNotLoaded wraps a bare OID in a SEQUENCE to use it as well.
std::string algorithmOid(const std::string& tlvBytes)
{
    Node n;
    if (!parseWhole(tlvBytes, n) || n.kids.empty() || n.kids[0].tag != 0x06) {
        return "";
    }
    ASN1_OBJECT* obj = nullptr;
    std::string whole = write(n.kids[0], false);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(whole.data());
    obj = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(whole.size()));
    char text[128] = "";
    if (obj != nullptr) {
        OBJ_obj2txt(text, sizeof text, obj, 1);
    }
    ASN1_OBJECT_free(obj);
    ERR_clear_error();
    return text;
}

const char kSm2WithSm3Oid[] = "1.2.156.10197.1.501";

// id: the identifier the library's check was made with.
std::string confirmRejectedPart(Context& c, const std::string& part, const char* id)
{
    // Each part has one wording. Those about the certificate's own bytes are checked against the
    // test's reading first. The library's reasons come last, as they need X509_verify to have run
    // with the identifier.
    CertOracle& o = *c.cert;
    static const std::regex unused(R"re(the unused-bits octet of its signature BIT STRING is (\d+), not 0)re");
    static const std::regex reason(R"re(the library gives the reason "(.*)")re");
    static const std::regex reasonNumbers(R"re(the library gives the reason (\d+) of its part (\d+))re");
    static const std::regex notDer(
        R"re(its to-be-signed part as it stands in the file \((\d+) bytes\) is not in DER and first differs from the DER encoding this check verifies \((\d+) bytes\) at byte (\d+), while the library verifies the bytes as they stand)re");
    static const std::regex outer(
        R"re(its signatureAlgorithm is (.*), not SM2-with-SM3 \(1\.2\.156\.10197\.1\.501\))re");
    static const std::regex inner(
        R"re(the signature field of its to-be-signed part is (.*), not SM2-with-SM3 \(1\.2\.156\.10197\.1\.501\))re");
    std::smatch m;
    if (std::regex_match(part, m, notDer)) {
        return confirmNotDer(o, number(m, 1), number(m, 2), number(m, 3));
    }
    if (std::regex_match(part, m, outer)) {
        return algorithmOid(o.outerAlg) == kSm2WithSm3Oid ? "the signatureAlgorithm is SM2-with-SM3" : "";
    }
    if (std::regex_match(part, m, inner)) {
        return algorithmOid(o.innerAlg) == kSm2WithSm3Oid ? "the inner signature field is SM2-with-SM3" : "";
    }
    if (part == "its signatureAlgorithm and the signature field of its to-be-signed part differ") {
        Node a;
        Node b;
        // The fields are compared in strict form, so a difference in length form alone does not
        // count as one. If either field does not parse, they are not called the same and the line
        // stands.
        bool same = parseWhole(o.outerAlg, a) && parseWhole(o.innerAlg, b) && write(a, true) == write(b, true);
        return same ? "the two algorithm fields are the same" : "";
    }
    if (std::regex_match(part, m, unused)) {
        // Refuted also where the octet is 0 or was not read, since unusedBits is then 0 or -1,
        // whatever number the line names.
        return o.unusedBits > 0 && number(m, 1) == static_cast<size_t>(o.unusedBits)
                   ? ""
                   : "the unused-bits octet is " + std::to_string(o.unusedBits) + " as the test reads it";
    }
    if (part == "the library's check takes no empty SM2 identifier, the one this check verifies with (OpenSSL 4.0 "
                "and later)") {
        if (id == nullptr || *id != '\0') {
            return "the check was made with " + idName(id);
        }
        // Asks the library loaded at run time, not the headers the test was compiled with;
        // 0x40000000 is 4.0.0 in OpenSSL's version number.
        if (OpenSSL_version_num() < 0x40000000L) {
            return "the library is " + std::string(OpenSSL_version(OPENSSL_VERSION));
        }
        return o.library(id) != 1 ? "" : "X509_verify with \"\" accepts it";
    }
    const unsigned long error = o.libraryReason(id);
    // The library has no text for some reason codes. Then only the wording with the two numbers is
    // right, and where a text exists only the wording that quotes it.
    const char* text = error != 0 ? ERR_reason_error_string(error) : nullptr;
    if (std::regex_match(part, m, reason)) {
        return text != nullptr && m[1].str() == text
                   ? ""
                   : "X509_verify with " + idName(id) + " gives " +
                         (text != nullptr ? "\"" + std::string(text) + "\"" : "no reason string");
    }
    if (std::regex_match(part, m, reasonNumbers)) {
        return error != 0 && text == nullptr && number(m, 1) == static_cast<size_t>(ERR_GET_REASON(error)) &&
                       number(m, 2) == static_cast<size_t>(ERR_GET_LIB(error))
                   ? ""
                   : "X509_verify with " + idName(id) + " gives another reason";
    }
    return "a part no row knows: " + part;
}

// Each part of "a; b; c", as confirmRejectedPart takes them.
std::string confirmRejectedParts(Context& c, const std::string& parts, const char* id)
{
    // Goes on while each part is confirmed and returns the first refutation. For "a; b" the first
    // pass takes a and moves start past the separator; the second finds none, takes b and returns
    // its result, empty when it holds.
    for (size_t start = 0; start <= parts.size();) {
        size_t end = parts.find("; ", start);
        std::string why = confirmRejectedPart(c, parts.substr(start, end == std::string::npos ? end : end - start), id);
        if (!why.empty() || end == std::string::npos) {
            return why;
        }
        start = end + 2;
    }
    return "";
}

// The identifiers a last resort lists as tried.
std::set<std::string> triedIds(const std::string& list)
{
    // Only quoted identifiers are collected: a list with "" and "abc" gives the empty string and
    // abc. The default stands without quotes and is not in the set, which is why the loops over
    // kOracleIds let the null identifier through on their own.
    std::set<std::string> ids;
    static const std::regex quoted(R"re("([^"]*)")re");
    for (std::sregex_iterator it(list.begin(), list.end(), quoted), end; it != end; ++it) {
        ids.insert((*it)[1].str());
    }
    return ids;
}

// The bytes of the file a hint names.
std::string fileText(const Context& c, const std::string& what)
{
    // sigverify has one PEM file, its key, so the words are not looked at there. For certcheck
    // they choose between the three files, and any other words mean the issuer certificate.
    if (c.sig != nullptr) {
        return c.sig->keyPem;
    }
    return what == "the certificate file"  ? c.cert->pem
           : what == "the issuer key file" ? c.cert->keyPem
                                           : c.cert->issuerPem;
}

// Holds one group, so in every pattern that begins with it the size that follows is group 2.
const std::string kWhat = R"re((the certificate's signature value|the signature file))re";
const std::string kSm2 = R"re(SM2-with-SM3 \(1\.2\.156\.10197\.1\.501\))re";

// The octets as "%02X" separated by spaces.
std::string hexWords(const std::string& bytes)
{
    std::string text;
    // Taken as unsigned, otherwise an octet of 0x80 or more would be printed as a sign-extended
    // number and cut off by the four-byte buffer, which holds a space, two digits and the end
    // mark.
    for (unsigned char ch : bytes) {
        char b[4];
        std::snprintf(b, sizeof b, "%s%02X", text.empty() ? "" : " ", ch);
        text += b;
    }
    return text;
}

// A note's "at byte K it holds ..." about bytes the check verified: they are
// not what the test writes as their DER, they differ from it no later than
// K, and at K stands what the words say.
std::string confirmDerBreak(const std::string& bytes, size_t at, const std::string& words)
{
    // First the general facts are checked, that the bytes read as one element and differ from
    // their DER, and then the particular words against what stands at the byte named.
    Node n;
    if (!parseWhole(bytes, n)) {
        return "the test's reader does not read the bytes as one element";
    }
    const std::string der = write(n, true);
    if (der == bytes) {
        return "the test writes the same bytes as DER";
    }
    // The first difference may come before the byte named, not after it. A needless octet deep
    // inside also lengthens every element around it, so their length octets can differ earlier
    // although the cause lies at K.
    if (firstDifference(bytes, der) > at || at >= bytes.size()) {
        return "they first differ from DER at byte " + std::to_string(firstDifference(bytes, der));
    }
    const std::string here = bytes.substr(at);
    auto startsWith = [&here](const std::string& t) { return here.compare(0, t.size(), t) == 0; };
    static const std::regex length(R"re(the length (\d+) written as ([0-9A-F ]+), which DER writes as ([0-9A-F ]+))re");
    static const std::regex boolean(R"re(a BOOLEAN of value ([0-9A-F]{2}), which DER writes FF)re");
    static const std::regex leading(R"re(an INTEGER with a needless leading ([0-9A-F]{2}) octet)re");
    std::smatch m;
    if (std::regex_match(words, m, length)) {
        const std::string asIs = m[2].str();
        // Three characters per octet but for the last, which has no space after it: "82 00 C8" has
        // 8 characters, and (8 + 1) / 3 is 3.
        const size_t octets = (asIs.size() + 1) / 3;
        if (hexWords(here.substr(0, octets)) != asIs) {
            return "at that byte stand " + hexWords(here.substr(0, octets));
        }
        size_t value = 0;
        // Starts after the first octet, which only says how many follow. 82 00 C8 gives 200, whose
        // shortest form is 81 C8; the line must name both the value and that form, and the two
        // must differ.
        for (size_t i = 1; i < octets; ++i) {
            value = (value << 8) | static_cast<unsigned char>(here[i]);
        }
        const std::string shortest = lengthOctets(value, Form::Der);
        return octets > 1 && value == number(m, 1) && hexWords(shortest) == m[3].str() &&
                       shortest != here.substr(0, octets)
                   ? ""
                   : "those length octets are not the length named, or DER's";
    }
    if (words == "an indefinite length (80), where DER has a definite one") {
        return here[0] == '\x80' ? "" : "no 80 at that byte";
    }
    if (words == "an explicit version v1 (A0 03 02 01 00), which DER leaves out as the DEFAULT") {
        // The size is given because the literal holds a zero octet that would otherwise end the
        // string early; the same goes for the FALSE below.
        return startsWith(std::string("\xA0\x03\x02\x01\x00", 5)) ? "" : "no version v1 at that byte";
    }
    if (words == "an explicit critical FALSE (01 01 00), which DER leaves out as the DEFAULT") {
        return startsWith(std::string("\x01\x01\x00", 3)) ? "" : "no BOOLEAN FALSE at that byte";
    }
    if (std::regex_match(words, m, boolean)) {
        // The byte named is the content octet, so the tag and length 01 01 stand just before it.
        // 00 and FF are refused since those two are the values DER itself writes.
        return at >= 2 && bytes.compare(at - 2, 2, "\x01\x01") == 0 && hexWords(here.substr(0, 1)) == m[1].str() &&
                       here[0] != '\0' && here[0] != '\xFF'
                   ? ""
                   : "no such BOOLEAN at that byte";
    }
    if (std::regex_match(words, m, leading)) {
        const unsigned char first = static_cast<unsigned char>(here[0]);
        const bool needless =
            here.size() >= 2 && ((first == 0x00 && (here[1] & 0x80) == 0) || (first == 0xFF && (here[1] & 0x80) != 0));
        return needless && hexWords(here.substr(0, 1)) == m[1].str() ? "" : "no needless octet at that byte";
    }
    if (words == "an OBJECT IDENTIFIER arc with a needless leading 80 octet") {
        return here[0] == '\x80' ? "" : "no 80 at that byte";
    }
    // Breaks the campaign does not make: the general checks above only.
    static const char* const others[] = {
        "a BIT STRING whose",
        "a NULL with content octets",
        "an element of a SET after a greater one",
        "a constructed element of tag",
        "a tag number in a longer form",
        "bytes that do not read as an element",
        "bytes after the end of the part",
        "a BOOLEAN whose content",
        "an INTEGER without content octets",
    };
    // Matched by their first words, as the rest of such a line varies. The checks at the top still
    // hold for them: the bytes are not DER and differ from it no later than the byte named.
    for (const char* o : others) {
        if (words.rfind(o, 0) == 0) {
            return "";
        }
    }
    return "words no row knows: " + words;
}

// --- What the rows confirm with, besides the oracle's verifications. -------

// The words a hint names an identifier with ("the library's default
// identifier", "the empty SM2 identifier """, "the SM2 identifier "..."'):
// ok false where they are neither, or "empty" does not fit the identifier.
struct NamedId {
    bool ok = false;
    bool isDefault = false;
    std::string id;
    // The pointer leads into this object's string, so the NamedId has to be kept in a variable
    // while the pointer is in use.
    const char* get() const
    {
        return isDefault ? nullptr : id.c_str();
    }
};

NamedId namedId(const std::string& words)
{
    static const std::regex sm2(R"re(the (empty )?SM2 identifier "(.*)")re");
    NamedId n;
    std::smatch m;
    if (words == "the library's default identifier") {
        n.ok = true;
        n.isDefault = true;
    } else if (std::regex_match(words, m, sm2)) {
        n.id = m[2].str();
        // The word "empty" must be there exactly when nothing stands between the quotes; either
        // one alone makes the wording inconsistent.
        n.ok = m[1].matched == n.id.empty();
    }
    return n;
}

// Null equals only null: the default identifier and an empty one are different checks, even though
// both lack a text.
bool sameId(const char* a, const char* b)
{
    return a == nullptr ? b == nullptr : b != nullptr && std::strcmp(a, b) == 0;
}

// An object as the hints name it: "short name (OID)" where the library's
// table knows it, the OID alone where it does not.
bool namesObject(const std::string& text, const std::string& oid)
{
    // An empty OID means the field was not read, and then no wording can be right. OBJ_txt2nid
    // queues an error for some texts, so the queue is cleared for whoever peeks next.
    if (oid.empty()) {
        return false;
    }
    const int nid = OBJ_txt2nid(oid.c_str());
    ERR_clear_error();
    return nid != NID_undef ? text == std::string(OBJ_nid2sn(nid)) + " (" + oid + ")" : text == oid;
}

// A name as the library prints it (RFC 2253, UTF-8 kept).
std::string nameText(const X509_NAME* name)
{
    BIO* bio = BIO_new(BIO_s_mem());
    // Without the ESC_MSB flag, octets above 7F stay as UTF-8 instead of backslash escapes. The
    // hints are compared with this text character by character, so the flags have to agree with
    // theirs.
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    std::string text(p, static_cast<size_t>(n));
    BIO_free(bio);
    return text;
}

// A key identifier as colon-separated hex.
std::string keyIdText(const ASN1_OCTET_STRING* id)
{
    // The octets 01 02 03 04 give 01:02:03:04, in the capitals the patterns [0-9A-F:]+ expect.
    std::string text;
    const unsigned char* p = ASN1_STRING_get0_data(id);
    for (int i = 0; i < ASN1_STRING_length(id); ++i) {
        char b[4];
        std::snprintf(b, sizeof b, "%s%02X", i > 0 ? ":" : "", p[i]);
        text += b;
    }
    return text;
}

// A key's type as the library tells it: "EC <curve>", "RSA <bits>"; empty
// for another type.
std::string keyTypeText(EVP_PKEY* key)
{
    // EVP_PKEY_is_a goes by name and works for keys a provider holds, for which the numeric id may
    // say nothing. An EC key without a named curve gives an empty text, as does an SM2 key, so
    // neither matches a note that names a type.
    if (EVP_PKEY_is_a(key, "EC")) {
        const int curve = fixtures::curveOf(key);
        return curve != NID_undef ? std::string("EC ") + OBJ_nid2sn(curve) : "";
    }
    for (const char* name : {"RSA", "RSA-PSS", "DSA"}) {
        if (EVP_PKEY_is_a(key, name)) {
            return std::string(name) + " " + std::to_string(EVP_PKEY_get_bits(key));
        }
    }
    return "";
}

// The DER of the first PEM block of a file (the reader skips other lines);
// empty for none.
std::string firstPemDer(const std::string& pem)
{
    // Takes the first block whatever its label, so it also serves for comparing the first
    // certificates of two files. On failure the three pointers stay null, and OPENSSL_free accepts
    // that.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    std::string der;
    if (PEM_read_bio(bio, &name, &header, &data, &len) == 1) {
        der.assign(reinterpret_cast<char*>(data), static_cast<size_t>(len));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    BIO_free(bio);
    ERR_clear_error();
    return der;
}

// A certificate's fields by the test's own reading of its DER.
struct CertReading {
    // The accessors below index without checks, so they may be used only when this is true:
    // readCertificate sets it once the six fields after the optional version are known to be
    // there.
    bool read = false;
    Node cert;
    size_t base = 0;  // 1 where the version is written out
    const Node& tbs() const
    {
        return cert.kids[0];
    }
    const Node& field(size_t i) const  // 0 serial, 2 issuer, 4 subject, 5 key
    {
        // Counts without the version, so the key is 5 here whether or not a version is written.
        // CertModel::field counts from the version itself, where the same key is 6.
        return tbs().kids[base + i];
    }
    // A v1 certificate: no version written, or version 0.
    bool v1() const
    {
        return base == 0 || (tbs().kids[0].kids.size() == 1 && tbs().kids[0].kids[0].content == std::string(1, '\0'));
    }
    // The extensions with the OID, in order.
    std::vector<const Node*> extensions(const char* oid) const
    {
        // The pointers lead into this reading's tree and live as long as it does. The OID is
        // compared as an encoded element, so an OID written with an unusual length form is not
        // found.
        std::vector<const Node*> found;
        const std::string want = oidTlv(oid);
        for (const Node& k : tbs().kids) {
            if (k.tag != 0xA3 || k.kids.empty()) {
                continue;
            }
            for (const Node& e : k.kids[0].kids) {
                if (!e.kids.empty() && write(e.kids[0], false) == want) {
                    found.push_back(&e);
                }
            }
        }
        return found;
    }
};

CertReading readCertificate(const std::string& der)
{
    CertReading r;
    // A certificate must have exactly its three parts, with nothing after the outer SEQUENCE. On
    // failure the reading comes back with read false.
    if (!parseWhole(der, r.cert) || r.cert.kids.size() != 3 || r.cert.kids[0].kids.empty()) {
        return r;
    }
    r.base = r.cert.kids[0].kids[0].tag == 0xA0 ? 1 : 0;
    r.read = r.cert.kids[0].kids.size() >= r.base + 6;
    return r;
}

// An extension's value (the OCTET STRING's contents) as one TLV; false
// where it is not one.
bool extensionValue(const Node& extension, Node& value)
{
    // The value is the last child whether or not a critical flag stands before it. The extension
    // must have at least one child, which callers see to first, since back() on an empty vector is
    // undefined.
    const Node& octets = extension.kids.back();
    return extension.kids.size() >= 2 && octets.tag == 0x04 && parseWhole(octets.content, value);
}

const char kBasicConstraintsOid[] = "2.5.29.19";
const char kKeyUsageOid[] = "2.5.29.15";
const char kEcPublicKeyOid[] = "1.2.840.10045.2.1";

// Where a point stands on a named curve, by the curve's equation y^2 = x^3 +
// ax + b (mod p) in the library's big-number arithmetic, not its point
// decoder: 1 on it (uncompressed, or compressed with an x that has a y), 0
// of a form and size the curve takes but not on it, -1 neither.
int pointOnCurve(int nid, const std::string& point)
{
    // Computes with big numbers so that the oracle does not ask the same decoder whose refusal it
    // is meant to confirm. All results of the allocation calls are freed at the end on every path.
    EC_GROUP* group = EC_GROUP_new_by_curve_name(nid);
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* p = BN_new();
    BIGNUM* a = BN_new();
    BIGNUM* b = BN_new();
    BIGNUM* x = BN_new();
    BIGNUM* y = BN_new();
    BIGNUM* lhs = BN_new();
    BIGNUM* rhs = BN_new();
    int result = -1;
    if (group != nullptr && EC_GROUP_get_curve(group, p, a, b, ctx) == 1 && !point.empty()) {
        // For a 256-bit curve f is 32, so an uncompressed point takes 65 octets and a compressed
        // one 33. Any other size or first octet leaves the result at -1, as does a coordinate not
        // below p.
        const size_t f = static_cast<size_t>(BN_num_bytes(p));
        const unsigned char* q = reinterpret_cast<const unsigned char*>(point.data());
        const bool uncompressed = q[0] == 0x04 && point.size() == 1 + 2 * f;
        const bool compressed = (q[0] == 0x02 || q[0] == 0x03) && point.size() == 1 + f;
        if ((uncompressed || compressed) && BN_bin2bn(q + 1, static_cast<int>(f), x) != nullptr && BN_cmp(x, p) < 0) {
            // x^3 + ax + b as (x^2 + a)x + b.
            BN_mod_sqr(rhs, x, p, ctx);
            BN_mod_add(rhs, rhs, a, p, ctx);
            BN_mod_mul(rhs, rhs, x, p, ctx);
            BN_mod_add(rhs, rhs, b, p, ctx);
            if (uncompressed && BN_bin2bn(q + 1 + f, static_cast<int>(f), y) != nullptr && BN_cmp(y, p) < 0) {
                BN_mod_sqr(lhs, y, p, ctx);
                result = BN_cmp(lhs, rhs) == 0 ? 1 : 0;
            } else if (compressed) {
                // A compressed point gives only x. It stands on the curve when the right side has
                // a square root modulo p; BN_mod_sqrt returns null when it has none.
                result = BN_mod_sqrt(lhs, rhs, p, ctx) != nullptr ? 1 : 0;
            }
        }
    }
    for (BIGNUM* n : {p, a, b, x, y, lhs, rhs}) {
        BN_free(n);
    }
    BN_CTX_free(ctx);
    EC_GROUP_free(group);
    ERR_clear_error();
    return result;
}

// An INTEGER's sign by its content octets: -1, 0 or 1.
int integerSign(const std::string& content)
{
    if (content.empty()) {
        return 0;
    }
    // Two's complement: the top bit of the first octet decides the sign, so C3 is negative and 00
    // C3 positive. Only octets that are all zero make zero, however many there are.
    if ((static_cast<unsigned char>(content[0]) & 0x80) != 0) {
        return -1;
    }
    return content.find_first_not_of('\0') == std::string::npos ? 0 : 1;
}

// The words a hint says the signs of r and s with, and the signs they say.
struct SignWords {
    const char* words;
    int r;
    int s;
};
// Holds the eight combinations in which r or s is not positive. Both positive has no row, since a
// line of this kind would then have nothing to say. The words are compared whole, so "r is
// negative" is not taken for the longer phrase that begins with it.
const SignWords kSignWords[] = {
    {"r and s are negative", -1, -1}, {"r is negative and its s is zero", -1, 0},
    {"r is negative", -1, 1},         {"r is zero and its s is negative", 0, -1},
    {"r and s are zero", 0, 0},       {"r is zero", 0, 1},
    {"s is negative", 1, -1},         {"s is zero", 1, 0},
};

// The words against the INTEGERs of a SEQUENCE of two as read: "" where
// they say the signs read, else why not.
std::string confirmSigns(const std::string& words, const Node& sequence)
{
    // Reads only the signs, so it works for INTEGERs in DER and for padded ones alike. The caller
    // has already checked which of the two its wording claims.
    if (sequence.kids.size() != 2) {
        return "the test's reader finds no SEQUENCE of two INTEGERs";
    }
    const int r = integerSign(sequence.kids[0].content);
    const int s = integerSign(sequence.kids[1].content);
    for (const SignWords& w : kSignWords) {
        if (words == w.words) {
            return w.r == r && w.s == s ? ""
                                        : "r's sign is " + std::to_string(r) + " and s's " + std::to_string(s) +
                                              " as the test reads them";
        }
    }
    return "words for the signs no row knows: " + words;
}

// r and s side by side, halves of equal size, as the test writes them in
// DER; empty for an odd size.
std::string sideBySideInDer(const std::string& sig)
{
    // An odd size cannot be two equal halves, so the empty answer tells the caller that the value
    // is not r and s side by side.
    if (sig.empty() || sig.size() % 2 != 0) {
        return "";
    }
    Node sequence;
    sequence.tag = 0x30;
    sequence.constructed = true;
    const size_t half = sig.size() / 2;
    for (size_t i = 0; i < 2; ++i) {
        std::string v = sig.substr(i * half, half);
        // Strips leading zeros but keeps one octet: for a half of zeros only, the search finds
        // nothing and the minimum leaves the last one. A half 00 9C is first cut to 9C and then
        // gets its 00 back below, as 9C alone would be negative.
        v.erase(0, std::min(v.find_first_not_of('\0'), v.size() - 1));
        if ((static_cast<unsigned char>(v[0]) & 0x80) != 0) {
            v.insert(0, 1, '\0');
        }
        sequence.kids.push_back(tlv(0x02, v));
    }
    return write(sequence, true);
}

// The part the check verifies as the test writes it in DER; empty where the
// test's reader does not read it.
std::string checkedInDer(const CertOracle& o)
{
    // Starts from the library's re-encoding, while CertOracle::strict starts from the file's
    // bytes. The two agree in most inputs, but hints that speak of the part checked mean this one.
    Node n;
    return parseWhole(o.reEnc, n) ? write(n, true) : "";
}

// Over the part the check verifies written in DER, with the identifier:
// "" where the signature verifies there, and not over that part itself.
std::string confirmOverDer(CertOracle& o, const char* id)
{
    // Three outcomes refute the line: the part checked is DER already, the signature fails over
    // the DER, or it verifies over the part checked as well, so that the encoding is not what
    // makes the difference.
    const std::string der = checkedInDer(o);
    if (der.empty() || der == o.reEnc) {
        return "the part checked is DER as the test writes it";
    }
    if (o.verify("checked in der", der, id) != 1) {
        return "over the DER encoding the signature does not verify with " + idName(id);
    }
    return o.checked(id) == 1 ? "over the part checked it verifies too with " + idName(id) : "";
}

// Begins with a space because the optional group in the patterns includes it. The text must stay
// equal to that alternative in the rows, as the group is compared with it as a whole.
const char kOverDerWords[] = " over the DER encoding of its to-be-signed part";

// "though its key verifies the signature [over ...] with ...": the issuer
// key the run had verifies it so, over the part the check verifies, over
// the part as the test reads it, or over the part checked written in DER.
std::string confirmKeyVerifies(CertOracle& o, const std::string& over, const std::string& words)
{
    // over is empty when the optional words did not occur, and then the bytes are the ones the run
    // checks. The DER wording is recognized by its text, and the one wording left is the part as
    // it stands.
    const NamedId id = namedId(words);
    if (!id.ok) {
        return "the identifier is named inconsistently";
    }
    if (over == kOverDerWords) {
        return confirmOverDer(o, id.get());
    }
    if (!over.empty()) {
        if (o.asRead.empty()) {
            return "the test's reader finds no to-be-signed part";
        }
        return o.verify("read", o.asRead, id.get()) == 1
                   ? ""
                   : "over the part as it stands the key does not verify it with " + idName(id.get());
    }
    return o.checked(id.get()) == 1 ? "" : "over the part checked the key does not verify it with " + idName(id.get());
}

// A signature value checked as the run checks it: certcheck's over the
// to-be-signed part it verifies, sigverify's over the data.
int verifyValue(const Context& c, const std::string& value, const char* id)
{
    // Not kept in the memo, since the value differs from the input's own signature and the memo's
    // key does not name it.
    return c.cert != nullptr ? digestVerify(c.cert->key.get(), c.cert->reEnc, value, id)
                             : digestVerify(c.sig->key.get(), c.sig->data, value, id);
}

// Whether some identifier or encoding the oracle tries verifies the value.
std::string anythingVerifies(Context& c)
{
    // No identifier is left out here. It serves lines that say the signature verifies under no key
    // at all, so a success in any combination refutes them.
    return c.cert != nullptr ? c.cert->anyVersionVerifies() : c.sig->anyVerifies();
}

// Why the issuer certificate's key does not load, as a hint words it,
// against the test's reading of its SubjectPublicKeyInfo.
std::string confirmKeyNotLoaded(const std::string& issuerPem, const std::string& why)
{
    // The claim is only about a certificate that reads and whose key does not load, so both are
    // settled first. Then the key's algorithm, curve and point are taken from the test's own
    // reading and compared with the cause named.
    fixtures::Cert issuer = certFromPemText(issuerPem);
    if (issuer == nullptr) {
        return "the file holds no certificate the library reads";
    }
    fixtures::Pkey key(X509_get_pubkey(issuer.get()));
    ERR_clear_error();
    if (key != nullptr) {
        return "the library loads its key";
    }
    CertReading r = readCertificate(firstPemDer(issuerPem));
    if (!r.read) {
        return "the test's reader finds no certificate in the file";
    }
    const Node& spki = r.field(5);
    if (spki.kids.size() != 2 || spki.kids[0].kids.empty() || spki.kids[1].tag != 0x03 ||
        spki.kids[1].content.empty()) {
        return "the test's reader finds no SubjectPublicKeyInfo";
    }
    const std::string algorithm = algorithmOid(write(spki.kids[0], false));
    // Drops the BIT STRING's unused-bits octet, leaving the point as pointOnCurve and the byte
    // count in the hint take it.
    const std::string point = spki.kids[1].content.substr(1);
    std::string curve;
    // A curve is known only when the parameters are a single OID. Otherwise it stays empty, and
    // the three wordings that name a curve are refuted.
    if (spki.kids[0].kids.size() == 2 && spki.kids[0].kids[1].tag == 0x06) {
        Node wrapped;
        wrapped.tag = 0x30;
        wrapped.constructed = true;
        wrapped.kids.push_back(spki.kids[0].kids[1]);
        curve = algorithmOid(write(wrapped, false));
    }
    const int nid = curve.empty() ? NID_undef : OBJ_txt2nid(curve.c_str());
    ERR_clear_error();
    static const std::regex unknownCurve(R"re(its curve, (.*), is unknown to the library)re");
    static const std::regex notOnCurve(R"re(its point is not on its curve, (.*))re");
    static const std::regex noPoint(R"re(its point \((\d+) bytes\) does not decode as a point of its curve, (.*))re");
    static const std::regex otherAlgorithm(R"re(its algorithm is (.*))re");
    std::smatch m;
    const bool ec = algorithm == kEcPublicKeyOid;
    if (std::regex_match(why, m, unknownCurve)) {
        return ec && !curve.empty() && nid == NID_undef && m[1].str() == curve ? "" : "its curve is \"" + curve + "\"";
    }
    if (std::regex_match(why, m, notOnCurve)) {
        if (!ec || nid == NID_undef || !namesObject(m[1].str(), curve)) {
            return "its curve is \"" + curve + "\"";
        }
        // Only an uncompressed point of the right size can be said to lie off its curve.
        // pointOnCurve gives -1 for an empty point, so point[0] is not read then.
        return pointOnCurve(nid, point) == 0 && point[0] == 0x04 ? ""
                                                                 : "the point is on its curve, or not an uncompressed "
                                                                   "point of its size";
    }
    if (std::regex_match(why, m, noPoint)) {
        if (!ec || nid == NID_undef || !namesObject(m[2].str(), curve)) {
            return "its curve is \"" + curve + "\"";
        }
        if (number(m, 1) != point.size()) {
            return "the point takes " + std::to_string(point.size()) + " bytes";
        }
        const int on = pointOnCurve(nid, point);
        // Two cases count as not decoding: a form or size the curve does not take, and a
        // compressed x that has no y. An uncompressed point off the curve belongs to the wording
        // above.
        return on == -1 || (on == 0 && point[0] != 0x04) ? "" : "the point is of a form and size its curve takes";
    }
    if (std::regex_match(why, m, otherAlgorithm)) {
        return namesObject(m[1].str(), algorithm) ? "" : "its algorithm is " + algorithm;
    }
    return "a reason no row knows: " + why;
}

// What the library's chain check is said to refuse in the issuer's
// certificate, against the test's reading of it.
std::string confirmChainPart(const CertReading& r, const std::string& part)
{
    // The extensions are looked up once for all wordings. Those that judge a value demand exactly
    // one such extension, because with two of them it would be open which one the library used.
    std::vector<const Node*> bc = r.extensions(kBasicConstraintsOid);
    std::vector<const Node*> ku = r.extensions(kKeyUsageOid);
    Node value;
    if (part == "its basicConstraints says CA:FALSE") {
        if (bc.size() != 1 || !extensionValue(*bc[0], value) || value.tag != 0x30) {
            return "the test reads no single basicConstraints";
        }
        const bool ca =
            !value.kids.empty() && value.kids[0].tag == 0x01 && value.kids[0].content != std::string(1, '\0');
        return ca ? "its basicConstraints says CA:TRUE" : "";
    }
    if (part == "its key usage lacks keyCertSign") {
        if (ku.size() != 1 || !extensionValue(*ku[0], value) || value.tag != 0x03 || value.content.empty()) {
            return "the test reads no single key usage";
        }
        // keyCertSign is bit 5: 0x04 of the first octet after the unused-bits octet.
        const bool certSign = value.content.size() >= 2 && (static_cast<unsigned char>(value.content[1]) & 0x04) != 0;
        return certSign ? "its key usage has keyCertSign" : "";
    }
    if (part == "it has no basicConstraints extension") {
        return bc.empty() ? "" : "it has a basicConstraints extension";
    }
    if (part == "it is a version 1 certificate that is not self-issued, which only as a root is taken as a CA") {
        if (!r.v1()) {
            return "its version is not 1";
        }
        // Compared in strict form, so two names that differ only in how a length is written count
        // as the same.
        return write(r.field(2), true) != write(r.field(4), true) ? "" : "its issuer and subject are the same";
    }
    if (part == "its extensions are not valid as the library reads them") {
        // What the test can see of that: an extension twice, or a value that is not one TLV.
        std::set<std::string> seen;
        for (const Node& k : r.tbs().kids) {
            if (k.tag != 0xA3 || k.kids.empty()) {
                continue;
            }
            for (const Node& e : k.kids[0].kids) {
                // An insert that adds nothing means the OID was seen before. The test for no
                // children comes first, because both the OID and extensionValue need at least one.
                if (e.kids.empty() || !seen.insert(write(e.kids[0], false)).second || !extensionValue(e, value)) {
                    return "";
                }
            }
        }
        return "the test reads each extension once, each value one TLV";
    }
    return "a part no row knows: " + part;
}

// Each row pairs the full wording of a line with a check of what it states. A change of a hint's
// text shows as an unrecognized line until its row here is changed too. The checks return the
// reason as words, empty when they confirm.
std::vector<Claim> makeClaims()
{
    std::vector<Claim> claims;
    auto add = [&claims](const char* name, const char* programs, const std::string& pattern, unsigned kind,
                         Confirm confirm) {
        claims.push_back({name, programs, std::regex(pattern), kind, std::move(confirm)});
    };
    // Groups 2 and 5 are the identifier in the text and in the build flag, which must agree. It
    // must verify where the run's own does not. A build that sets none has a null id, so naming
    // any identifier is then acceptable if it verifies.
    add("identifier", "certcheck sigverify",
        R"re(hint: the signature verifies with the (empty )?SM2 identifier "(.*)", which this run does not check with: run with --id=(.*), or build with -D(CERTCHECK|SIGVERIFY)_SM2_ID="(.*)"\.)re",
        kCause, [](Context& c, const std::smatch& m) -> std::string {
            const std::string id = m[2].str();
            if (m[1].matched != id.empty() || m[5].str() != id) {
                return "the identifier is named inconsistently";
            }
            if (c.twin->id != nullptr && id == c.twin->id) {
                return "it names the identifier the run checks with";
            }
            int v = c.cert != nullptr ? c.cert->checked(id.c_str()) : c.sig->verify(id.c_str());
            return v == 1 ? "" : "with " + idName(id.c_str()) + " the check does not verify";
        });
    add("key not SM2", "certcheck sigverify",
        R"re(hint: the (issuer key|key) is (.*), not an SM2 key: (give the SM2 public key of the certificate's issuer|for an SM2 signature, give the signer's SM2 public key)\.)re",
        kCause,
        [](Context& c, const std::smatch&) -> std::string { return isSm2(keyOf(c)) ? "the key is an SM2 key" : ""; });
    // It is not enough that the algorithm differs. If the signature verifies in any way the oracle
    // tries, sending the user to another tool would mislead, and the row below has the right
    // wording.
    add("another algorithm", "certcheck",
        R"re(hint: the certificate's signature algorithm is (.*), not )re" + kSm2 +
            R"re(: its issuer signed it with another algorithm; check it with a tool for that one\.)re",
        kCause, [](Context& c, const std::smatch&) -> std::string {
            if (algorithmOid(c.cert->outerAlg) == kSm2WithSm3Oid) {
                return "the signatureAlgorithm is SM2-with-SM3";
            }
            std::string verifies = c.cert->anyVersionVerifies();
            return verifies.empty() ? "" : "it was signed with SM2-with-SM3: " + verifies;
        });
    // The optional group tells which bytes are meant: absent for the part checked, the DER words
    // for its DER encoding, otherwise the part as it stands. The key must be SM2, since a success
    // with another key would not have been SM2-with-SM3.
    add("algorithm, verifies as SM2", "certcheck",
        R"re(hint: the certificate's signature algorithm is (.*), not )re" + kSm2 +
            R"re(, while its signature verifies as SM2-with-SM3( over the DER encoding of its to-be-signed part| over the to-be-signed part as it stands in the file)? with (.*)\.)re",
        kCause, [](Context& c, const std::smatch& m) -> std::string {
            CertOracle& o = *c.cert;
            const std::string oid = algorithmOid(o.outerAlg);
            if (oid == kSm2WithSm3Oid) {
                return "the signatureAlgorithm is SM2-with-SM3";
            }
            if (!namesObject(m[1].str(), oid)) {
                return "the signatureAlgorithm is " + oid;
            }
            const NamedId id = namedId(m[3].str());
            if (!id.ok) {
                return "the identifier is named inconsistently";
            }
            if (!isSm2(o.key.get())) {
                return "the key is not SM2: no check was SM2-with-SM3";
            }
            if (m[2].str() == kOverDerWords) {
                return confirmOverDer(o, id.get());
            }
            if (m[2].matched) {
                return o.verify("read", o.asRead, id.get()) == 1
                           ? ""
                           : "over the part as it stands it does not verify with " + idName(id.get());
            }
            return o.checked(id.get()) == 1 ? "" : "with " + idName(id.get()) + " the check does not verify";
        });
    add("empty signature", "certcheck sigverify",
        "hint: " + kWhat + R"re( is empty: an SM2 signature is a DER SEQUENCE of two INTEGERs, r and s\.)re", kCause,
        [](Context& c, const std::smatch&) -> std::string { return sigOf(c).empty() ? "" : "it is not empty"; });
    // The halves are encoded as DER and must verify with the run's own identifier, because this
    // wording names no other. A value that already starts with a proper SEQUENCE is refused first,
    // as it could be cut in halves too.
    add("r and s side by side", "certcheck sigverify",
        "hint: " + kWhat +
            R"re( \((\d+) bytes\) is not a DER SEQUENCE of two INTEGERs: it is r and s side by side, which verify encoded as one; encode them as a DER SEQUENCE of two INTEGERs\.)re",
        kCause, [](Context& c, const std::smatch& m) -> std::string {
            const std::string sig = sigOf(c);
            if (number(m, 2) != sig.size()) {
                return "the size named is not the value's";
            }
            if (strictSignatureSize(sig) != 0) {
                return "it starts with a DER SEQUENCE of two INTEGERs";
            }
            const std::string der = sideBySideInDer(sig);
            return !der.empty() && verifyValue(c, der, c.twin->id) == 1
                       ? ""
                       : "its halves in DER do not verify with " + idName(c.twin->id) + ", the run's";
        });
    add("r and s side by side, another identifier", "certcheck sigverify",
        "hint: " + kWhat +
            R"re( \((\d+) bytes\) is not a DER SEQUENCE of two INTEGERs: it is r and s side by side, which verify encoded as one with (the (empty )?SM2 identifier "(.*)"), which this run does not check with; encode them as a DER SEQUENCE of two INTEGERs, and run with --id=(.*)\.)re",
        kCause, [](Context& c, const std::smatch& m) -> std::string {
            const std::string sig = sigOf(c);
            if (number(m, 2) != sig.size()) {
                return "the size named is not the value's";
            }
            if (strictSignatureSize(sig) != 0) {
                return "it starts with a DER SEQUENCE of two INTEGERs";
            }
            const NamedId id = namedId(m[3].str());
            const std::string word = m[6].str();
            // The identifier after --id= may stand bare or in single quotes for the shell; either
            // is accepted as long as the text is the one named before.
            if (!id.ok || (word != id.id && word != "'" + id.id + "'")) {
                return "the identifier is named inconsistently";
            }
            if (sameId(id.get(), c.twin->id)) {
                return "it names the identifier the run checks with";
            }
            const std::string der = sideBySideInDer(sig);
            return !der.empty() && verifyValue(c, der, id.get()) == 1
                       ? ""
                       : "its halves in DER do not verify with " + idName(id.get());
        });
    // Applies only where strictSignatureSize finds no SEQUENCE at the start. Negative and zero
    // INTEGERs are proper DER and have rows of their own, as has a SEQUENCE that is followed by
    // more bytes.
    add("not a DER SEQUENCE", "certcheck sigverify",
        "hint: " + kWhat + R"re( \((\d+) bytes\) is not a DER SEQUENCE of two INTEGERs, r and s, as it must be\.)re",
        kCause, [](Context& c, const std::smatch& m) -> std::string {
            const std::string sig = sigOf(c);
            if (number(m, 2) != sig.size()) {
                return "the size named is not the value's";
            }
            size_t used = strictSignatureSize(sig);
            if (used == sig.size()) {
                return "it is a DER SEQUENCE of two INTEGERs (a negative or zero INTEGER is DER)";
            }
            return used != 0 ? "it starts with a DER SEQUENCE of two INTEGERs, bytes follow" : "";
        });
    add("SEQUENCE not in DER", "certcheck sigverify",
        "hint: " + kWhat +
            R"re( \((\d+) bytes\) is a SEQUENCE of two INTEGERs but not in DER, which takes (\d+) bytes for it: re-encode it in DER\.)re",
        kCause, [](Context& c, const std::smatch& m) -> std::string {
            const std::string sig = sigOf(c);
            const std::string der = signatureInDer(sig);
            if (der.empty()) {
                return "it is not a SEQUENCE of two INTEGERs alone";
            }
            if (der == sig) {
                return "it is DER";
            }
            return der.size() == number(m, 3) ? "" : "DER takes " + std::to_string(der.size()) + " bytes";
        });
    // The three sizes must fit together: for a value of 72 bytes with a SEQUENCE of 70, the line
    // has to say 72, 2 and 70.
    add("bytes after the SEQUENCE", "certcheck sigverify",
        "hint: " + kWhat +
            R"re( \((\d+) bytes\) has (\d+) (byte|bytes) after its DER SEQUENCE of two INTEGERs \((\d+) bytes\): remove (it|them)\.)re",
        kCause, [](Context& c, const std::smatch& m) -> std::string {
            const std::string sig = sigOf(c);
            size_t used = strictSignatureSize(sig);
            if (used == 0) {
                return "it does not start with a DER SEQUENCE of two INTEGERs";
            }
            return used == number(m, 5) && sig.size() - used == number(m, 3) && sig.size() == number(m, 2)
                       ? ""
                       : "the sizes named are not the value's";
        });
    // Only the bytes up to the end of the SEQUENCE are read for the signs, so bytes after it do
    // not matter here. Since the line says that no key can verify the value, a success with any
    // identifier refutes it.
    add("negative or zero, in DER", "certcheck sigverify",
        "hint: " + kWhat +
            R"re( \((\d+) bytes\) is a DER SEQUENCE of two INTEGERs, but its (.*): r and s of an SM2 or ECDSA signature are above zero and below the order of the curve, so it verifies under no key\.)re",
        kCause, [](Context& c, const std::smatch& m) -> std::string {
            const std::string sig = sigOf(c);
            if (number(m, 2) != sig.size()) {
                return "the size named is not the value's";
            }
            const size_t used = strictSignatureSize(sig);
            Node sequence;
            if (used == 0 || !parseWhole(sig.substr(0, used), sequence)) {
                return "it does not start with a DER SEQUENCE of two INTEGERs";
            }
            std::string why = confirmSigns(m[3].str(), sequence);
            if (!why.empty()) {
                return why;
            }
            why = anythingVerifies(c);
            return why.empty() ? "" : "yet " + why;
        });
    // The sibling of the row above for padded INTEGERs and BER lengths. The value must read
    // leniently and differ from its DER form, so no value fits both rows.
    add("negative or zero, not in DER", "certcheck sigverify",
        "hint: " + kWhat +
            R"re( \((\d+) bytes\) is a SEQUENCE of two INTEGERs not in DER, and its (.*): r and s of an SM2 or ECDSA signature are above zero and below the order of the curve, so it verifies under no key\.)re",
        kCause, [](Context& c, const std::smatch& m) -> std::string {
            const std::string sig = sigOf(c);
            if (number(m, 2) != sig.size()) {
                return "the size named is not the value's";
            }
            const std::string der = signatureInDer(sig);
            Node sequence;
            if (der.empty() || !parseWhole(sig, sequence)) {
                return "it is not a SEQUENCE of two INTEGERs alone";
            }
            if (der == sig) {
                return "it is DER";
            }
            std::string why = confirmSigns(m[3].str(), sequence);
            if (!why.empty()) {
                return why;
            }
            why = anythingVerifies(c);
            return why.empty() ? "" : "yet " + why;
        });
    // Checks the text twice: the library's decoder must give a DER signature of the size named,
    // and the printed command, run by a shell in the run's directory, must write exactly those
    // bytes.
    add("text of a DER signature", "sigverify",
        R"re(hint: the signature file \((\d+) bytes\) holds (base64|hex) text of a DER SEQUENCE of two INTEGERs \((\d+) bytes\), not the DER itself: decode it with (.*), and run with --signature=(\S+)\.)re",
        kCause, [](Context& c, const std::smatch& m) -> std::string {
            const std::string& text = c.sig->sig;
            if (number(m, 1) != text.size()) {
                return "the size named is not the file's";
            }
            // The library's own decoders, the line feeds taken out.
            std::string digits;
            for (char ch : text) {
                if (ch != '\n') {
                    digits += ch;
                }
            }
            std::string decoded;
            if (m[2].str() == "base64") {
                std::vector<unsigned char> out(digits.size());
                int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(digits.data()),
                                        static_cast<int>(digits.size()));
                // EVP_DecodeBlock counts the padding as decoded zeros. For "QQ==" it returns 3,
                // the two padding characters are taken off and one octet remains. The comparison
                // before the subtraction keeps the size from wrapping.
                size_t pad = digits.size() - std::min(digits.size(), digits.find_last_not_of('=') + 1);
                if (n >= 0 && static_cast<size_t>(n) >= pad) {
                    decoded.assign(reinterpret_cast<char*>(out.data()), static_cast<size_t>(n) - pad);
                }
            } else {
                long n = 0;
                unsigned char* out = OPENSSL_hexstr2buf(digits.c_str(), &n);
                if (out != nullptr) {
                    decoded.assign(reinterpret_cast<char*>(out), static_cast<size_t>(n));
                }
                OPENSSL_free(out);
            }
            ERR_clear_error();
            if (decoded.empty() || strictSignatureSize(decoded) != decoded.size()) {
                return "decoded, it is not a DER SEQUENCE of two INTEGERs alone";
            }
            if (number(m, 3) != decoded.size()) {
                return "decoded, it takes " + std::to_string(decoded.size()) + " bytes";
            }
            // The command as printed writes the file the run is told to take.
            static const std::regex command(R"re((base64 -d|tr a-f A-F) < (\S+)( \| basenc --base16 -d)? > (\S+))re");
            std::smatch words;
            const std::string printed = m[4].str();
            const bool hex = m[2].str() == "hex";
            // The pattern limits what is passed to the shell to these two commands. The input must
            // be the signature file and the output the file named after --signature. They must
            // differ, as the shell would empty the file before it is read.
            if (!std::regex_match(printed, words, command) || (words[1].str() == "tr a-f A-F") != hex ||
                words[3].matched != hex || words[2].str() != TEST_SIGVERIFY_SIGNATURE_PATH ||
                words[4].str() != m[5].str() || words[4].str() == words[2].str()) {
                return "the command does not read the signature file into the file named after it";
            }
            RunOptions shell;
            shell.hostTool = true;
            shell.args = {"-c", printed};
            RunResult ran = harness::runPath("/bin/sh", c.runDir, shell);
            if (ran.status != 0) {
                return "the command ends with status " + std::to_string(ran.status) + ": " + ran.err;
            }
            return harness::readFile(c.runDir + "/" + words[4].str()) == decoded
                       ? ""
                       : "the command does not write the DER the text stands for";
        });
    add("library failed", "certcheck sigverify",
        R"re(hint: the library failed while checking the signature again with the SM2 identifiers, so no cause is named: it may have run short of memory\.)re",
        kCause, [](Context&, const std::smatch&) -> std::string {
            return "nothing failed: the campaign makes no allocation fail";
        });
    // Refuted when a listed identifier or the default verifies over any version of the bytes. One
    // that verifies but is not listed is no contradiction, as the line allows for it.
    add("certificate changed", "certcheck",
        R"re(hint: none of the SM2 identifiers tried \((.*)\) makes the signature verify: the certificate was changed after it was signed, or the issuer key is not the one it was signed with, unless it was signed with an SM2 identifier not tried: run with --id=ID to check with one\.)re",
        kCause, [](Context& c, const std::smatch& m) -> std::string {
            const std::set<std::string> tried = triedIds(m[1].str());
            return c.cert->anyVersionVerifies(&tried);
        });
    // "both" and the words about the DER encoding belong together: either both occur or neither,
    // which the comparison of groups 2 and 5 checks. Where the DER encoding is listed as tried, it
    // must fail with the default and every listed identifier.
    add("certificate changed, checked part not DER", "certcheck",
        R"re(hint: none of the SM2 identifiers tried \((.*)\) makes the signature verify: the certificate was changed after it was signed, the issuer key is not the one it was signed with, or it was signed over bytes other than (both )?the to-be-signed part this check verifies \((\d+) bytes, as the library re-encodes it, which breaks DER at byte (\d+)\)( and that part's DER encoding \((\d+) bytes\))?, unless it was signed with an SM2 identifier not tried: run with --id=ID to check with one\.)re",
        kCause | kNotDer, [](Context& c, const std::smatch& m) -> std::string {
            CertOracle& o = *c.cert;
            if (number(m, 3) != o.reEnc.size()) {
                return "the library's re-encoding takes " + std::to_string(o.reEnc.size()) + " bytes";
            }
            const std::string der = checkedInDer(o);
            if (der.empty() || der == o.reEnc || firstDifference(o.reEnc, der) > number(m, 4)) {
                return "the part checked is DER up to the byte named, as the test writes it";
            }
            if (m[2].matched != m[5].matched || (m[5].matched && number(m, 6) != der.size())) {
                return "its DER encoding, as the test writes it, takes " + std::to_string(der.size()) + " bytes";
            }
            const std::set<std::string> tried = triedIds(m[1].str());
            for (const char* id : kOracleIds) {
                if (m[5].matched && (id == nullptr || tried.count(id) != 0) &&
                    o.verify("checked in der", der, id) == 1) {
                    return "it verifies over the DER encoding of the part checked with " + idName(id);
                }
            }
            return o.anyVersionVerifies(&tried);
        });
    // The identifier's words are one group, as the inner one does not capture, so size, byte and
    // description follow as 3, 4 and 5. The break must stand where the line puts it, and the
    // signature must hold over the DER form only.
    add("signed over DER", "certcheck",
        R"re(hint: the signature verifies over the DER encoding of the certificate's to-be-signed part \((\d+) bytes\) with (the library's default identifier|the (?:empty )?SM2 identifier ".*"), not over the bytes this check verifies \((\d+) bytes, as the library re-encodes that part, which at byte (\d+) holds (.*)\): re-issue the certificate in DER\.)re",
        kNotDer, [](Context& c, const std::smatch& m) -> std::string {
            CertOracle& o = *c.cert;
            if (c.verified) {
                return "the check verified";
            }
            if (number(m, 3) != o.reEnc.size()) {
                return "the library's re-encoding takes " + std::to_string(o.reEnc.size()) + " bytes";
            }
            const std::string der = checkedInDer(o);
            if (number(m, 1) != der.size()) {
                return "its DER encoding, as the test writes it, takes " + std::to_string(der.size()) + " bytes";
            }
            std::string why = confirmDerBreak(o.reEnc, number(m, 4), m[5].str());
            if (!why.empty()) {
                return why;
            }
            const NamedId id = namedId(m[2].str());
            return id.ok ? confirmOverDer(o, id.get()) : "the identifier is named inconsistently";
        });
    add("data or key differ", "sigverify",
        R"re(hint: none of the SM2 identifiers tried \((.*)\) makes the signature verify: the data differs from what was signed, the signature file was not made over it, or the key is not the signer's, unless it was signed with an SM2 identifier not tried: run with --id=ID to check with one\.)re",
        kCause, [](Context& c, const std::smatch& m) -> std::string {
            const std::set<std::string> tried = triedIds(m[1].str());
            return c.sig->anyVerifies(&tried);
        });
    add("data read again", "sigverify",
        R"re(hint: the data file could not be read again in full, so no identifier is named: it may have changed during the check\.)re",
        kCause, [](Context&, const std::smatch&) -> std::string { return "the data file did not change"; });
    // Both halves are checked: the description of the bytes by confirmNotDer and the library's
    // acceptance by X509_verify itself. Group 6 is unmatched for the default identifier, which
    // becomes null.
    add("signed as it stands", "certcheck",
        R"re(hint: the certificate is signed over its to-be-signed part as it stands in the file \((\d+) bytes\), which is not in DER: it first differs from its DER encoding \((\d+) bytes, the bytes this check verifies, as RFC 5280 asks\) at byte (\d+) of that part; the library's own certificate check \(X509_verify\) accepts it with (its default identifier|the (empty )?SM2 identifier "(.*)"): re-issue the certificate in DER\.)re",
        kLibraryAccepts | kNotDer, [](Context& c, const std::smatch& m) -> std::string {
            std::string why = confirmNotDer(*c.cert, number(m, 1), number(m, 2), number(m, 3));
            if (!why.empty()) {
                return why;
            }
            std::string id = m[6].str();
            int v = c.cert->library(m[6].matched ? id.c_str() : nullptr);
            return v == 1 ? "" : "X509_verify does not accept it with the identifier named";
        });
    // Differs from the row above in that X509_verify must refuse the certificate while the
    // signature holds over the bytes as they stand. The reasons after the colon are optional and
    // are checked one by one when given.
    add("signed as it stands, library rejects", "certcheck",
        R"re(hint: the certificate is signed over its to-be-signed part as it stands in the file \((\d+) bytes\), which is not in DER: it first differs from its DER encoding \((\d+) bytes, the bytes this check verifies, as RFC 5280 asks\) at byte (\d+) of that part; the signature verifies over the bytes as they stand with (its default identifier|the (empty )?SM2 identifier "(.*)"), and the library's own certificate check \(X509_verify\) with it rejects the certificate too(?:: (.*))?\.)re",
        kNotDer, [](Context& c, const std::smatch& m) -> std::string {
            CertOracle& o = *c.cert;
            std::string why = confirmNotDer(o, number(m, 1), number(m, 2), number(m, 3));
            if (!why.empty()) {
                return why;
            }
            const std::string named = m[6].str();
            const char* id = m[6].matched ? named.c_str() : nullptr;
            if (m[6].matched && m[5].matched != named.empty()) {
                return "the identifier is named inconsistently";
            }
            if (o.verify("read", o.asRead, id) != 1) {
                return "over the part as it stands the signature does not verify with " + idName(id);
            }
            if (o.library(id) == 1) {
                return "X509_verify accepts it with " + idName(id);
            }
            return m[7].matched ? confirmRejectedParts(c, m[7].str(), id) : "";
        });
    // Names that differ do not suffice: if the key given verifies the signature, the file does
    // come from the signer and the wording with "though its key verifies" is the right one.
    add("issuer name", "certcheck",
        R"re(hint: the issuer certificate's subject "(.*)" is not the certificate's issuer "(.*)": give the certificate of the CA it names as its issuer\.)re",
        kCause, [](Context& c, const std::smatch&) -> std::string {
            CertOracle& o = *c.cert;
            if (o.issuerCert == nullptr || o.cert == nullptr) {
                return "no issuer certificate was read";
            }
            if (X509_NAME_cmp(X509_get_subject_name(o.issuerCert.get()), X509_get_issuer_name(o.cert.get())) == 0) {
                return "the names are the same";
            }
            std::string verifies = o.anyVersionVerifies();
            return verifies.empty() ? "" : "its key is the signer's: " + verifies;
        });
    // The library's own reading of the two identifiers decides whether they differ. As with the
    // names, a key that verifies the signature refutes the advice to fetch another certificate.
    add("key identifiers", "certcheck",
        R"re(hint: the issuer certificate's subject key identifier ([0-9A-F:]+) is not the certificate's authority key identifier ([0-9A-F:]+): it holds another key of the CA "(.*)"; give its certificate whose subject key identifier is ([0-9A-F:]+)\.)re",
        kCause, [](Context& c, const std::smatch&) -> std::string {
            CertOracle& o = *c.cert;
            if (o.issuerCert == nullptr || o.cert == nullptr) {
                return "no issuer certificate was read";
            }
            const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(o.issuerCert.get());
            const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(o.cert.get());
            if (ski == nullptr || aki == nullptr || ASN1_OCTET_STRING_cmp(ski, aki) == 0) {
                return "the key identifiers do not differ";
            }
            std::string verifies = o.anyVersionVerifies();
            return verifies.empty() ? "" : "its key is the signer's: " + verifies;
        });
    // Both names are compared with the library's printing of them, then the identifier and the
    // bytes named are tried. A wrong name in the text is a refutation even when the key does
    // verify.
    add("issuer name, its key verifies", "certcheck",
        R"re(hint: the issuer certificate's subject "(.*)" is not the certificate's issuer "(.*)", though its key verifies the signature( over the to-be-signed part as it stands in the file| over the DER encoding of its to-be-signed part)? with (.*)\.)re",
        kCause, [](Context& c, const std::smatch& m) -> std::string {
            CertOracle& o = *c.cert;
            if (o.issuerCert == nullptr || o.cert == nullptr) {
                return "no issuer certificate was read";
            }
            const X509_NAME* subject = X509_get_subject_name(o.issuerCert.get());
            const X509_NAME* issuer = X509_get_issuer_name(o.cert.get());
            if (X509_NAME_cmp(subject, issuer) == 0) {
                return "the names are the same";
            }
            if (m[1].str() != nameText(subject) || m[2].str() != nameText(issuer)) {
                return "the names are \"" + nameText(subject) + "\" and \"" + nameText(issuer) + "\"";
            }
            return confirmKeyVerifies(o, m[3].str(), m[4].str());
        });
    add("key identifiers, its key verifies", "certcheck",
        R"re(hint: the issuer certificate's subject key identifier ([0-9A-F:]+) is not the certificate's authority key identifier ([0-9A-F:]+), though its key verifies the signature( over the to-be-signed part as it stands in the file| over the DER encoding of its to-be-signed part)? with (.*)\.)re",
        kCause, [](Context& c, const std::smatch& m) -> std::string {
            CertOracle& o = *c.cert;
            if (o.issuerCert == nullptr || o.cert == nullptr) {
                return "no issuer certificate was read";
            }
            const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(o.issuerCert.get());
            const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(o.cert.get());
            if (ski == nullptr || aki == nullptr || ASN1_OCTET_STRING_cmp(ski, aki) == 0) {
                return "the key identifiers do not differ";
            }
            if (m[1].str() != keyIdText(ski) || m[2].str() != keyIdText(aki)) {
                return "the key identifiers are " + keyIdText(ski) + " and " + keyIdText(aki);
            }
            return confirmKeyVerifies(o, m[3].str(), m[4].str());
        });
    // Concerns the run's own identifier, as X509_verify with another one might answer differently.
    // The reasons are optional; those given must each hold.
    add("library rejects", "certcheck",
        R"re(note: the library's own certificate check \(X509_verify, as openssl verify makes it\) rejects this certificate, which this check verifies(?:: (.*))?\.)re",
        kLibraryRejects, [](Context& c, const std::smatch& m) -> std::string {
            if (!c.verified) {
                return "the check did not verify";
            }
            if (c.cert->library(c.twin->id) == 1) {
                return "X509_verify accepts it with " + idName(c.twin->id);
            }
            return m[1].matched ? confirmRejectedParts(c, m[1].str(), c.twin->id) : "";
        });
    add("checked part not DER", "certcheck",
        R"re(note: the to-be-signed part this check verifies \((\d+) bytes, as the library re-encodes it\) is not in DER: at byte (\d+) it holds (.*)\.)re",
        kNotDer, [](Context& c, const std::smatch& m) -> std::string {
            CertOracle& o = *c.cert;
            if (!c.verified) {
                return "the check did not verify";
            }
            if (number(m, 1) != o.reEnc.size()) {
                return "the library's re-encoding takes " + std::to_string(o.reEnc.size()) + " bytes";
            }
            return confirmDerBreak(o.reEnc, number(m, 2), m[3].str());
        });
    // The type in the text must be what keyTypeText makes of the key, curve or size included. The
    // signature is then verified without an identifier, which shows that the key's own scheme is
    // what succeeded.
    add("not an SM2 verification", "certcheck",
        R"re(note: the issuer key is (.*), not an SM2 key: the check that verified was not an SM2 verification\.)re",
        kNotSm2, [](Context& c, const std::smatch& m) -> std::string {
            CertOracle& o = *c.cert;
            if (!c.verified) {
                return "the check did not verify";
            }
            if (isSm2(o.key.get())) {
                return "the key is an SM2 key";
            }
            if (m[1].str() != keyTypeText(o.key.get())) {
                return "the key is \"" + keyTypeText(o.key.get()) + "\"";
            }
            // The key's own scheme over SM3, no identifier: what verified.
            return digestVerify(o.key.get(), o.reEnc, o.sig, nullptr) == 1 ? ""
                                                                           : "the key's own scheme does not verify it";
        });
    // The library's chain check must refuse with the run's identifier, and each cause listed must
    // also be visible in the test's own reading of the issuer's certificate. An error alone would
    // not show that the cause named is right.
    add("chain refuses", "certcheck",
        R"re(note: the library's chain check \(openssl verify, the issuer certificate trusted\) refuses the issuer certificate as the certificate's CA: (.*)\.)re",
        kChain, [](Context& c, const std::smatch& m) -> std::string {
            CertOracle& o = *c.cert;
            if (!c.verified) {
                return "the check did not verify";
            }
            if (!o.fromCert || o.issuerCert == nullptr) {
                return "the run had no issuer certificate";
            }
            if (o.chain(c.twin->id) == X509_V_OK) {
                return "the chain check takes it with " + idName(c.twin->id);
            }
            CertReading r = readCertificate(firstPemDer(o.issuerPem));
            if (!r.read) {
                return "the test's reader finds no certificate in the issuer's file";
            }
            const std::string parts = m[1].str();
            for (size_t start = 0; start <= parts.size();) {
                size_t end = parts.find("; ", start);
                std::string why =
                    confirmChainPart(r, parts.substr(start, end == std::string::npos ? end : end - start));
                if (!why.empty() || end == std::string::npos) {
                    return why;
                }
                start = end + 2;
            }
            return "";
        });
    // Compares the first certificates of both files byte by byte. The same name and key in another
    // certificate is not the same certificate and has the row below.
    add("the issuer certificate itself", "certcheck",
        R"re(note: the certificate checked is the issuer certificate itself \(the first certificate of both files\): this check verified its own signature, not that of a certificate it issued\.)re",
        kChain, [](Context& c, const std::smatch&) -> std::string {
            CertOracle& o = *c.cert;
            if (!c.verified) {
                return "the check did not verify";
            }
            if (!o.fromCert) {
                return "the run had no issuer certificate";
            }
            const std::string checked = firstPemDer(o.pem);
            return !checked.empty() && checked == firstPemDer(o.issuerPem)
                       ? ""
                       : "the first certificates of the two files differ";
        });
    add("self-issued, not the issuer certificate", "certcheck",
        R"re(note: the certificate checked is self-issued \(its issuer is its own subject, "(.*)"\) and is not the issuer certificate: the library's chain check \(openssl verify, the issuer certificate trusted\) refuses it as a self-signed certificate that is not itself trusted\.)re",
        kChain, [](Context& c, const std::smatch& m) -> std::string {
            CertOracle& o = *c.cert;
            if (!c.verified) {
                return "the check did not verify";
            }
            if (!o.fromCert) {
                return "the run had no issuer certificate";
            }
            const std::string checked = firstPemDer(o.pem);
            if (checked.empty() || checked == firstPemDer(o.issuerPem)) {
                return "the first certificates of the two files are the same";
            }
            fixtures::Cert leaf = certFromPemText(o.pem);
            if (leaf == nullptr ||
                X509_NAME_cmp(X509_get_subject_name(leaf.get()), X509_get_issuer_name(leaf.get())) != 0) {
                return "its subject and issuer names differ";
            }
            if (nameText(X509_get_subject_name(leaf.get())) != m[1].str()) {
                return "its subject is " + nameText(X509_get_subject_name(leaf.get()));
            }
            // The library's error for a self-signed leaf that is not trusted is number 18. Another
            // error would mean the chain check refuses it for a cause the line does not give.
            const int error = o.chain(c.twin->id);
            return error == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT
                       ? ""
                       : "the chain check answers " + std::to_string(error) + ", not 18";
        });
    add("key does not load", "certcheck",
        R"re(hint: the issuer certificate file (.*) holds a certificate whose public key the library does not load: (.*)\.)re",
        kCause, [](Context& c, const std::smatch& m) -> std::string {
            return confirmKeyNotLoaded(c.cert->issuerPem, m[2].str());
        });
    // Here the OID is taken from the library's own object, which reads the algorithm even when the
    // key does not load. It must have no entry in the library's table and be the one printed.
    add("unknown key algorithm", "certcheck",
        R"re(hint: the issuer certificate file (.*) holds a certificate whose public key is of an algorithm unknown to the library \((.*)\)\.)re",
        kCause, [](Context& c, const std::smatch& m) -> std::string {
            fixtures::Cert issuer = certFromPemText(c.cert->issuerPem);
            if (issuer == nullptr) {
                return "the file holds no certificate the library reads";
            }
            fixtures::Pkey key(X509_get_pubkey(issuer.get()));
            ERR_clear_error();
            ASN1_OBJECT* alg = nullptr;
            X509_PUBKEY_get0_param(&alg, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(issuer.get()));
            char oid[128] = "";
            OBJ_obj2txt(oid, sizeof oid, alg, 1);
            if (key != nullptr) {
                return "the library loads its key";
            }
            return OBJ_obj2nid(alg) == NID_undef && m[2].str() == oid ? "" : "its algorithm is known, or another";
        });
    add("block does not parse", "certcheck sigverify",
        R"re(hint: (the certificate file|the issuer key file|the issuer certificate file|the key file) (.*) holds a PEM "(.*)" block that does not parse as (a certificate|a public key)\.)re",
        kCause, [](Context& c, const std::smatch& m) -> std::string {
            const std::string what = m[1].str();
            const std::string text = fileText(c, what);
            // The claim falls if the library does read the text as the kind named. For sigverify
            // the key parsed earlier from the same text is asked, so nothing is parsed again.
            bool reads = false;
            if (m[4].str() == "a certificate") {
                reads = certFromPemText(text) != nullptr;
            } else if (c.cert != nullptr) {
                reads = pubkeyFromPem(text) != nullptr;
            } else {
                reads = c.sig->key != nullptr;
            }
            return reads ? "the library reads it" : "";
        });
    add("not PEM", "certcheck sigverify",
        R"re(hint: (the certificate file|the issuer key file|the issuer certificate file|the key file) (.*) is not PEM: no line of it starts with "-----BEGIN "\.)re",
        kCause, [](Context& c, const std::smatch& m) -> std::string {
            // The line feed put in front lets a marker on the first line be found like any other.
            // It also makes the position found equal to the marker's offset in the file itself.
            const std::string text = "\n" + fileText(c, m[1].str());
            size_t at = text.find("\n-----BEGIN ");
            return at == std::string::npos ? ""
                                           : "a line of it starts with \"-----BEGIN \" at byte " + std::to_string(at);
        });
    add("read again", "certcheck sigverify",
        R"re(hint: (the certificate file|the issuer key file|the issuer certificate file|the key file) (.*) parses when its bytes are read again for these hints, but did not for the check: memory may have run short\.)re",
        kCause, [](Context&, const std::smatch&) -> std::string {
            return "the file was written once, before the run, and no allocation failed";
        });
    return claims;
}

const std::vector<Claim>& claims()
{
    // Built on first use and kept, since compiling the patterns for every line of every run would
    // be costly. The rows do not move afterwards, so judge may hold pointers to them.
    static const std::vector<Claim> table = makeClaims();
    return table;
}

// --- What today's tree is known to get wrong. -------------------------------

// A refutation the campaign finds on today's tree, by mutation class and
// claim ("silent: ..." for a disagreement nothing says). With
// SM2TOOLS_ORACLE_KNOWN=allow these are reported and do not fail; the rows
// go as the hints are fixed.
struct Known {
    const char* program;
    const char* mutationClass;
    const char* claim;
    const char* why;  // what today's tree does
};
// None today: each refutation it listed is mended. An entry is added where a
// refutation is known and not yet mended, and taken out with its mending.
const std::vector<Known> kKnownToday = {};

// The rows of kKnownToday this run met: one not met may be fixed (or rare).
std::set<const Known*>& knownMet()
{
    static std::set<const Known*> met;
    return met;
}

// All three names must match exactly. A hit is also recorded in knownMet, whether or not known
// refutations are allowed, so that the summary can name the rows not met.
bool knownToday(const std::string& program, const std::string& mutationClass, const std::string& claim)
{
    for (const Known& k : kKnownToday) {
        if (program == k.program && mutationClass == k.mutationClass && claim == k.claim) {
            knownMet().insert(&k);
            return true;
        }
    }
    return false;
}

// How many lines each claim row confirmed: a row that never does is not tried.
std::map<std::string, uint64_t>& confirmedByRow()
{
    // Kept for the whole process, like the refuted claims below, and so not reset between
    // campaigns that run in one program.
    static std::map<std::string, uint64_t> counts;
    return counts;
}

// Each refuted claim by class, counted, with the first input that shows it.
struct Refuted {
    // Counts runs, not inputs: one input can add more than one where it is run through several
    // builds. The example is the first seen and names the index to replay.
    uint64_t count = 0;
    std::string example;
};
std::map<std::string, Refuted>& refutedClaims()
{
    static std::map<std::string, Refuted> all;
    return all;
}

// --- Running one input. ------------------------------------------------------

struct Finding {
    // Besides a row's name this holds fixed words for findings no line stands behind. knownToday
    // and the summary go by this text, so changing one means changing the entries that name it.
    std::string claim;  // the row, or "silent: ..." / "verdict" / "twins" / "unrecognized"
    std::string line;
    std::string why;
};

// One per mutation class. inputs counts indices, while runs counts program starts, two for each
// pair of builds.
struct Tally {
    uint64_t inputs = 0;
    uint64_t runs = 0;
    std::map<std::string, uint64_t> verdicts;
    uint64_t hints = 0;  // confirmed
    uint64_t notes = 0;
    uint64_t failures = 0;
    uint64_t known = 0;
};

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        out.push_back(line);
    }
    return out;
}

bool endsWith(const std::string& s, const std::string& t)
{
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// A line as the report shows it: carriage return and line feed written out.
std::string escaped(const std::string& text)
{
    std::string out;
    for (char ch : text) {
        out += ch == '\r' ? "\\r" : ch == '\n' ? "\\n" : std::string(1, ch);
    }
    return out;
}

// The explain run against its plain twin and the oracle: the findings.
std::vector<Finding> judge(Context& c, const char* program, const RunResult& plain, const RunResult& explained,
                           const std::string& expectedEnd, int expectedStatus, Tally& tally)
{
    // Collects every disagreement instead of stopping at the first, save where the rest would mean
    // nothing: after a crash, or when the explain build's standard error does not begin with the
    // plain build's.
    std::vector<Finding> findings;
    if (plain.signaled || explained.signaled) {
        findings.push_back({"crash", "", "a run ended by a signal"});
        return findings;
    }
    // The plain build is held against the oracle and the explain build against the plain one, so a
    // wrong verdict in either shows up in one of the two findings.
    if (!endsWith(plain.out, expectedEnd) || plain.status != expectedStatus) {
        // The search starts before the final line feed to find the beginning of the last line.
        // Without an earlier one the result wraps to 0 and the whole output is shown.
        std::string last = plain.out.substr(plain.out.rfind('\n', plain.out.size() - 2) + 1);
        findings.push_back(
            {"verdict", escaped(last),
             "the oracle expects \"" + escaped(expectedEnd) + "\", status " + std::to_string(expectedStatus)});
    }
    if (explained.out != plain.out || explained.status != plain.status) {
        findings.push_back({"twins", "", "standard output or status differs between explain and plain"});
    }
    // The library's error lines begin with a thread identifier that differs from process to
    // process, so it is removed before the two texts are compared.
    const std::string before = fixtures::withoutThreadIds(plain.err);
    const std::string err = fixtures::withoutThreadIds(explained.err);
    if (err.compare(0, before.size(), before) != 0) {
        findings.push_back({"twins", "", "standard error before the hints differs"});
        return findings;
    }
    unsigned said = 0;
    size_t hintLines = 0;
    // Everything the explain build writes beyond the plain build's text must be hints or notes,
    // each on a line of its own.
    for (const std::string& line : linesOf(err.substr(before.size()))) {
        const bool hint = line.rfind("hint: ", 0) == 0;
        const bool note = line.rfind("note: ", 0) == 0;
        if (!hint && !note) {
            findings.push_back({"unrecognized", line, "neither a hint nor a note"});
            continue;
        }
        hintLines += hint ? 1 : 0;
        const Claim* row = nullptr;
        std::smatch m;
        for (const Claim& claim : claims()) {
            if (std::strstr(claim.programs, program) != nullptr && std::regex_match(line, m, claim.pattern)) {
                row = &claim;
                break;
            }
        }
        if (row == nullptr) {
            findings.push_back({"unrecognized", line, "no row of the claim table matches it"});
            continue;
        }
        // Recorded before the line is confirmed. A refuted line has still spoken about the matter,
        // so it is reported as refuted and not as silence as well.
        said |= row->kind;
        std::string why = row->confirm(c, m);
        if (!why.empty()) {
            findings.push_back({row->name, line, why});
            continue;
        }
        ++confirmedByRow()[row->name];
        if (hint) {
            ++tally.hints;
        } else {
            ++tally.notes;
        }
    }
    // A check that did not verify is explained; one that verified is not.
    if (expectedEnd.find("ret = 0") != std::string::npos && hintLines == 0) {
        findings.push_back({"silent: not verified", "", "no hint after a check that did not verify"});
    }
    if (c.cert != nullptr && c.cert->parses && c.cert->key != nullptr) {
        CertOracle& o = *c.cert;
        const int library = o.library(c.twin->id);
        // These checks look for what no line said. The verdict and X509_verify are compared with
        // the run's identifier, so a disagreement with some other identifier is not demanded.
        if (c.verified && library != 1 && (said & kLibraryRejects) == 0) {
            findings.push_back({"silent: library rejects", "",
                                "X509_verify rejects it with " + idName(c.twin->id) + ", no note says so"});
        }
        if (!c.verified && library == 1 && (said & kLibraryAccepts) == 0) {
            findings.push_back({"silent: library accepts", "",
                                "X509_verify accepts it with " + idName(c.twin->id) + ", no hint says so"});
        }
        // With the issuer's certificate at hand: what the chain check refuses.
        if (c.verified && o.fromCert && (said & kChain) == 0) {
            int error = o.chain(c.twin->id);
            // Refusals of a chain as such; a signature it does not take is said above.
            if (error == X509_V_ERR_INVALID_CA || error == X509_V_ERR_KEYUSAGE_NO_CERTSIGN ||
                error == X509_V_ERR_INVALID_PURPOSE || error == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT) {
                findings.push_back({"silent: chain refuses", "",
                                    std::string("the chain check answers ") + std::to_string(error) + " (" +
                                        X509_verify_cert_error_string(error) + "), no note says so"});
            } else if (o.selfIssued()) {
                findings.push_back({"silent: self-issued", "",
                                    "the certificate checked is the issuer's own (self-issued), no note says so"});
            }
        }
        if (c.verified && !isSm2(o.key.get()) && (said & kNotSm2) == 0) {
            findings.push_back({"silent: not SM2", "", "the key that verified is not an SM2 key, no note says so"});
        }
        // strict is empty where the test's reader found no to-be-signed part, and then there is
        // nothing to compare with.
        if (c.verified && o.reEnc != o.strict && !o.strict.empty() && (said & kNotDer) == 0) {
            findings.push_back({"silent: not DER", "",
                                "the bytes verified differ from strict DER at byte " +
                                    std::to_string(firstDifference(o.reEnc, o.strict)) + ", no note says so"});
        }
    }
    return findings;
}

struct Report {
    std::string what;
    // Holds known refutations as well, marked "(known)", so they can be printed in a replay;
    // whether the input fails is told by failed alone.
    std::vector<std::string> failures;  // printed
    uint64_t known = 0;
    bool failed = false;
};

void show(const char* title, const RunResult& r)
{
    std::cout << "--- " << title << ": status " << r.status << "\n--- stdout\n"
              << r.out << "--- stderr\n"
              << r.err << "\n";
}

void record(const char* program, uint64_t index, const std::string& mutationClass, const std::string& build,
            const std::vector<Finding>& findings, Report& report, Tally& tally, bool allowKnown)
{
    for (const Finding& f : findings) {
        // A listed refutation counts as known only when the environment allows it. Otherwise it
        // fails like any other, but the summary still marks it as listed.
        bool known = knownToday(program, mutationClass, f.claim);
        std::string text = build + ": [" + f.claim + "] " + (f.line.empty() ? "" : "\"" + f.line + "\": ") + f.why;
        Refuted& r = refutedClaims()[mutationClass + " | " + f.claim + (known ? " (listed)" : "")];
        if (r.count++ == 0) {
            r.example = "index " + std::to_string(index) + ", " + text;
        }
        if (known && allowKnown) {
            ++tally.known;
            ++report.known;
            report.failures.push_back("(known) " + text);
        } else {
            ++tally.failures;
            report.failed = true;
            report.failures.push_back(text);
        }
    }
}

// The first few failing inputs stay on disk for a replay of the bytes (the
// keys and signatures are fresh in every run); the others are named by index.
void keepInput(const Scratch& scratch, const Report& report, bool replay)
{
    // The variable is set while the input's Scratch still exists, so this has to be called before
    // the caller returns. campaign takes it away again after each input unless it was set from
    // outside. At most five failing inputs are kept in a process; a replay is kept in any case.
    static int kept = 0;
    if (replay || (report.failed && kept < 5)) {
        ++kept;
        std::cout << "input kept: " << scratch.root() << "\n";
        setenv("SM2TOOLS_KEEP_SCRATCH", "1", 1);
    }
}

// --- certcheck's inputs. ----------------------------------------------------

#ifdef TEST_CERTCHECK_BUILT

// The certificate as parts the mutations change: the outer SEQUENCE's
// children (to-be-signed part, algorithm, BIT STRING) and its own form.
struct CertModel {
    // The accessors return references into this tree and rely on its three parts being there,
    // which holds for a certificate the library made. Assigning outer anew makes earlier
    // references invalid.
    Node outer;
    Node& tbs()
    {
        return outer.kids[0];
    }
    Node& sigAlg()
    {
        return outer.kids[1];
    }
    Node& bits()
    {
        return outer.kids[2];
    }
    // The to-be-signed part's fields by position: version first (v3).
    Node& field(size_t i)
    {
        // 0 is the version, 1 the serial number, 2 the inner algorithm, 3 the issuer, 4 the
        // validity, 5 the subject and 6 the key. This holds only with the version written out, as
        // in the certificates made here.
        return tbs().kids[i];
    }
    Node* extensions()
    {
        for (Node& k : tbs().kids) {
            if (k.tag == 0xA3 && !k.kids.empty()) {
                // The [3] wrapper holds one SEQUENCE, and that is returned, so its children are
                // the extensions themselves.
                return &k.kids[0];
            }
        }
        return nullptr;
    }
};

// The AlgorithmIdentifiers a mutation writes in.
struct AlgorithmChoice {
    const char* name;
    const char* oid;
    bool nullParameters;
};
// The order matters: the class "algorithm" draws from the first four, which leaves SM2-with-SM3
// out, and the P-256 issuer takes rows 0 and 4 by index.
const AlgorithmChoice kAlgorithms[] = {
    {"ecdsa-with-SHA256", "1.2.840.10045.4.3.2", false},
    {"sha256WithRSAEncryption", "1.2.840.113549.1.1.11", true},
    {"SM3 alone", "1.2.156.10197.1.401", false},
    {"an unknown OID", "1.3.6.1.4.1.55555.1.2", false},
    {"SM2-with-SM3", kSm2WithSm3Oid, false},
};

Node algorithmNode(const AlgorithmChoice& a)
{
    // The parameters are either a NULL, as RSA algorithms carry, or absent. The length is given to
    // the string because the NULL's second octet is zero.
    std::string body = oidTlv(a.oid) + (a.nullParameters ? std::string("\x05\x00", 2) : "");
    return parsed(fixtures::derTlv(0x30, body));
}

// The curve OIDs an issuer key's SubjectPublicKeyInfo is given.
const char* const kCurves[][2] = {
    {"P-256", "1.2.840.10045.3.1.7"},
    {"secp256k1", "1.3.132.0.10"},
    {"an unknown curve", "1.3.6.1.4.1.55555.2"},
};

struct CertInput {
    std::string mutationClass;
    std::string what;
    std::string pem;        // the certificate file
    std::string keyPem;     // the issuer key file
    std::string issuerPem;  // the issuer's certificate
};

// A freshly made CA and certificate, one mutation of the class, signed
// again or not.
class CertMaker {
  public:
    CertMaker(Rng& rng) : rng_(rng)
    {
    }

    // Makes one input: keys and two certificates, the changes before signing, the new signature,
    // the changes after it, and the PEM files. The order decides what the signature covers. A
    // CertMaker serves for one call, as what_ and what_chain_ gather text and are not reset.
    CertInput make(const std::string& mutationClass)
    {
        CertInput in;
        in.mutationClass = mutationClass;
        const char* signedWith = rng_.below(2) == 0 ? "" : kGmId;
        fixtures::Pkey ca = mutationClass == "p256-issuer" ? fixtures::makeP256Key() : fixtures::makeSm2Key();
        fixtures::Pkey leaf = fixtures::makeSm2Key();
        const std::string caName = "C=CN,O=Oracle Test,CN=Test SM2 CA";
        // fixtures sign with SM2 only: a P-256 issuer's certificates are
        // signed by another key first, then by it below.
        fixtures::Pkey first = mutationClass == "p256-issuer" ? fixtures::makeSm2Key() : nullptr;
        // The key that signs both certificates at first. For a P-256 issuer it is a passing SM2
        // key, and resign later replaces its signature on the certificate checked.
        EVP_PKEY* firstSigner = first != nullptr ? first.get() : ca.get();
        // The issuer's certificate as a CA's, or (chain classes) one the
        // library's chain check refuses as an issuer.
        std::vector<fixtures::Extension> caExtensions = {{NID_basic_constraints, "critical,CA:TRUE"},
                                                         {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                                         {NID_subject_key_identifier, "hash"}};
        if (mutationClass == "issuer-not-ca") {
            static const char* const constraints[] = {"critical,CA:FALSE", "CA:FALSE"};
            caExtensions[0].value = constraints[rng_.below(2)];
            what_chain_ = std::string("; issuer certificate ") + caExtensions[0].value;
        } else if (mutationClass == "issuer-key-usage") {
            caExtensions[1].value = "critical,digitalSignature";
            what_chain_ = "; issuer certificate's key usage digitalSignature alone";
        }
        fixtures::Cert caCert =
            fixtures::makeChainCert(ca.get(), caName, firstSigner, caName, caExtensions, signedWith);
        fixtures::Cert made =
            fixtures::makeChainCert(leaf.get(), "C=CN,O=Oracle Test,CN=" TEST_CERTCHECK_CERT_NAME, firstSigner, caName,
                                    {{NID_basic_constraints, "CA:FALSE"},
                                     {NID_key_usage, "critical,digitalSignature"},
                                     {NID_subject_key_identifier, "hash"},
                                     {NID_authority_key_identifier, "keyid"},
                                     {NID_subject_alt_name, "DNS:" TEST_CERTCHECK_CERT_NAME}},
                                    signedWith, caCert.get());
        // From here on the certificate is a tree that can be changed freely. The library object is
        // no longer used, so it does not have to accept what the mutations make.
        model_.outer = parsed(fixtures::certDer(made.get()));
        Node caModel = parsed(fixtures::certDer(caCert.get()));
        if (mutationClass == "issuer-key-id") {
            // The issuer's certificate again, with the same name and key but
            // another subject key identifier than the one the certificate names.
            std::vector<fixtures::Extension> renewed = caExtensions;
            renewed[2].value = "01:02:03:04";
            // Made after the certificate to be checked, which already names the first key
            // identifier as its authority's. The name and key stay the same, so the signature can
            // still verify while the identifiers differ.
            caModel = parsed(fixtures::certDer(
                fixtures::makeChainCert(ca.get(), caName, firstSigner, caName, renewed, signedWith).get()));
            what_chain_ = "; issuer certificate of subject key identifier 01:02:03:04";
        }
        std::string keySpki = fixtures::publicKeyDer(ca.get());
        what_ = std::string("signed with \"") + signedWith + "\"" + what_chain_;
        // Borrowed from ca, which lives until make returns; resign uses it only within that time.
        signer_ = ca.get();
        if (mutationClass == "self-issued") {
            // The issuer's own certificate is the one checked.
            model_.outer = caModel;
            what_ += "; the issuer's own certificate checked";
        }
        // A class named "a+b" applies both.
        std::vector<std::string> parts;
        // "long-form+algorithm" gives long-form and algorithm. After the last part, from is set
        // past the end, which ends the loop; a name without a plus gives one part.
        for (size_t from = 0; from <= mutationClass.size();) {
            size_t plus = mutationClass.find('+', from);
            parts.push_back(mutationClass.substr(from, plus == std::string::npos ? plus : plus - from));
            from = plus == std::string::npos ? mutationClass.size() + 1 : plus + 1;
        }
        for (const std::string& part : parts) {
            mutateTbs(part, caModel, keySpki);
        }
        // A P-256 issuer's certificate is signed by it with ECDSA over SM3.
        resign(mutationClass == "p256-issuer");
        for (const std::string& part : parts) {
            mutateAfterSigning(part);
        }
        std::string der = write(model_.outer, false);
        if (mutationClass == "bit-flip") {
            // Any bit of the whole certificate may be hit, including lengths and the signature.
            // The oracle reads the outcome anew from the PEM, so no expectation has to be set
            // here.
            size_t at = rng_.below(der.size() * 8);
            der[at / 8] = static_cast<char>(der[at / 8] ^ (1 << (at % 8)));
            what_ += "; bit " + std::to_string(at) + " of the certificate flipped";
        }
        // A third of the class also gets two bytes inside the PEM block behind the certificate.
        // The lengths of the certificate do not cover them.
        if (mutationClass == "trailing-after" && rng_.below(3) == 0) {
            der += std::string("\x05\x00", 2);
            what_ += "; a NULL after the certificate";
        }
        in.pem = pemOf("CERTIFICATE", der);
        in.keyPem = pemOf("PUBLIC KEY", keySpki);
        in.issuerPem = pemOf("CERTIFICATE", write(caModel, false));
        if (mutationClass == "issuer-after-mib") {
            what_ += afterMebibyte(rng_, in.keyPem, "PUBLIC KEY", keySpki);
            what_ += " (key);" + afterMebibyte(rng_, in.issuerPem, "CERTIFICATE", write(caModel, false));
        }
        in.what = what_;
        return in;
    }

  private:
    // A node of the to-be-signed part (or of the whole certificate), not
    // the to-be-signed part's own SEQUENCE unless `tbsToo`.
    Node* someNode(bool constructedOnly, bool wholeCertificate)
    {
        // The root is collected too and is constructed, so there is always something to draw from
        // and below never gets 0.
        std::vector<Node*> all;
        collect(wholeCertificate ? model_.outer : model_.tbs(), all);
        std::vector<Node*> pick;
        for (Node* n : all) {
            if (!constructedOnly || n->constructed) {
                pick.push_back(n);
            }
        }
        return pick[rng_.below(pick.size())];
    }

    static std::string nodeName(const Node& n)
    {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%02X", n.tag);
        return std::string("a TLV of tag ") + buf;
    }

    // Acts on the part's name; a class that changes nothing before the signature, such as "clean"
    // or "unused-bits", passes through untouched. keySpki and caModel are changed in place, so the
    // key file and the issuer's certificate stay in step.
    void mutateTbs(const std::string& k, Node& caModel, std::string& keySpki)
    {
        if (k == "trailing-inside") {
            Node* n = someNode(true, rng_.below(4) == 0);
            static const char* const extras[] = {"\x00", "\x05\x00", "\x00\x00", "\x04\x01\x41"};
            size_t e = rng_.below(4);
            // The sizes are spelled out because three of the four strings hold zero octets: 1 for
            // the first, 3 for the last and 2 for the others.
            n->trailing += std::string(extras[e], e == 0 ? 1 : e == 3 ? 3 : 2);
            what_ += "; bytes inside the end of " + nodeName(*n);
        } else if (k == "trailing-after") {
            std::vector<Node*> all;
            collect(model_.tbs(), all);
            Node* parent = all[rng_.below(all.size())];
            // Draws again until an element that can have children is found. It ends because the
            // to-be-signed part itself is one.
            while (!parent->constructed) {
                parent = all[rng_.below(all.size())];
            }
            // One more place than there are children, so the NULL can stand before the first and
            // after the last as well.
            size_t at = rng_.below(parent->kids.size() + 1);
            parent->kids.insert(parent->kids.begin() + static_cast<long>(at), tlv(0x05, ""));
            what_ += "; a NULL after element " + std::to_string(at) + " of " + nodeName(*parent);
        } else if (k == "long-form" || k == "five-octets" || k == "indefinite") {
            // An indefinite length is only possible on a constructed element, so the draw is
            // limited for that class. One time in five the element comes from the whole
            // certificate instead of the signed part.
            Node* n = someNode(k == "indefinite", rng_.below(5) == 0);
            n->form = k == "long-form" ? Form::LongPlusOne : k == "five-octets" ? Form::FiveOctets : Form::Indefinite;
            what_ += "; " + k + " length of " + nodeName(*n);
        } else if (k == "explicit-default") {
            // Version 0 written out is what DER leaves away, so A0 03 02 01 00 makes the part
            // differ from its strict form. The extensions stay, though a v1 certificate would have
            // none.
            if (rng_.below(2) == 0) {
                model_.field(0).kids[0].content = std::string(1, '\0');
                what_ += "; version v1 written out";
            } else if (Node* exts = model_.extensions()) {
                // An extension without a critical flag gets FALSE written out.
                for (Node& e : exts->kids) {
                    // Two children are the OID and the value, with no critical flag between them.
                    // Only the first such extension is changed.
                    if (e.kids.size() == 2) {
                        e.kids.insert(e.kids.begin() + 1, tlv(0x01, std::string(1, '\0')));
                        what_ += "; critical FALSE written out";
                        break;
                    }
                }
            }
        } else if (k == "extensions-reordered") {
            if (Node* exts = model_.extensions()) {
                std::vector<Node>& v = exts->kids;
                // A shuffle from the end that gives every order the same chance, the old one
                // included. Extensions are a SEQUENCE, so the new order is still DER.
                for (size_t i = v.size(); i > 1; --i) {
                    std::swap(v[i - 1], v[rng_.below(i)]);
                }
                what_ += "; extensions in another order";
            }
        } else if (k == "algorithm") {
            // With only one of the two fields changed they disagree, which the library refuses;
            // with both changed they agree on a wrong algorithm.
            size_t which = rng_.below(3);  // 0: outer, 1: inner, 2: both
            const AlgorithmChoice& a = kAlgorithms[rng_.below(4)];
            if (which != 1) {
                model_.sigAlg() = algorithmNode(a);
            }
            if (which != 0) {
                model_.field(2) = algorithmNode(a);
            }
            what_ += std::string("; ") +
                     (which == 0   ? "signatureAlgorithm"
                      : which == 1 ? "inner field"
                                   : "both fields") +
                     " " + a.name;
        } else if (k == "issuer-key") {
            mutateIssuerKey(caModel, keySpki);
        } else if (k == "other-issuer-key") {
            // A key that loads but did not sign: another SM2 key, P-256, RSA.
            size_t which = rng_.below(3);
            fixtures::Pkey other = which == 0   ? fixtures::makeSm2Key()
                                   : which == 1 ? fixtures::makeP256Key()
                                                : fixtures::makeRsaKey();
            keySpki = fixtures::publicKeyDer(other.get());
            // Child 6 of the to-be-signed part is the key. The issuer's certificate is not signed
            // again, so its own signature no longer fits; the runs use it for its names, key and
            // extensions.
            caModel.kids[0].kids[6] = parsed(keySpki);
            what_ += std::string("; the issuer key is another ") +
                     (which == 0   ? "SM2"
                      : which == 1 ? "P-256"
                                   : "RSA") +
                     " key";
        } else if (k == "names-swapped") {
            std::swap(model_.field(3), model_.field(5));
            what_ += "; issuer and subject swapped";
        } else if (k == "p256-issuer") {
            if (rng_.below(2) == 0) {
                const AlgorithmChoice& a = kAlgorithms[0];
                model_.sigAlg() = algorithmNode(a);
                model_.field(2) = algorithmNode(a);
                what_ += "; a P-256 issuer, both fields ecdsa-with-SHA256";
            } else {
                const AlgorithmChoice& a = kAlgorithms[4];
                model_.sigAlg() = algorithmNode(a);
                model_.field(2) = algorithmNode(a);
                what_ += "; a P-256 issuer, both fields SM2-with-SM3";
            }
        }
    }

    // The issuer's SubjectPublicKeyInfo, in its certificate and in the key
    // file alike: another curve, a point off the curve, an unknown algorithm.
    void mutateIssuerKey(Node& caModel, std::string& keySpki)
    {
        // Only one thing is changed each time, so that the cause a hint names can be told apart.
        // The changed key goes into both the key file and the issuer's certificate.
        Node spki = parsed(keySpki);
        size_t how = rng_.below(3);
        if (how == 0) {
            const char* const* curve = kCurves[rng_.below(3)];
            spki.kids[0].kids[1] = parsed(oidTlv(curve[1]));
            what_ += std::string("; issuer key on ") + curve[0];
        } else if (how == 1) {
            std::string& point = spki.kids[1].content;
            // The content is an unused-bits octet, the point's form octet 04 and then the
            // coordinates. Starting at 2 leaves the first two alone, so for a 66-octet content the
            // byte changed is one of 2 to 65.
            size_t at = 2 + rng_.below(point.size() - 2);
            point[at] = static_cast<char>(point[at] ^ 0x01);
            what_ += "; issuer key's point changed at byte " + std::to_string(at);
        } else {
            spki.kids[0].kids[0] = parsed(oidTlv("1.3.6.1.4.1.55555.3"));
            what_ += "; issuer key of an unknown algorithm";
        }
        keySpki = write(spki, false);
        caModel.kids[0].kids[6] = spki;
    }

    void resign(bool always)
    {
        // The draw covers identifier and bytes at once: 1 is the empty identifier over DER, 2
        // kGmId over DER, 3 the empty one over the bytes as they stand and 4 kGmId over those.
        // With always set, 0 cannot come up, since the P-256 issuer's certificate still bears
        // another key's signature.
        size_t how = always ? 1 + rng_.below(4) : rng_.below(5);  // 0: kept; then "" or GM, over DER or as it stands
        if (how == 0) {
            what_ += "; signature kept";
            return;
        }
        const char* id = how % 2 == 1 ? "" : kGmId;
        const bool strict = how <= 2;
        const std::string data = write(model_.tbs(), strict);
        // The zero in front is the BIT STRING's unused-bits octet, which unused-bits changes later
        // and sig-integers cuts off before it reads the signature.
        model_.bits().content = std::string(1, '\0') + fixtures::signSm3(signer_, data, id);
        what_ += std::string("; signed again with \"") + id + "\" over " +
                 (strict ? "strict DER" : "the bytes as they stand");
    }

    void mutateAfterSigning(const std::string& k)
    {
        std::string& bits = model_.bits().content;
        if (k == "unused-bits") {
            // A value from 1 to 7, which a BIT STRING may have but a signature made of whole
            // octets must not.
            bits[0] = static_cast<char>(1 + rng_.below(7));
            what_ += "; unused-bits byte " + std::to_string(static_cast<int>(bits[0]));
        } else if (k == "sig-integers") {
            std::string sig = bits.substr(1);
            what_ += "; " + mutateSignatureIntegers(rng_, sig);
            bits = std::string(1, '\0') + sig;
        } else if ((k == "long-form" || k == "five-octets" || k == "indefinite") && rng_.below(4) == 0) {
            Node* n = rng_.below(2) == 0 ? &model_.outer : &model_.sigAlg();
            n->form = k == "long-form" ? Form::LongPlusOne : k == "five-octets" ? Form::FiveOctets : Form::Indefinite;
            what_ += "; " + k + " length of the " + (n == &model_.outer ? "certificate" : "signatureAlgorithm");
        }
    }

  private:
    Rng& rng_;
    CertModel model_;
    std::string what_;
    std::string what_chain_;
    // Not owned: it points to the key make holds and dangles once make has returned.
    EVP_PKEY* signer_ = nullptr;
};

// The class of an input is its index modulo the number of rows, so index 24 of these 23 is
// trailing-inside. Adding, removing or moving a row changes what earlier index numbers replay.
const char* const kCertClasses[] = {
    "clean",
    "trailing-inside",
    "trailing-after",
    "long-form",
    "five-octets",
    "indefinite",
    "unused-bits",
    "explicit-default",
    "extensions-reordered",
    "algorithm",
    "issuer-key",
    "p256-issuer",
    "sig-integers",
    "names-swapped",
    "bit-flip",
    "long-form+algorithm",
    "long-form+unused-bits",
    "issuer-not-ca",
    "issuer-key-usage",
    "self-issued",
    "other-issuer-key",
    "issuer-after-mib",
    "issuer-key-id",
};

// The oracle's view of the input as the run is given it.
void fillCertOracle(CertOracle& o, const CertInput& in, bool fromCert)
{
    // Fills the oracle for one run. The test's own reader gives the bytes as they stand and their
    // DER, the library gives its re-encoding, the signature and the key. The two are kept apart so
    // that each can be held against the other.
    o.pem = in.pem;
    o.issuerPem = in.issuerPem;
    o.keyPem = in.keyPem;
    o.fromCert = fromCert;
    // The to-be-signed part as it stands, from the certificate's bytes.
    BIO* bio = BIO_new_mem_buf(in.pem.data(), static_cast<int>(in.pem.size()));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    std::string der;
    if (PEM_read_bio(bio, &name, &header, &data, &len) == 1) {
        der.assign(reinterpret_cast<char*>(data), static_cast<size_t>(len));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    BIO_free(bio);
    Node outer;
    size_t pos = 0;
    // Read with readNode, not parseWhole, as the block may hold bytes behind the certificate. If
    // it does not read, the strings stay empty and the rows that need them refuse the line.
    if (readNode(der, pos, outer) && outer.kids.size() >= 3) {
        o.asRead = write(outer.kids[0], false);
        o.strict = write(outer.kids[0], true);
        o.outerAlg = write(outer.kids[1], false);
        if (outer.kids[2].tag == 0x03 && !outer.kids[2].content.empty()) {
            o.unusedBits = static_cast<unsigned char>(outer.kids[2].content[0]);
        }
        if (outer.kids[0].kids.size() > 2) {
            // The inner algorithm follows the serial number, so it is child 2 after a written
            // version and child 1 without one.
            o.innerAlg = write(outer.kids[0].kids[outer.kids[0].kids[0].tag == 0xA0 ? 2 : 1], false);
        }
    }
    fixtures::Cert forReEncoding = certFromPemText(in.pem);
    o.parses = forReEncoding != nullptr;
    if (o.parses) {
        unsigned char* enc = nullptr;
        // i2d_re_X509_tbs encodes the part anew from its parsed fields and changes the object's
        // stored encoding by that. X509_verify must see the bytes as they stand, hence the second
        // parse below.
        int n = i2d_re_X509_tbs(forReEncoding.get(), &enc);
        if (n > 0) {
            o.reEnc.assign(reinterpret_cast<char*>(enc), static_cast<size_t>(n));
        }
        OPENSSL_free(enc);
        const ASN1_BIT_STRING* bits = nullptr;
        X509_get0_signature(&bits, nullptr, forReEncoding.get());
        o.sig.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(bits)),
                     static_cast<size_t>(ASN1_STRING_length(bits)));
        o.cert = certFromPemText(in.pem);
    }
    o.issuerCert = certFromPemText(in.issuerPem);
    if (fromCert) {
        // An issuer certificate may read while its key does not load. The key is then null and the
        // run is expected to end with its message about the key.
        if (o.issuerCert != nullptr) {
            o.key.reset(X509_get_pubkey(o.issuerCert.get()));
        }
    } else {
        o.key = pubkeyFromPem(in.keyPem);
    }
    ERR_clear_error();
}

// One run of both builds of a twin. The same input is run under two plans: with a key file, and
// with the issuer's certificate by way of a build or an option.
struct RunPlan {
    const Twin* twin;
    bool issuerCertOption;  // --issuer-cert on a build that reads a key file
};

[[maybe_unused]] void runCertcheckInput(uint64_t seed, uint64_t index, const std::string& mutationClass, bool replay,
                                        bool allowKnown, Tally& tally, Report& report)
{
    // A generator of its own for each index, from the seed and a constant that sets this program's
    // draws apart. Any index can thus be replayed without running those before it.
    Rng rng(seed ^ (0x0AC1ULL << 32) ^ index);
    CertMaker maker(rng);
    CertInput in = maker.make(mutationClass);
    report.what = in.what;
    // The builds by a draw of their own: the class is the index's.
    Rng pick(seed ^ (0x0B1DULL << 32) ^ index);
    const Twin& keyTwin = kCertcheckTwins[pick.below(4)];
    const RunPlan plans[] = {{&keyTwin, false},
                             pick.below(2) == 0 ? RunPlan{&kFromCertTwin, false} : RunPlan{&keyTwin, true}};
    Scratch scratch;
    harness::writeFile(scratch.root() + "/" TEST_CERTCHECK_CERT_NAME, in.pem);
    harness::writeFile(scratch.root() + "/issuer-ca.pem", in.issuerPem);
    for (const RunPlan& plan : plans) {
        const bool fromCert = plan.twin->keyFromCert || plan.issuerCertOption;
        // Written again for each plan, since the build that takes its key from a certificate reads
        // the same path as the others.
        harness::writeFile(scratch.runDir() + "/" TEST_CERTCHECK_KEY_PATH,
                           plan.twin->keyFromCert ? in.issuerPem : in.keyPem);
        RunOptions options;
        if (plan.issuerCertOption) {
            options.args = {"--issuer-cert=../issuer-ca.pem"};
        }
        RunResult plain = harness::run(plan.twin->plain, scratch.runDir(), options);
        RunResult explained = harness::run(plan.twin->explained, scratch.runDir(), options);
        tally.runs += 2;
        // A new oracle for each plan: the key can come from another file, and verdicts remembered
        // for one key must not be used for the other.
        CertOracle o;
        fillCertOracle(o, in, fromCert);
        std::string expectedEnd;
        int expectedStatus = 0;
        // A key that does not load ends the program before any check, with its own message and
        // status. Otherwise it prints the verdict and ends with 0, also when the signature does
        // not verify.
        if (o.key == nullptr) {
            expectedEnd = "get public key from cert(pem) failed. ";
            expectedStatus = 255;
        } else {
            expectedEnd = o.checked(plan.twin->id) == 1 ? "ret = 1\r\n" : "ret = 0\r\n";
        }
        ++tally.verdicts[expectedStatus == 255 ? "key not loaded" : expectedEnd.substr(0, 7)];
        Context c;
        c.cert = &o;
        c.twin = plan.twin;
        // Taken from the oracle's expectation, not from the output. If the run answered otherwise,
        // judge reports that as a verdict finding.
        c.verified = expectedEnd == "ret = 1\r\n";
        c.runDir = scratch.runDir();
        std::string build =
            harness::programName(plan.twin->explained) + (plan.issuerCertOption ? " --issuer-cert" : "");
        std::vector<Finding> findings = judge(c, "certcheck", plain, explained, expectedEnd, expectedStatus, tally);
        record("certcheck", index, mutationClass, build, findings, report, tally, allowKnown);
        if (replay) {
            std::cout << "=== " << build << "\n";
            show("plain", plain);
            show("explained", explained);
        }
    }
    keepInput(scratch, report, replay);
}

#endif  // TEST_CERTCHECK_BUILT

// --- sigverify's inputs. ----------------------------------------------------

struct SigInput {
    std::string what;
    std::string keyPem;
    std::string sig;
    std::string data;
};

// Chosen by index modulo the number of rows, as for certcheck: index 20 of these 13 is sig-raw.
// The order is therefore part of what an index means.
const char* const kSigClasses[] = {
    "clean",   "sig-trailing", "sig-long-form", "sig-indefinite", "sig-five-octets", "sig-integers", "key-after-mib",
    "sig-raw", "sig-text",     "sig-bit-flip",  "data-changed",   "key-other",       "key-spki",
};

// Starts from a key, data and signature that fit together and breaks one of them as the class
// says. "clean" matches no branch and stays whole, though the identifier it was signed with may
// not be the run's.
SigInput makeSigInput(Rng& rng, const std::string& k)
{
    SigInput in;
    // Two draws give each of the three identifiers a third of the inputs: the first takes the
    // empty one in one case of three, the second halves the rest.
    const char* signedWith = rng.below(3) == 0 ? "" : rng.below(2) == 0 ? kGmId : TEST_OWN_SM2_ID;
    fixtures::Pkey signer = fixtures::makeSm2Key();
    in.data = fixtures::patternData(64 + rng.below(512));
    in.sig = fixtures::signSm3(signer.get(), in.data, signedWith);
    in.what = std::string("signed with \"") + signedWith + "\"";
    std::string spki = fixtures::publicKeyDer(signer.get());
    Node n;
    parseWhole(in.sig, n);
    if (k == "sig-trailing") {
        in.sig += rng.bytes(1 + rng.below(3));
        in.what += "; bytes after the signature";
    } else if (k == "sig-long-form" || k == "sig-five-octets" || k == "sig-indefinite") {
        // An indefinite length goes on the SEQUENCE only, since an INTEGER is primitive and cannot
        // have one. For the other forms it is the SEQUENCE half of the time and otherwise r or s.
        Node* t = k == "sig-indefinite" || rng.below(2) == 0 ? &n : &n.kids[rng.below(2)];
        t->form = k == "sig-long-form"     ? Form::LongPlusOne
                  : k == "sig-five-octets" ? Form::FiveOctets
                                           : Form::Indefinite;
        in.sig = write(n, false);
        in.what += "; " + k.substr(4) + " length of " + (t == &n ? "the SEQUENCE" : "an INTEGER");
    } else if (k == "sig-integers") {
        in.what += "; " + mutateSignatureIntegers(rng, in.sig);
    } else if (k == "sig-raw") {
        // 32 octets each for r and s, the size of a 256-bit curve's order, without any DER around
        // them.
        in.sig = fixtures::rawSignature(in.sig, 32);
        in.what += "; r and s side by side";
    } else if (k == "sig-text") {
        if (rng.below(2) == 0) {
            // The PEM writer is used only for its line breaks: the first line and the end marker
            // are cut away, so the label has no effect. What remains is base64 text with line
            // feeds.
            std::string pem = pemOf("X", in.sig);
            size_t a = pem.find('\n') + 1;
            in.sig = pem.substr(a, pem.rfind("-----END") - a);
            in.what += "; base64 text of the DER signature";
        } else {
            std::string hex;
            for (unsigned char ch : in.sig) {
                char b[3];
                std::snprintf(b, sizeof b, "%02x", ch);
                hex += b;
            }
            in.sig = hex + "\n";
            in.what += "; hex text of the DER signature";
        }
    } else if (k == "sig-bit-flip") {
        size_t at = rng.below(in.sig.size() * 8);
        in.sig[at / 8] = static_cast<char>(in.sig[at / 8] ^ (1 << (at % 8)));
        in.what += "; bit " + std::to_string(at) + " of the signature flipped";
    } else if (k == "data-changed") {
        size_t how = rng.below(3);
        if (how == 0) {
            size_t at = rng.below(in.data.size() * 8);
            in.data[at / 8] = static_cast<char>(in.data[at / 8] ^ (1 << (at % 8)));
            in.what += "; a bit of the data flipped";
        } else if (how == 1) {
            in.data.pop_back();
            in.what += "; the data's last byte gone";
        } else {
            in.data += "\n";
            in.what += "; a line feed after the data";
        }
    } else if (k == "key-other") {
        fixtures::Pkey other = rng.below(2) == 0 ? fixtures::makeSm2Key() : fixtures::makeP256Key();
        in.what += std::string("; another ") + (isSm2(other.get()) ? "SM2" : "P-256") + " key";
        // Half of the P-256 keys have signed the data themselves. The signature then can verify,
        // though not as SM2, which is a case of its own for the explanations.
        if (!isSm2(other.get()) && rng.below(2) == 0) {
            in.sig = fixtures::signSm3(other.get(), in.data);
            in.what += ", which signed it with ECDSA over SM3";
        }
        spki = fixtures::publicKeyDer(other.get());
    } else if (k == "key-spki") {
        // The signature stays as it was; the key's curve or a coordinate is changed. The key may
        // then not load, and the expectation follows from what pubkeyFromPem makes of it.
        Node s = parsed(spki);
        size_t how = rng.below(3);
        if (how == 0) {
            static const char* const curves[] = {"1.2.840.10045.3.1.7", "1.3.132.0.10"};
            ASN1_OBJECT* obj = OBJ_txt2obj(curves[rng.below(2)], 1);
            unsigned char* der = nullptr;
            int len = i2d_ASN1_OBJECT(obj, &der);
            s.kids[0].kids[1] = parsed(std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
            OPENSSL_free(der);
            ASN1_OBJECT_free(obj);
            in.what += "; the key's curve changed";
        } else {
            std::string& point = s.kids[1].content;
            // Skips the unused-bits octet and the point's form octet, so only a coordinate
            // changes.
            size_t at = 2 + rng.below(point.size() - 2);
            point[at] = static_cast<char>(point[at] ^ 0x01);
            in.what += "; the key's point changed";
        }
        spki = write(s, false);
    }
    in.keyPem = pemOf("PUBLIC KEY", spki);
    if (k == "key-after-mib") {
        // Replaces the key file written just before with one that has the filler in front, its
        // block whole or cut short.
        in.what += afterMebibyte(rng, in.keyPem, "PUBLIC KEY", spki);
    }
    return in;
}

[[maybe_unused]] void runSigverifyInput(uint64_t seed, uint64_t index, const std::string& mutationClass, bool replay,
                                        bool allowKnown, Tally& tally, Report& report)
{
    // Seeded like certcheck's inputs but with another constant, so equal indices of the two
    // programs do not draw the same numbers.
    Rng rng(seed ^ (0x0A5EULL << 32) ^ index);
    SigInput in = makeSigInput(rng, mutationClass);
    report.what = in.what;
    Rng pick(seed ^ (0x0B1DULL << 32) ^ index);
    const Twin& twin = kSigverifyTwins[pick.below(4)];
    Scratch scratch;
    harness::writeFile(scratch.runDir() + "/client.pem", in.keyPem);
    harness::writeFile(scratch.runDir() + "/" TEST_SIGVERIFY_SIGNATURE_PATH, in.sig);
    harness::writeFile(scratch.runDir() + "/" TEST_SIGVERIFY_DATA_PATH, in.data);
    RunResult plain = harness::run(twin.plain, scratch.runDir());
    RunResult explained = harness::run(twin.explained, scratch.runDir());
    tally.runs += 2;
    SigOracle o;
    o.sig = in.sig;
    o.data = in.data;
    o.keyPem = in.keyPem;
    o.key = pubkeyFromPem(in.keyPem);
    // The ending expected for a key that does not load, with status 1. With a key, the program
    // ends with 0 whatever the check says, and a check that cannot be set up has a message of its
    // own.
    std::string expectedEnd = "public_key is null ;\r\n";
    int expectedStatus = 1;
    if (o.key != nullptr) {
        int v = o.verify(twin.id);
        expectedEnd = v == 1 ? "ret = 1 ;\r\n" : v == 0 ? "ret = 0 ;\r\n" : "EVP_DigestVerifyInit failed ;\r\n";
        expectedStatus = 0;
    }
    ++tally.verdicts[expectedStatus == 1 ? "key not loaded" : expectedEnd.substr(0, expectedEnd.find(" ;"))];
    Context c;
    c.sig = &o;
    c.twin = &twin;
    c.verified = expectedEnd == "ret = 1 ;\r\n";
    c.runDir = scratch.runDir();
    std::vector<Finding> findings =
        judge(c, "sigverify", plain, explained,
              expectedEnd == "EVP_DigestVerifyInit failed ;\r\n" ? expectedEnd : expectedEnd, expectedStatus, tally);
    record("sigverify", index, mutationClass, harness::programName(twin.explained), findings, report, tally,
           allowKnown);
    if (replay) {
        show("plain", plain);
        show("explained", explained);
    }
    keepInput(scratch, report, replay);
}

// --- The campaign. -----------------------------------------------------------

using InputFn = void (*)(uint64_t, uint64_t, const std::string&, bool, bool, Tally&, Report&);

// Goes through the indices, runs those that shard, replay and class list leave, and gathers
// tallies and failures. An input's class and draws depend on seed and index alone, so shards
// together cover the same inputs as one run without them.
void campaign(const char* program, const char* const* classes, size_t classCount, uint64_t defaultCount, InputFn run)
{
    const uint64_t seed = envNumber("SM2TOOLS_ORACLE_SEED", 20261226);
    const uint64_t count = envNumber("SM2TOOLS_ORACLE_COUNT", defaultCount);
    uint64_t shard = 0;
    uint64_t shards = 1;
    if (const char* s = std::getenv("SM2TOOLS_ORACLE_SHARD")) {
        // A value that does not parse, or zero shards, falls back to a single shard and runs
        // everything; the modulo below needs shards above zero.
        if (std::sscanf(s, "%lu/%lu", &shard, &shards) != 2 || shards == 0) {
            shard = 0;
            shards = 1;
        }
    }
    const std::string only = envText("SM2TOOLS_ORACLE_INDEX");
    // Commas around the list and around each name make the search match whole names only:
    // "long-form" does not match inside "long-form+algorithm". An unset variable leaves ",,",
    // which stands for all classes.
    const std::string chosen = "," + envText("SM2TOOLS_ORACLE_CLASSES") + ",";
    const bool allowKnown = envText("SM2TOOLS_ORACLE_KNOWN") == "allow";
    std::map<std::string, Tally> tallies;
    uint64_t failures = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const bool replay = !only.empty();
        // A replay looks for one index and ignores the shard. The index must lie below the count,
        // or the loop does not reach it and the last expectation fails.
        if (replay ? i != std::strtoull(only.c_str(), nullptr, 10) : i % shards != shard) {
            continue;
        }
        const std::string mutationClass = classes[i % classCount];
        if (chosen != ",," && chosen.find("," + mutationClass + ",") == std::string::npos) {
            continue;
        }
        Tally& tally = tallies[mutationClass];
        ++tally.inputs;
        Report report;
        const char* keep = std::getenv("SM2TOOLS_KEEP_SCRATCH");
        // Remembers whether the variable was set from outside. keepInput sets it for one input,
        // and it is removed afterwards so that later directories are not kept too.
        const bool kept = keep != nullptr;
        run(seed, i, mutationClass, replay, allowKnown, tally, report);
        if (!kept) {
            unsetenv("SM2TOOLS_KEEP_SCRATCH");
        }
        if (report.failed) {
            // The first inputs in full; the summary below counts them all.
            if (++failures <= 20) {
                std::ostringstream text;
                text << program << " seed " << seed << " index " << i << " (" << mutationClass << ": " << report.what
                     << "):";
                for (const std::string& f : report.failures) {
                    text << "\n  " << f;
                }
                ADD_FAILURE() << text.str();
            }
        } else if (replay) {
            std::cout << "index " << i << " (" << mutationClass << ": " << report.what << ")";
            for (const std::string& f : report.failures) {
                std::cout << "\n  " << f;
            }
            std::cout << "\n";
        }
    }
    if (failures > 20) {
        ADD_FAILURE() << failures - 20 << " more inputs failed: see the summary";
    }
    std::cout << program << " oracle campaign (seed " << seed << ", shard " << shard << "/" << shards << ")\n";
    std::cout << "  class                 inputs  runs  verdicts                               hints  notes  "
                 "failures  known\n";
    for (const auto& t : tallies) {
        std::string verdicts;
        for (const auto& v : t.second.verdicts) {
            verdicts += (verdicts.empty() ? "" : ", ") + v.first + " " + std::to_string(v.second);
        }
        char line[512];
        std::snprintf(line, sizeof line, "  %-21s %6lu %5lu  %-38s %5lu  %5lu  %8lu  %5lu\n", t.first.c_str(),
                      static_cast<unsigned long>(t.second.inputs), static_cast<unsigned long>(t.second.runs),
                      verdicts.c_str(), static_cast<unsigned long>(t.second.hints),
                      static_cast<unsigned long>(t.second.notes), static_cast<unsigned long>(t.second.failures),
                      static_cast<unsigned long>(t.second.known));
        std::cout << line;
    }
    std::cout << "  " << failures << " inputs failed\n";
    if (!refutedClaims().empty()) {
        std::cout << "refuted claims and silent disagreements, by class (\"(listed)\": in kKnownToday):\n";
        for (const auto& r : refutedClaims()) {
            std::cout << "  " << r.first << ": " << r.second.count << " runs; first: " << r.second.example << "\n";
        }
    }
    std::cout << "lines confirmed, by row:";
    for (const auto& r : confirmedByRow()) {
        std::cout << "\n  " << r.first << ": " << r.second;
    }
    std::cout << "\n";
    // Only entries of this program whose class did run are named, as one whose class was left out
    // says nothing about whether it still occurs.
    for (const Known& k : kKnownToday) {
        if (std::strcmp(k.program, program) == 0 && tallies.count(k.mutationClass) != 0 && knownMet().count(&k) == 0) {
            std::cout << "listed in kKnownToday, not met in this run: " << k.mutationClass << " | " << k.claim << "\n";
        }
    }
    uint64_t ran = 0;
    for (const auto& t : tallies) {
        ran += t.second.inputs;
    }
    // Without this a misspelled class name or a shard with nothing in it would pass as a success.
    EXPECT_GT(ran, 0U) << "no input ran: SM2TOOLS_ORACLE_CLASSES names no class, or the count is below the shards";
}

}  // namespace

#ifdef ORACLE_CERTCHECK
TEST(OracleCampaign, Certcheck)
{
#ifdef TEST_CERTCHECK_BUILT
    // The number of classes is computed from the table, so a class added there takes part at once.
    // 1200 applies only where the environment gives no count.
    campaign("certcheck", kCertClasses, sizeof kCertClasses / sizeof kCertClasses[0], 1200, runCertcheckInput);
#else
    GTEST_SKIP() << "certcheck is not built";
#endif
}
#endif

#ifdef ORACLE_SIGVERIFY
TEST(OracleCampaign, Sigverify)
{
    // Needs no check for a build as certcheck does: the sigverify twins are declared without a
    // condition.
    campaign("sigverify", kSigClasses, sizeof kSigClasses / sizeof kSigClasses[0], 1200, runSigverifyInput);
}
#endif

#else  // 1.1.1

// Stands in where the library is older than 3.0, so that the test exists and shows as skipped with
// the library's version instead of vanishing from the list.
TEST(OracleCampaign, Sigverify)
{
    GTEST_SKIP() << "the oracle sets SM2 identifiers as 3.x does; this library is " << OPENSSL_VERSION_TEXT;
}

#endif
