#!/bin/sh
# hardening-check must say yes to PIE, stack protector, fortified functions,
# read-only relocations and immediate binding for each program given, and
# for the programs in the packages made from BUILD_DIR (stripped, as shipped).
# Control-flow protection cannot show here: Debian 12's start files carry no
# CET note, so that line is printed but not required.
#
# usage: hardening.sh BUILD_DIR PROGRAM...
# environment: SM2TOOLS_PROGRAMS, the programs this build packages (default: all three).
set -eu
[ $# -ge 2 ] || { echo "usage: $0 BUILD_DIR PROGRAM..." >&2; exit 2; }
build=$(cd "$1" && pwd)
shift
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail=0

check() {  # program label
    hardening-check "$1" > "$scratch/report" 2>&1 || true
    sed "1s|.*|$2:|" "$scratch/report"
    for line in "Position Independent Executable" "Stack protected" "Fortify Source functions" \
                "Read-only relocations" "Immediate binding"; do
        grep -q "^ $line: yes" "$scratch/report" || { echo "FAIL: $2: $line is not yes"; fail=1; }
    done
}

for program in "$@"; do
    check "$program" "$program"
done

mkdir "$scratch/pkg" "$scratch/root"
(cd "$scratch/pkg" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/pkg" > "$scratch/cpack.log" 2>&1) ||
    { echo "FAIL: cpack failed"; cat "$scratch/cpack.log"; exit 1; }
count=0
for deb in "$scratch/pkg"/*.deb; do
    [ -f "$deb" ] || continue
    dpkg -x "$deb" "$scratch/root"
    count=$((count + 1))
done
expected=$(echo ${SM2TOOLS_PROGRAMS:-certcheck sigverify eckeygen} | wc -w)
[ $count -eq "$expected" ] || { echo "FAIL: $count packages instead of $expected"; fail=1; }
for program in "$scratch/root/usr/bin"/*; do
    [ -f "$program" ] || continue
    check "$program" "packaged usr/bin/$(basename "$program")"
done
[ $fail -eq 0 ] && echo "all programs hardened"
exit $fail
