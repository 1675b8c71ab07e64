#!/bin/sh
# Times sigverify over a large data file against the openssl command doing
# the same hashing, and reports each command's peak memory. Not a test.
#
# usage: bench/sigverify-bench.sh [SIZE_MIB [ROUNDS]]    (default 256 MiB, 15 rounds)
#
# In a temporary directory it makes an SM2 key, a data file of SIZE_MIB MiB
# and an SM3 signature over it with the openssl command, builds sigverify
# from this source tree with its three paths pointing there, and then, in
# each of ROUNDS rounds, runs back to back:
#   sigverify                                        (the program)
#   openssl dgst -sm3 DATA                           (hashing only: the floor)
#   openssl dgst -sm3 -verify PUB -signature SIG DATA
# Each ratio is taken round by round, so a drift of the machine's speed hits
# both sides alike; the medians are printed. Peak memory is the largest
# maximum resident set size GNU time (/usr/bin/time) saw for the command.
#
# Needs: openssl, cmake and a C++ compiler, GNU time, GNU date, awk.
# SIGVERIFY_BENCH_CMAKE_ARGS adds arguments to the configure step, such as
# -DCERTCHECK_OPENSSL_ROOT_DIR=...; SIGVERIFY_BENCH_KEEP=1 keeps the directory.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
size_mib=${1:-256}
rounds=${2:-15}
case $size_mib in '' | *[!0-9]*) echo "SIZE_MIB must be a whole number of MiB" >&2; exit 2 ;; esac
case $rounds in '' | *[!0-9]* | 0) echo "ROUNDS must be a positive whole number" >&2; exit 2 ;; esac
for tool in openssl cmake /usr/bin/time awk; do
    command -v "$tool" >/dev/null 2>&1 || { echo "needs $tool" >&2; exit 2; }
done

tmp=$(mktemp -d)
if [ "${SIGVERIFY_BENCH_KEEP:-}" = 1 ]; then
    echo "keeping $tmp" >&2
else
    trap 'rm -rf "$tmp"' EXIT
fi

echo "building sigverify ..." >&2
# shellcheck disable=SC2086
if ! { cmake -S "$top" -B "$tmp/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DSIGVERIFY_PUBLIC_KEY_PATH="$tmp/client.pem" \
    -DSIGVERIFY_SIGNATURE_PATH="$tmp/signature.der" \
    -DSIGVERIFY_DATA_PATH="$tmp/data.bin" ${SIGVERIFY_BENCH_CMAKE_ARGS:-} &&
    cmake --build "$tmp/build" --target sigverify; } >"$tmp/build.log" 2>&1; then
    cat "$tmp/build.log" >&2
    exit 1
fi
sigverify="$tmp/build/sigverify/sigverify"

echo "making a $size_mib MiB data file, an SM2 key and a signature ..." >&2
openssl genpkey -algorithm SM2 -out "$tmp/sm2.key" 2>/dev/null
openssl pkey -in "$tmp/sm2.key" -pubout -out "$tmp/client.pem"
head -c "$((size_mib * 1048576))" /dev/urandom >"$tmp/data.bin"
openssl dgst -sm3 -sign "$tmp/sm2.key" -out "$tmp/signature.der" "$tmp/data.bin"

# Every command must give its success answer before anything is timed.
"$sigverify" >"$tmp/out" 2>&1 || true
grep -q 'ret = 1 ;' "$tmp/out" || { echo "sigverify does not verify:" >&2; cat "$tmp/out" >&2; exit 1; }
openssl dgst -sm3 -verify "$tmp/client.pem" -signature "$tmp/signature.der" "$tmp/data.bin" >"$tmp/out"
grep -q 'Verified OK' "$tmp/out" || { echo "openssl dgst -verify does not verify" >&2; exit 1; }

# timed NAME CMD...: one run; appends its wall seconds and peak KiB to NAME's lists.
timed() {
    name=$1
    shift
    t0=$(date +%s%N)
    /usr/bin/time -f %M -o "$tmp/$name.rss" "$@" >/dev/null 2>&1 || true
    t1=$(date +%s%N)
    echo "$t0 $t1" | awk '{ printf "%.6f\n", ($2 - $1) / 1e9 }' >>"$tmp/$name.wall"
    cat "$tmp/$name.rss" >>"$tmp/$name.peak"
}
run_sigverify() { timed sigverify "$sigverify"; }
run_hash() { timed hash openssl dgst -sm3 "$tmp/data.bin"; }
run_verify() { timed verify openssl dgst -sm3 -verify "$tmp/client.pem" -signature "$tmp/signature.der" "$tmp/data.bin"; }

cat "$tmp/data.bin" >/dev/null  # from the page cache from here on
run_sigverify
run_hash
run_verify  # warm-up round, not counted
rm -f "$tmp"/*.wall "$tmp"/*.peak

echo "timing $rounds rounds ..." >&2
i=0
while [ "$i" -lt "$rounds" ]; do
    # The order turns round each time, so that no command always runs first.
    case $((i % 3)) in
    0) run_sigverify; run_hash; run_verify ;;
    1) run_hash; run_verify; run_sigverify ;;
    2) run_verify; run_sigverify; run_hash ;;
    esac
    i=$((i + 1))
done

median() { sort -g | awk '{ v[NR] = $1 } END { m = int((NR + 1) / 2); print (NR % 2) ? v[m] : (v[m] + v[m + 1]) / 2 }'; }
# The median ratio, and the quartiles that show how noisy the machine was.
ratios() {
    paste "$tmp/sigverify.wall" "$tmp/$1.wall" | awk '{ printf "%.6f\n", $1 / $2 }' | sort -g |
        awk '{ v[NR] = $1 } END { m = int((NR + 1) / 2); q1 = int((NR + 3) / 4); q3 = int((3 * NR + 3) / 4);
              printf "median ratio %.3f (quartiles %.3f, %.3f)", (NR % 2) ? v[m] : (v[m] + v[m + 1]) / 2, v[q1], v[q3] }'
}
peak() { sort -g "$tmp/$1.peak" | tail -n 1 | awk '{ printf "%.1f MiB", $1 / 1024 }'; }
wall() { median <"$tmp/$1.wall" | awk '{ printf "%.3f s", $1 }'; }

echo "data: $size_mib MiB from the page cache, $rounds rounds; $(openssl version)"
printf '%-48s %12s %12s\n' "command" "median wall" "peak memory"
printf '%-48s %12s %12s\n' "sigverify" "$(wall sigverify)" "$(peak sigverify)"
printf '%-48s %12s %12s\n' "openssl dgst -sm3 DATA" "$(wall hash)" "$(peak hash)"
printf '%-48s %12s %12s\n' "openssl dgst -sm3 -verify PUB -signature SIG DATA" "$(wall verify)" "$(peak verify)"
printf 'sigverify / openssl dgst -sm3:          %s\n' "$(ratios hash)"
printf 'sigverify / openssl dgst -sm3 -verify:  %s\n' "$(ratios verify)"
