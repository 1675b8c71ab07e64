#!/bin/sh
# eckeygen on a full file system: in a private mount namespace a small tmpfs
# holds an earlier key pair and a file that takes the rest of the space. The
# run must fail with one line, exit 1, and leave the directory as it was.
# Each given program (plain, sanitizer build, or a wrapper command and the
# program) is run in turn.
#
# usage: eckeygen-disk-full.sh "PROGRAM [ARGS]" ...
set -eu
. "$(dirname "$0")/namespace.sh"
require_mount_namespace
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/run"
fail=0
for program in "$@"; do
    export program scratch
    unshare --mount --propagation private sh -eu -c '
        mount -t tmpfs -o size=64k,mode=755 sm2tools-test "$scratch/run"
        cd "$scratch/run"
        printf "old private key\n" > private_key.pem
        chmod 600 private_key.pem
        printf "old public key\n" > public_key.pem
        dd if=/dev/zero of=filler bs=1024 2>/dev/null || true
        ls -lA --time-style=+ . | sed 1d > "$scratch/before"
        cat private_key.pem public_key.pem > "$scratch/before.content"
        set +e
        $program > "$scratch/out" 2> "$scratch/err"
        echo $? > "$scratch/status"
        set -e
        ls -lA --time-style=+ . | sed 1d > "$scratch/after"
        cat private_key.pem public_key.pem > "$scratch/after.content"
    '
    printf 'Error: Failed to save private_key.pem: No space left on device.\n' > "$scratch/expected.err"
    if [ "$(cat "$scratch/status")" != 1 ] || [ -s "$scratch/out" ] || ! cmp -s "$scratch/err" "$scratch/expected.err" ||
       ! cmp -s "$scratch/before" "$scratch/after" || ! cmp -s "$scratch/before.content" "$scratch/after.content"; then
        echo "FAIL: $program on a full file system: status $(cat "$scratch/status")"
        echo "--- stdout"; cat "$scratch/out"; echo "--- stderr"; cat "$scratch/err"
        echo "--- directory before"; cat "$scratch/before"; echo "--- after"; cat "$scratch/after"
        fail=1
    else
        echo "ok: $program on a full file system"
    fi
done
exit $fail
