// The two arguments every program answers, --help and --version, and the
// check that standard output took what a run printed. Each program gives its
// name and its own help and version text; a run without arguments never
// comes to answerArguments.
#pragma once

namespace sm2tools {

// Exit statuses of a run given arguments, and of one whose output was lost.
enum { kStatusUsage = 2, kStatusOutputLost = 3 };

struct Program {
    const char* name;
    void (*printHelp)();
    void (*printVersion)();
    // The exit status once the help (help) or the version is printed; null:
    // checkStandardOutput's.
    int (*answered)(const Program& program, bool help);
};

// Answers the arguments of a run that has any and returns its exit status:
// 0 after the help or the version, kStatusUsage (after one line on standard
// error) for anything else, kStatusOutputLost when the answer could not be
// written. Nothing is read or written but the answer.
int answerArguments(int argc, char** argv, const Program& program);

// The end of certcheck's and sigverify's help: the identifier the build
// checks with (null: none set), whether it is an explain build, the OpenSSL
// it was built with and the manual page.
void printVerifierHelpEnd(const char* name, const char* sm2Id, bool explain);

// The version lines: the program's, and the OpenSSL it was built and runs with.
void printVersionLines(const char* name, const char* version);

// The run's exit status once everything is printed: kStatusOutputLost, after
// one line on standard error, when standard output could not take it all.
int checkStandardOutput(const char* name, int status);

}  // namespace sm2tools
