/*
 * Turns a program's arguments into table-indexed option values, answers the help and version
 * requests, and words the usage errors. parseCommandLine walks argv once and hands each argument
 * to takeOperand or takeOption, which fill the CommandLine and return kRunGoesOn or the status
 * from usageError; the first refusal ends the walk. takeVerifierOptions then reads the rows both
 * verifiers share from the filled line. Values are stored as pointers into argv or to literals, so
 * nothing here is allocated or freed.
 */
#include "arguments.h"

#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/opensslv.h>

namespace sm2tools {

namespace {

// The argument as given, control bytes as \xNN, so that the message stays one line.
void printArgument(const char* arg)
{
    // Read as unsigned: with a signed char, bytes from 0x80 up would be negative, pass the test
    // below 0x20 and break UTF-8 names into escapes. A line feed comes out as \x0A.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(arg); *p != '\0'; ++p) {
        if (*p < 0x20 || *p == 0x7f) {
            fprintf(stderr, "\\x%02X", *p);
        } else {
            fputc(*p, stderr);
        }
    }
}

}  // namespace

int usageError(const Program& program, const char* format, const char* first, const char* second)
{
    const char* args[] = {first, second};
    size_t next = 0;
    fprintf(stderr, "%s: ", program.name);
    // Arguments are substituted by hand and never used as a format, so a "%s" typed by the user
    // prints as it stands. A missing argument prints as nothing.
    for (const char* f = format; *f != '\0'; ++f) {
        if (f[0] == '%' && f[1] == 's') {
            const char* arg = next < 2 ? args[next++] : nullptr;
            printArgument(arg != nullptr ? arg : "");
            ++f;
        } else {
            fputc(*f, stderr);
        }
    }
    fprintf(stderr, " (see %s --help)\n", program.name);
    return kStatusUsage;
}

namespace {

// The name may be followed by "=value", hence the explicit length. Comparing lengths first rules
// out abbreviations: "--issuer" does not match "issuer-key". *index is set only on a match.
const Option* findOption(const Program& program, const char* name, size_t len, int* index)
{
    for (int i = 0; i < program.optionCount; ++i) {
        const Option& o = program.options[i];
        if (strlen(o.name) == len && memcmp(o.name, name, len) == 0) {
            *index = i;
            return &o;
        }
    }
    return nullptr;
}

// One "--name" or "--name=value" argument, its value the next argument when
// it takes one and has no "="; *i moves past what it took.
int takeOption(int argc, char** argv, int* i, const Program& program, CommandLine* line)
{
    const char* arg = argv[*i];
    // In bounds even for "-x", where it points at the terminator: parseCommandLine sends a lone
    // "-" to takeOperand, so at least two characters are here.
    const char* name = arg + 2;
    const char* eq = strchr(name, '=');
    // The first "=" ends the name, so "--id=a=b" gives a name of length 2 and the value "a=b".
    size_t len = eq != nullptr ? static_cast<size_t>(eq - name) : strlen(name);
    int index = 0;
    const Option* option = arg[1] == '-' ? findOption(program, name, len, &index) : nullptr;
    if (option == nullptr) {
        return usageError(program, "unknown option \"%s\"", arg);
    }
    const char* value = "";
    if (option->kind == kFlag && eq != nullptr) {
        return usageError(program, "option --%s takes no value", option->name);
    }
    if (option->kind != kFlag) {
        if (eq != nullptr) {
            value = eq + 1;
        } else if (*i + 1 < argc) {
            // The next argument is taken whatever it looks like: "--id --explain" sets the
            // identifier to "--explain". Advancing *i keeps the caller's loop from reading it
            // again.
            value = argv[++*i];
        } else {
            return usageError(program, "option --%s needs a value", option->name);
        }
    }
    // Tests for null, not for empty text, so a flag or "--id=" given earlier counts as given.
    if (line->values[index] != nullptr) {
        return usageError(program, "option --%s is given twice", option->name);
    }
    if (option->kind == kFileName && *value == '\0') {
        return usageError(program, "option --%s needs a file name, not an empty one", option->name);
    }
    if (option->kind == kFileName && strcmp(value, "-") == 0) {
        return program.operand != nullptr
                   ? usageError(program, "option --%s takes a file name; only the %s is read from standard input",
                                option->name, program.operand)
                   : usageError(program, "option --%s takes a file name, not \"-\"", option->name);
    }
    line->values[index] = value;
    return kRunGoesOn;
}

int takeOperand(const char* arg, const Program& program, CommandLine* line)
{
    if (program.operand == nullptr) {
        return usageError(program, "unexpected argument \"%s\": it takes options only", arg);
    }
    if (line->operand != nullptr) {
        return usageError(program, "one %s at most, and \"%s\" is a second", program.operand, arg);
    }
    if (*arg == '\0') {
        return usageError(program, "an empty %s file name", program.operand);
    }
    line->operand = arg;
    return kRunGoesOn;
}

}  // namespace

