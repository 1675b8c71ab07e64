#!/bin/sh
# The sources' form: the programs' sources laid out as .clang-format says,
# not one finding of the checks .clang-tidy names in any build of the
# programs the tests run (the explain and identifier builds among them), and
# not one shellcheck warning in the scripts. Every step runs; each failure is
# named.
#
# The layout and the checks are those of one major version of clang-format
# and clang-tidy, CLANG_MAJOR: with another, the test is skipped (exit 77)
# with one line that says why, since another version lays out and checks
# otherwise.
#
# usage: lint.sh SOURCE_DIR BUILD_DIR CLANG_FORMAT CLANG_TIDY SHELLCHECK CLANG_MAJOR
# BUILD_DIR holds the compile_commands.json of the program builds.
set -u
[ $# -eq 6 ] || { echo "usage: $0 SOURCE_DIR BUILD_DIR CLANG_FORMAT CLANG_TIDY SHELLCHECK CLANG_MAJOR" >&2; exit 2; }
top=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
clang_format=$3
clang_tidy=$4
shellcheck=$5
clang_major=$6
# "Debian clang-format version 14.0.6", "LLVM version 19.1.7": the first version number's major.
major_of() {
    "$1" --version 2>/dev/null | sed -n 's/.*version \([0-9][0-9]*\)\.[0-9].*/\1/p' | head -n 1
}
format_major=$(major_of "$clang_format")
tidy_major=$(major_of "$clang_tidy")
if [ "$format_major" != "$clang_major" ] || [ "$tidy_major" != "$clang_major" ]; then
    echo "lint skipped: the layout and the checks are clang-format's and clang-tidy's $clang_major;" \
        "this system has clang-format ${format_major:-of no known version} and clang-tidy ${tidy_major:-of no known version}"
    exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail=0
problem() {
    echo "FAIL: $*"
    fail=1
}
cd "$top" || exit 1

# The names that exist among those given: a pattern that matches nothing is
# left as it is by the shell, and out of the list here.
existing() {
    for f in "$@"; do
        if [ -e "$f" ]; then
            printf '%s\n' "$f"
        fi
    done
}
# The programs' own sources; the file names have no spaces.
sources=$(existing common/*.cpp common/*.h certcheck/*.cpp certcheck/*.h sigverify/*.cpp sigverify/*.h eckeygen/*.cpp eckeygen/*.h)
units=$(existing common/*.cpp certcheck/*.cpp sigverify/*.cpp eckeygen/*.cpp)
scripts=$(existing scripts/*.sh tests/shell/*.sh)

t0=$(date +%s)
echo "== clang-format ($("$clang_format" --version | sed 's/.*version //'))"
if [ ! -f .clang-format ]; then
    problem "no .clang-format in $top"
fi
# shellcheck disable=SC2086
if ! "$clang_format" --dry-run --Werror $sources; then
    problem "clang-format: the lines above are not laid out as .clang-format says (clang-format -i fixes them)"
fi
t1=$(date +%s)

echo "== clang-tidy ($("$clang_tidy" --version | sed -n 's/.*LLVM version //p'))"
# The check names under one key of .clang-tidy, one a line, without the "-*"
# that turns the defaults off.
names() {
    sed -n "/^$1: *>-\$/,/^[^ ]/{/^  /{s/[ ,]//g;p}}" .clang-tidy | grep -vxF -- '-*'
}
names Checks > "$scratch/checks"
names WarningsAsErrors > "$scratch/errors"
# A misspelt name, or a file clang-tidy cannot read, would quietly check less.
"$clang_tidy" --list-checks | sed -n 's/^    //p' > "$scratch/enabled"
if [ ! -s "$scratch/checks" ]; then
    problem "clang-tidy: .clang-tidy names no checks"
fi
while read -r check; do
    grep -qxF "$check" "$scratch/enabled" || problem "clang-tidy: $check, named in .clang-tidy, is not a check it runs"
done < "$scratch/checks"
if ! cmp -s "$scratch/checks" "$scratch/errors"; then
    problem "clang-tidy: WarningsAsErrors does not list exactly the checks .clang-tidy names"
fi
db=$build/compile_commands.json
if [ ! -f "$db" ]; then
    problem "clang-tidy: no $db"
fi
# Each source, in parallel, with every compile command the database has for it.
i=0
for unit in $units; do
    i=$((i + 1))
    builds=$(grep -c "\"file\": \".*/$unit\"" "$db" 2>/dev/null)
    if [ "${builds:-0}" -eq 0 ]; then
        problem "clang-tidy: $unit is compiled in none of the builds in $db"
    fi
    echo "$unit: $builds builds"
    # A flag gcc takes that clang does not use for the target (such as
    # -fstack-clash-protection on aarch64) is the build's, not the source's.
    {
        "$clang_tidy" -p "$build" --quiet --extra-arg=-Wno-unused-command-line-argument "$unit" > "$scratch/tidy$i.out" 2>&1
        echo $? > "$scratch/tidy$i.status"
    } &
done
wait
i=0
for unit in $units; do
    i=$((i + 1))
    grep -vE '^[0-9]+ warnings? generated\.$' "$scratch/tidy$i.out"
    # A warning of the compiler's own, in a build without -Werror, counts too.
    if [ "$(cat "$scratch/tidy$i.status")" != 0 ] || grep -qE ': (warning|error): ' "$scratch/tidy$i.out"; then
        problem "clang-tidy: findings in $unit"
    fi
done
t2=$(date +%s)

echo "== shellcheck ($("$shellcheck" --version | sed -n 's/^version: //p'))"
# shellcheck disable=SC2086
if ! "$shellcheck" -S warning $scripts; then
    problem "shellcheck: warnings in the scripts above"
fi
t3=$(date +%s)

echo "clang-format $((t1 - t0)) s, clang-tidy $((t2 - t1)) s, shellcheck $((t3 - t2)) s"
[ "$fail" -eq 0 ] && echo "lint: ok"
exit "$fail"
