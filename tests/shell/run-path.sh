#!/bin/sh
# The programs load their libraries from absolute directories only: no
# entry of a program's run path (RUNPATH or RPATH) may be empty or relative,
# since the loader reads those against the working directory, which is the
# user's (certcheck reads ../<host> from it). Each program is also run from a
# directory holding an empty file under the name of every library it needs,
# libc.so.6 and libcrypto.so.3 among them: it must answer --version there as
# it does from a directory without them.
#
# usage: run-path.sh PROGRAM...
# environment: SM2TOOLS_EMULATOR, the command a cross build's programs run
# through (empty: none).
set -eu
[ $# -ge 1 ] || { echo "usage: $0 PROGRAM..." >&2; exit 2; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail=0
problem() { echo "FAIL: $*"; fail=1; }

for program in "$@"; do
    case $program in
        /*) ;;
        *) program=$(pwd)/$program ;;
    esac
    [ -x "$program" ] || { problem "$program is not an executable file"; continue; }
    readelf -d "$program" > "$scratch/dynamic" || { problem "readelf cannot read $program"; continue; }
    paths=$(sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]$/\2/p' "$scratch/dynamic")
    if [ -n "$paths" ]; then
        # One line per entry; an empty line is an empty entry.
        printf '%s\n' "$paths" | tr ':' '\n' > "$scratch/entries"
        while IFS= read -r entry; do
            case $entry in
                /*) ;;
                *) problem "$program has the run path [$paths]: the entry \"$entry\" is read against the working directory" ;;
            esac
        done < "$scratch/entries"
    fi

    rm -rf "$scratch/planted" "$scratch/clean"
    mkdir "$scratch/planted" "$scratch/clean"
    needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' "$scratch/dynamic")
    for lib in libc.so.6 libcrypto.so.3 $needed; do
        : > "$scratch/planted/$lib"
    done
    for where in clean planted; do
        status=0
        # shellcheck disable=SC2086
        (cd "$scratch/$where" && ${SM2TOOLS_EMULATOR:-} "$program" --version) \
            > "$scratch/$where.out" 2> "$scratch/$where.err" < /dev/null || status=$?
        echo "$status" > "$scratch/$where.status"
    done
    [ "$(cat "$scratch/clean.status")" -eq 0 ] ||
        problem "$program --version exits $(cat "$scratch/clean.status"): $(cat "$scratch/clean.err")"
    if ! cmp -s "$scratch/clean.out" "$scratch/planted.out" || ! cmp -s "$scratch/clean.err" "$scratch/planted.err" ||
        ! cmp -s "$scratch/clean.status" "$scratch/planted.status"; then
        problem "$program --version, run beside empty files named $(echo libc.so.6 libcrypto.so.3 $needed), exits $(cat "$scratch/planted.status") and prints: $(cat "$scratch/planted.out" "$scratch/planted.err")"
    fi
done
[ $fail -eq 0 ] && echo "$# programs: every run path entry absolute, no library taken from the working directory"
exit $fail