int parseCommandLine(int argc, char** argv, const Program& program, CommandLine* line)
{
    // --help or --version, whichever comes first; each is answered alone.
    const char* answer = nullptr;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        int status = kRunGoesOn;
        // A lone "-" is an operand, and after "--" so is everything, "--help" included.
        if (optionsEnded || arg[0] != '-' || arg[1] == '\0') {
            status = takeOperand(arg, program, line);
        } else if (strcmp(arg, "--") == 0) {
            optionsEnded = true;
        } else if (strcmp(arg, "--help") == 0 || strcmp(arg, "--version") == 0) {
            // The walk goes on after a request for help, so a later unknown option is reported
            // instead of the help being printed.
            answer = answer != nullptr ? answer : arg;
        } else {
            status = takeOption(argc, argv, &i, program, line);
        }
        if (status != kRunGoesOn) {
            return status;
        }
    }
    if (answer == nullptr) {
        return kRunGoesOn;
    }
    if (argc > 2) {
        // Compares pointers, not text: for "--help --help" the answer is argv[1], and the second
        // one is named as the other argument.
        const char* other = argv[1] == answer ? argv[2] : argv[1];
        return usageError(program, "%s is answered alone, not with \"%s\"", answer, other);
    }
    bool help = strcmp(answer, "--help") == 0;
    if (help) {
        program.printHelp();
    } else {
        program.printVersion();
    }
    return program.answered != nullptr ? program.answered(program, help) : checkStandardOutput(program.name, 0);
}

namespace {

int takeIdOptions(const Program& program, const char* id, const char* defaultId, const char** sm2Id, size_t* sm2IdLen)
{
    if (id != nullptr && defaultId != nullptr) {
        return usageError(program, "--id and --default-id cannot both be given");
    }
    // The limit keeps the bit length within two bytes: 8191 * 8 = 65528 fits, 8192 * 8 = 65536
    // does not.
    if (id != nullptr && strlen(id) > kMostSm2IdBytes) {
        return usageError(program, "--id is longer than SM2 allows (8191 bytes)");
    }
    // An empty "--id=" yields a non-null pointer with length 0, distinct from the null of
    // --default-id. With neither option the outputs stay untouched.
    if (id != nullptr) {
        *sm2Id = id;
        *sm2IdLen = strlen(id);
    } else if (defaultId != nullptr) {
        *sm2Id = nullptr;
        *sm2IdLen = 0;
    }
    return kRunGoesOn;
}

}  // namespace

int takeVerifierOptions(const Program& program, const CommandLine& line, int firstRow, VerifierSettings* settings)
{
    // Shifts past the program's own rows: with two of them, v[kIdRow] is values[2] and
    // v[kExitCodeRow] is values[5].
    const char* const* v = line.values + firstRow;
    const int status = takeIdOptions(program, v[kIdRow], v[kDefaultIdRow], &settings->sm2Id, &settings->sm2IdLen);
    if (status != kRunGoesOn) {
        return status;
    }
    // The command line can turn explaining on but not off, while exitCode is overwritten by what
    // was given.
    settings->explain = settings->explain || v[kExplainRow] != nullptr;
    settings->exitCode = v[kExitCodeRow] != nullptr;
    return kRunGoesOn;
}

void printVerifierHelpEnd(const char* name, const char* sm2Id, bool explain)
{
    if (sm2Id != nullptr) {
        printf("  SM2 identifier:  \"%s\"\n", sm2Id);
    } else {
        printf("  SM2 identifier:  the library's default\n");
    }
    printf("  explains:        %s\n"
           "  built with:      %s\n"
           "\n"
           "Manual page: %s(1), \"man %s\".\n",
           explain ? "by default (an explain build)" : "with --explain", OPENSSL_VERSION_TEXT, name, name);
}

void printVersionLines(const char* name, const char* version)
{
    // The first version text is fixed at compile time, the second asked of the library in use, so
    // they can differ with a shared library.
    printf("%s (sm2tools) %s\n"
           "built with:   %s\n"
           "running with: %s\n",
           name, version, OPENSSL_VERSION_TEXT, OpenSSL_version(OPENSSL_VERSION));
}

int checkStandardOutput(const char* name, int status)
{
    // The flush forces out what is still buffered; the stream's error flag also catches a write
    // that failed earlier. Either one replaces the caller's status, even a 0.
    if (fflush(stdout) == 0 && ferror(stdout) == 0) {
        return status;
    }
    // No reason: a write that failed before the last one (a flush ahead of a
    // line on standard error) leaves none behind.
    fprintf(stderr, "%s: cannot write standard output; what it printed is lost\n", name);
    return kStatusOutputLost;
}

}  // namespace sm2tools
