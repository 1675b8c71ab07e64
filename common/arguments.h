// The command line every program takes, by GNU's conventions: its options
// (--name=VALUE or --name VALUE, each at most once), "--" to end them, at
// most one operand ("-": standard input), and --help and --version, each
// alone. Each program gives its table of options, its help and version text;
// the usage errors, the answer to --help and --version and the check that
// standard output took what a run printed are the same for all.
#pragma once

#include <array>
#include <cstddef>

namespace sm2tools {

// Exit statuses of a run whose command line is not one it takes, and of one
// whose output was lost.
enum { kStatusUsage = 2, kStatusOutputLost = 3 };

// What an option takes: nothing, a text (which may be empty) or a file name
// (not empty, and not "-": only the operand is read from standard input).
enum OptionKind { kFlag, kText, kFileName };

struct Option {
    const char* name;  // without its "--"
    OptionKind kind;
    // What the help and the manual page call its value ("FILE"); null for a
    // flag. The tests hold both to it.
    const char* valueName = nullptr;
};

// The most options a program's table holds.
enum { kMostOptions = 8 };

struct Program {
    const char* name;
    void (*printHelp)();
    void (*printVersion)();
    // The exit status once the help (help) or the version is printed; null:
    // checkStandardOutput's.
    int (*answered)(const Program& program, bool help);
    const Option* options = nullptr;
    int optionCount = 0;
    // What the one operand is, for the usage errors ("CERTIFICATE"); null:
    // the program takes none.
    const char* operand = nullptr;
};

// What a command line gave: each option's value by its place in the table
// (a flag's is ""; null: not given), and the operand (null: none).
struct CommandLine {
    const char* values[kMostOptions] = {};
    const char* operand = nullptr;
};

// The status parseCommandLine returns when the run goes on.
constexpr int kRunGoesOn = -1;

// Reads the command line into *line and returns kRunGoesOn; or answers
// --help or --version and returns the exit status (0, or kStatusOutputLost
// when the answer could not be written); or returns kStatusUsage after one
// line on standard error naming what is wrong. Nothing is read or written but
// the answer or the line.
int parseCommandLine(int argc, char** argv, const Program& program, CommandLine* line);

// One line on standard error, "<program>: <what> (see <program> --help)",
// the arguments named in it as given, control bytes as \xNN; returns
// kStatusUsage. The format takes %s only: the first is first, the second
// second, each an argument as given. Not variadic: clang-tidy's analyzer,
// checking the source for several builds in one run, loses track of a
// va_list it has seen started.
int usageError(const Program& program, const char* format, const char* first = nullptr, const char* second = nullptr);

// A program's readCommandLine: *settings is the build's own (built), then
// what the command line changes of it; take, given what the line held,
// returns kRunGoesOn or a usage error's status. A run without arguments is
// the build's own; otherwise as parseCommandLine.
template <typename Settings>
int readCommandLine(int argc, char** argv, const Program& program, const Settings& built, Settings* settings,
                    int (*take)(const CommandLine& line, Settings* settings))
{
    *settings = built;
    if (argc <= 1) {
        return kRunGoesOn;
    }
    CommandLine line;
    const int status = parseCommandLine(argc, argv, program, &line);
    return status != kRunGoesOn ? status : take(line, settings);
}

// What certcheck and sigverify both set for a run. Their configuration
// headers give the build's identifier as SM2TOOLS_BUILD_SM2_ID and
// SM2TOOLS_BUILD_SM2_ID_LEN (null and 0: none).
struct VerifierSettings {
    const char* sm2Id;  // null: none set, the library's default
    size_t sm2IdLen;
    bool explain;   // hints (and certcheck's notes) on standard error
    bool exitCode;  // the exit status tells the verdict
};

// The rows both verifiers end their tables with, by their place after the
// program's own.
enum { kIdRow, kDefaultIdRow, kExplainRow, kExitCodeRow, kVerifierRowCount };

// A verifier's table: its own rows, then --id, --default-id, --explain and
// --exit-code.
template <size_t N>
constexpr std::array<Option, N + kVerifierRowCount> verifierOptions(const std::array<Option, N>& own)
{
    static_assert(N + kVerifierRowCount <= kMostOptions, "a command line holds kMostOptions values");
    const Option shared[kVerifierRowCount] = {
        {"id", kText, "ID"}, {"default-id", kFlag}, {"explain", kFlag}, {"exit-code", kFlag}};
    std::array<Option, N + kVerifierRowCount> all{};
    for (size_t i = 0; i < N; ++i) {
        all[i] = own[i];
    }
    for (size_t i = 0; i < kVerifierRowCount; ++i) {
        all[N + i] = shared[i];
    }
    return all;
}

// The shared rows of line, from its value firstRow on, into *settings:
// --id or --default-id sets the identifier (neither: the build's stays),
// --explain turns the hints on, --exit-code the verdict's status. Returns
// kRunGoesOn, or kStatusUsage after the line when both --id and
// --default-id are given or the identifier is longer than SM2 allows.
int takeVerifierOptions(const Program& program, const CommandLine& line, int firstRow, VerifierSettings* settings);

// The end of certcheck's and sigverify's help: the identifier the build
// checks with (null: none set), whether it explains by default, the OpenSSL
// it was built with and the manual page.
void printVerifierHelpEnd(const char* name, const char* sm2Id, bool explain);

// The version lines: the program's, and the OpenSSL it was built and runs with.
void printVersionLines(const char* name, const char* version);

// The run's exit status once everything is printed: kStatusOutputLost, after
// one line on standard error, when standard output could not take it all.
int checkStandardOutput(const char* name, int status);

// The longest SM2 identifier: its length in bits is a two-byte field.
constexpr size_t kMostSm2IdBytes = 8191;

}  // namespace sm2tools
