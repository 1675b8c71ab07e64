#!/bin/sh
# Runs the shipped programs, built with their configured paths, at those
# paths: in a private mount namespace a tmpfs is laid over the deepest
# existing parent of each absolute path, so nothing outside is touched.
#
# Each must give its success output, and the two checks exactly what their
# test builds print on the same files.
#
# usage: real-paths.sh CERTCHECK CERTCHECK_TEST SIGVERIFY SIGVERIFY_TEST ECKEYGEN SAMPLES \
#            HOST KEY_PATH SIG_PATH DATA_PATH PUBKEY_PATH TEST_KEY_PATH TEST_SIG_PATH TEST_DATA_PATH
# CERTCHECK and CERTCHECK_TEST are "-" where certcheck is not built.
# environment: REAL_PATHS_CERT_SAMPLE, REAL_PATHS_SIG_SAMPLE: the samples that
# verify with this library (default server.pem, sm2_signature.der);
# REAL_PATHS_SIG_END: how sigverify ends on them, "verifies" (the default) or
# "init-fails"; SM2TOOLS_EMULATOR: the command a cross build's programs run
# through (empty: none).
set -eu
[ $# -eq 14 ] || { echo "usage: $0 (see the script)" >&2; exit 2; }
certcheck=$1 certcheck_test=$2 sigverify=$3 sigverify_test=$4 eckeygen=$5 samples=$6
host=$7 key_path=$8 sig_path=$9
shift 9
data_path=$1 pubkey_path=$2 test_key_path=$3 test_sig_path=$4 test_data_path=$5
cert_sample=${REAL_PATHS_CERT_SAMPLE:-server.pem}
sig_sample=${REAL_PATHS_SIG_SAMPLE:-sm2_signature.der}
case ${REAL_PATHS_SIG_END:-verifies} in
    verifies) sig_end='ret = 1 ;\r\n' ;;
    init-fails) sig_end='EVP_DigestVerifyInit failed ;\r\n' ;;
    *) echo "REAL_PATHS_SIG_END: unknown: $REAL_PATHS_SIG_END" >&2; exit 2 ;;
esac
with_certcheck=1
[ "$certcheck" != - ] || with_certcheck=0
emulator=${SM2TOOLS_EMULATOR:-}

. "$(dirname "$0")/namespace.sh"
require_mount_namespace

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"
mkdir -p "$scratch/bin" "$scratch/run" "$scratch/expect/run" "$scratch/keygen"
cp "$sigverify" "$eckeygen" "$scratch/bin/"
[ $with_certcheck -eq 0 ] || cp "$certcheck" "$scratch/bin/"

# Expected outputs: the test builds on the same files in their own layout.
place() { mkdir -p "$(dirname "$2")"; cp "$1" "$2"; }
place "$samples/certcheck/$cert_sample" "$scratch/expect/$host"
place "$samples/certcheck/issuer_public.pem" "$scratch/expect/run/$test_key_path"
place "$samples/sigverify/sm2_client.pem" "$scratch/expect/run/client.pem"
place "$samples/sigverify/$sig_sample" "$scratch/expect/run/$test_sig_path"
place "$samples/sigverify/signed_data.der" "$scratch/expect/run/$test_data_path"
ends_with() {  # file printf-format
    printf "$2" > "$scratch/end"
    tail -c "$(wc -c < "$scratch/end")" "$1" | cmp -s - "$scratch/end"
}
if [ $with_certcheck -eq 1 ]; then
    # shellcheck disable=SC2086
    (cd "$scratch/expect/run" && $emulator "$certcheck_test") > "$scratch/certcheck.expected"
    ends_with "$scratch/certcheck.expected" 'ret = 1\r\n' ||
        { echo "FAIL: the certcheck test build does not verify $cert_sample"; exit 1; }
fi
# shellcheck disable=SC2086
(cd "$scratch/expect/run" && $emulator "$sigverify_test") > "$scratch/sigverify.expected"
ends_with "$scratch/sigverify.expected" "$sig_end" ||
    { echo "FAIL: the sigverify test build does not end with $sig_end on $sig_sample"; exit 1; }

# The deepest existing ancestor of each absolute path gets the tmpfs.
mountpoint_for() {
    d=$(dirname "$1")
    while [ ! -d "$d" ]; do d=$(dirname "$d"); done
    [ "$d" != / ] || { echo "FAIL: no directory below / to lay a tmpfs over for $1" >&2; exit 1; }
    printf '%s\n' "$d"
}
mounts=""
for p in "$key_path" "$sig_path" "$data_path" "$pubkey_path"; do
    case $p in /*) mounts="$mounts$(mountpoint_for "$p")
" ;; esac
done
mounts=$(printf '%s' "$mounts" | sort -u)
before=""
for p in "$key_path" "$sig_path" "$data_path" "$pubkey_path"; do
    [ -e "$p" ] && before="$before$p
"
done

export emulator scratch host key_path sig_path data_path pubkey_path samples mounts cert_sample sig_sample with_certcheck
unshare --mount --propagation private sh -eu -c '
    for m in $mounts; do mount -t tmpfs -o mode=755 sm2tools-test "$m"; done
    place() { mkdir -p "$(dirname "$2")"; cp "$1" "$2"; }
    cd "$scratch/run"
    place "$samples/certcheck/$cert_sample" "$scratch/run/../$host"
    place "$samples/certcheck/issuer_public.pem" "$key_path"
    place "$samples/sigverify/sm2_client.pem" "$pubkey_path"
    place "$samples/sigverify/$sig_sample" "$sig_path"
    place "$samples/sigverify/signed_data.der" "$data_path"
    set +e
    if [ "$with_certcheck" -eq 1 ]; then
        $emulator "$scratch/bin/certcheck" > "$scratch/certcheck.out" 2> "$scratch/certcheck.err"
        echo $? > "$scratch/certcheck.status"
    fi
    $emulator "$scratch/bin/sigverify" > "$scratch/sigverify.out" 2> "$scratch/sigverify.err"
    echo $? > "$scratch/sigverify.status"
    cd "$scratch/keygen" && $emulator "$scratch/bin/eckeygen" > "$scratch/eckeygen.out" 2> "$scratch/eckeygen.err"
    echo $? > "$scratch/eckeygen.status"
'

fail=0
check() {  # name expected-status expected-stdout-file
    if [ "$(cat "$scratch/$1.status")" != "$2" ] || ! cmp -s "$3" "$scratch/$1.out" || [ -s "$scratch/$1.err" ]; then
        echo "FAIL: $1 at its real paths: status $(cat "$scratch/$1.status")"
        echo "--- stdout"; cat "$scratch/$1.out"; echo "--- stderr"; cat "$scratch/$1.err"
        fail=1
    else
        echo "ok: $1 at its real paths"
    fi
}
[ $with_certcheck -eq 0 ] || check certcheck 0 "$scratch/certcheck.expected"
check sigverify 0 "$scratch/sigverify.expected"
printf 'ECC key pair generated and saved as private_key.pem and public_key.pem.\n' > "$scratch/eckeygen.expected"
check eckeygen 0 "$scratch/eckeygen.expected"
# What was placed lived in the namespace only.
for p in "$key_path" "$sig_path" "$data_path" "$pubkey_path"; do
    case $p in /*) ;; *) continue ;; esac
    if [ -e "$p" ] && ! printf '%s' "$before" | grep -qxF "$p"; then
        echo "FAIL: $p exists outside the namespace"
        fail=1
    fi
done
exit $fail
