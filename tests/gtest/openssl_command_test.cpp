// Which openssl command the tests that need one use (harness::opensslCommand):
// the first on PATH where it runs, else the system's, said in one line.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "explain_cases.h"
#include "harness.h"

namespace {

// What a source install's command prints where the loader cannot find its libssl.
const char kLoaderError[] = "/usr/local/bin/openssl: error while loading shared libraries: libssl.so.3: cannot open "
                            "shared object file: No such file or directory";
const char kOnPath[] = "OpenSSL 3.0.98 1 Jan 2099 (Library: OpenSSL 3.0.98 1 Jan 2099)";
const char kSystems[] = "OpenSSL 3.0.99 2 Jan 2099 (Library: OpenSSL 3.0.99 2 Jan 2099)";

// Fake commands, each as dir/openssl: one that fails as that install's does,
// one that runs, one that fails saying nothing, one not executable.
void writeFakes(const harness::Scratch& scratch)
{
    harness::writeFile(scratch.path("broken/openssl"),
                       std::string("#!/bin/sh\necho '") + kLoaderError + "' >&2\nexit 127\n", 0755);
    harness::writeFile(scratch.path("works/openssl"),
                       std::string("#!/bin/sh\n[ \"$1\" = version ] && echo '") + kOnPath + "'\n", 0755);
    harness::writeFile(scratch.path("system/openssl"),
                       std::string("#!/bin/sh\n[ \"$1\" = version ] && echo '") + kSystems + "'\n", 0755);
    harness::writeFile(scratch.path("silent/openssl"), "#!/bin/sh\nexit 1\n", 0755);
    harness::writeFile(scratch.path("notexec/openssl"), "#!/bin/sh\necho 'OpenSSL 3.0.97'\n", 0644);
    harness::makeDirs(scratch.path("empty"));
}

struct Row {
    const char* name;
    std::vector<const char*> path;  // directories of the scratch, in PATH's order
    const char* system;             // the system's command, in the scratch
    const char* chosen;             // "" for none
    std::string said;               // with @ for the scratch
};

std::string inScratch(const harness::Scratch& scratch, const std::string& text)
{
    std::string out;
    for (char c : text) {
        out += c == '@' ? scratch.root() : std::string(1, c);
    }
    return out;
}

}  // namespace

TEST(OpensslCommand, TheFirstOnPathWhereItRunsElseTheSystems)
{
    const std::string broken = std::string("@/broken/openssl does not run: ") + kLoaderError;
    const std::vector<Row> rows = {
        {"first runs", {"empty", "works", "system"}, "system/openssl", "works/openssl",
         std::string("openssl command: @/works/openssl (") + kOnPath + ")"},
        // Not the next one on PATH: the system's.
        {"first does not run", {"broken", "works"}, "system/openssl", "system/openssl",
         std::string("openssl command: @/system/openssl (") + kSystems + "); " + broken},
        {"a file not executable is passed over", {"notexec", "broken"}, "system/openssl", "system/openssl",
         std::string("openssl command: @/system/openssl (") + kSystems + "); " + broken},
        {"none on PATH", {"empty"}, "system/openssl", "system/openssl",
         std::string("openssl command: @/system/openssl (") + kSystems + "); none on PATH"},
        {"the system's first on PATH", {"system", "works"}, "system/openssl", "system/openssl",
         std::string("openssl command: @/system/openssl (") + kSystems + ")"},
        {"neither runs", {"broken"}, "silent/openssl", "",
         "no openssl command runs: " + broken + "; @/silent/openssl does not run: exit status 1"},
        {"the system's first on PATH does not run", {"broken"}, "broken/openssl", "",
         "no openssl command runs: " + broken},
        {"no system's", {"empty"}, "missing/openssl", "",
         "no openssl command runs: none on PATH; there is no @/missing/openssl"},
    };
    harness::Scratch scratch;
    writeFakes(scratch);
    for (const Row& row : rows) {
        std::string path;
        for (const char* dir : row.path) {
            path += (path.empty() ? "" : ":") + scratch.path(dir);
        }
        const harness::OpensslCommand c = harness::chooseOpenssl(path, scratch.path(row.system));
        EXPECT_EQ(c.path, *row.chosen == '\0' ? "" : scratch.path(row.chosen)) << row.name;
        EXPECT_EQ(c.said, inScratch(scratch, row.said)) << row.name;
    }
}

// As on Debian 11 with a 3.x installed from source: the one first on PATH
// fails to load its libssl, and the system's is taken.
TEST(OpensslCommand, TheSystemsWhereTheFirstOnPathDoesNotLoad)
{
    harness::Scratch scratch;
    writeFakes(scratch);
    harness::RunOptions options;
    options.hostTool = true;
    options.args = {"version"};
    const harness::RunResult system = harness::runPath("/usr/bin/openssl", scratch.runDir(), options);
    ASSERT_EQ(system.status, 0) << "/usr/bin/openssl version: " << system.err;
    const std::string version = system.out.substr(0, system.out.find('\n'));
    const harness::OpensslCommand c = harness::chooseOpenssl(scratch.path("broken") + ":/usr/bin", "/usr/bin/openssl");
    EXPECT_EQ(c.path, "/usr/bin/openssl");
    EXPECT_EQ(c.version, version);
    EXPECT_EQ(c.said, "openssl command: /usr/bin/openssl (" + version + "); " + scratch.path("broken/openssl") +
                          " does not run: " + kLoaderError);
}

// Where the system's command is a 3.x, the explain tests' check with it is
// made: it is never left out there, whatever comes first on PATH.
TEST(OpensslCommand, TheExplainChecksAreMadeWhereTheSystemsCommandCan)
{
    harness::Scratch scratch;
    harness::RunOptions options;
    options.hostTool = true;
    options.args = {"version"};
    const harness::RunResult system = harness::runPath("/usr/bin/openssl", scratch.runDir(), options);
    const std::string leftOut = explain::opensslCheckLeftOut();
    if (system.status != 0 || system.out.rfind("OpenSSL 1.", 0) == 0) {
        std::printf("the system's openssl command cannot make the explain tests' check (%s): %s\n",
                    system.status == 0 ? system.out.substr(0, system.out.find('\n')).c_str() : "it does not run",
                    leftOut.empty() ? "the one first on PATH makes it" : leftOut.c_str());
        return;
    }
    EXPECT_EQ(leftOut, "") << "/usr/bin/openssl is " << system.out;
    std::printf("the explain tests' check is made with %s\n", harness::opensslCommand().path.c_str());
}
