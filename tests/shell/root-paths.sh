#!/bin/sh
# The programs built with their files in the root directory ("/name"), at
# absolute paths that hold "..", and at relative ones that climb with "..",
# each run in a chroot of its own: they must print what their ordinary test
# builds print on the same files, and eckeygen must leave its pair exactly
# where its paths say. The directory of "/private_key.pem" is "/".
#
# usage: root-paths.sh CERTCHECK_ROOT CERTCHECK_NESTED CERTCHECK_TEST \
#            SIGVERIFY_ROOT SIGVERIFY_NESTED SIGVERIFY_TEST ECKEYGEN_ROOT ECKEYGEN_NESTED \
#            SAMPLES TEST_HOST TEST_KEY_PATH TEST_SIG_PATH TEST_DATA_PATH
# The certcheck ones are "-" where certcheck is not built. The paths the
# builds were made with are those in tests/CMakeLists.txt.
set -eu
[ $# -eq 13 ] || { echo "usage: $0 (see the script)" >&2; exit 2; }
cc_root=$1 cc_nested=$2 cc_test=$3 sv_root=$4 sv_nested=$5 sv_test=$6 ek_root=$7 ek_nested=$8 samples=$9
shift 9
test_host=$1 test_key=$2 test_sig=$3 test_data=$4
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIPPED: needs root for chroot"
    exit 77
fi
if [ -n "${SM2TOOLS_EMULATOR:-}" ]; then
    echo "SKIPPED: the programs run through an emulator, which a chroot would need too"
    exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"
fail=0
# The pair check reads the private key with the openssl command.
. "$(dirname "$0")/openssl-command.sh"
choose_openssl /usr/bin/openssl
place() { mkdir -p "$(dirname "$2")"; cp "$1" "$2"; }

# A root holding the program at /bin/program and the libraries it loads.
make_root() {  # root program
    mkdir -p "$1/bin" "$1/run"
    cp "$2" "$1/bin/program"
    for lib in $(ldd "$2" | sed -n 's/.*=> \(\/[^ ]*\) .*/\1/p; s/^[[:space:]]*\(\/[^ ]*\) (.*/\1/p'); do
        place "$lib" "$1$lib"
    done
}
# Runs the program in its root with the working directory given.
run_in_root() {  # root cwd name
    set +e
    chroot "$1" sh -c "cd '$2' && /bin/program" > "$scratch/$3.out" 2> "$scratch/$3.err" < /dev/null
    echo $? > "$scratch/$3.status"
    set -e
}
# chroot runs the command through the root's own shell.
add_shell() {  # root
    place /bin/sh "$1/bin/sh"
    for lib in $(ldd /bin/sh | sed -n 's/.*=> \(\/[^ ]*\) .*/\1/p; s/^[[:space:]]*\(\/[^ ]*\) (.*/\1/p'); do
        [ -e "$1$lib" ] || place "$lib" "$1$lib"
    done
}
expect() {  # name status expected-stdout-file
    if [ "$(cat "$scratch/$1.status")" != "$2" ] || ! cmp -s "$3" "$scratch/$1.out" || [ -s "$scratch/$1.err" ]; then
        echo "FAIL: $1: status $(cat "$scratch/$1.status")"
        echo "--- stdout"; cat "$scratch/$1.out"; echo "--- expected"; cat "$3"; echo "--- stderr"; cat "$scratch/$1.err"
        fail=1
    else
        echo "ok: $1"
    fi
}

# Expected outputs: the ordinary test builds in their own layout, on the
# sample that verifies with this library (the first one if none does).
mkdir -p "$scratch/expect/run"
choose() {  # program out-name sample... (placed by the caller's place_sample)
    what=$1 out=$2
    shift 2
    for sample in "$@"; do
        place_sample "$sample"
        (cd "$scratch/expect/run" && "$what") > "$scratch/$out" 2>/dev/null || true
        if grep -q 'ret = 1' "$scratch/$out"; then
            chosen=$sample
            return
        fi
    done
    chosen=$1
    place_sample "$chosen"
    (cd "$scratch/expect/run" && "$what") > "$scratch/$out" 2>/dev/null || true
}
if [ "$cc_test" != - ]; then
    place "$samples/certcheck/issuer_public.pem" "$scratch/expect/run/$test_key"
    place_sample() { place "$samples/certcheck/$1" "$scratch/expect/$test_host"; }
    choose "$cc_test" certcheck.expected server.pem server_gmid.pem
    cert=$chosen
    for build in root nested; do
        program=$cc_root
        [ $build = root ] || program=$cc_nested
        r=$scratch/certcheck-$build
        make_root "$r" "$program"
        add_shell "$r"
        place "$samples/certcheck/$cert" "$r/server.pem"
        if [ $build = root ]; then
            place "$samples/certcheck/issuer_public.pem" "$r/issuer_public.pem"
            # From "/", "../server.pem" is "/server.pem" too.
            run_in_root "$r" / certcheck-root
        else
            mkdir -p "$r/etc/sm2"
            place "$samples/certcheck/issuer_public.pem" "$r/etc/sm2-keys/issuer_public.pem"
            run_in_root "$r" /run certcheck-nested
        fi
        expect "certcheck-$build" 0 "$scratch/certcheck.expected"
    done
fi

place "$samples/sigverify/sm2_client.pem" "$scratch/expect/run/client.pem"
place "$samples/sigverify/signed_data.der" "$scratch/expect/run/$test_data"
place_sample() { place "$samples/sigverify/$1" "$scratch/expect/run/$test_sig"; }
choose "$sv_test" sigverify.expected sm2_signature.der sm2_signature_gmid.der
sig=$chosen
r=$scratch/sigverify-root
make_root "$r" "$sv_root"
add_shell "$r"
place "$samples/sigverify/sm2_client.pem" "$r/client.pem"
place "$samples/sigverify/$sig" "$r/signature.der"
place "$samples/sigverify/signed_data.der" "$r/data.der"
run_in_root "$r" / sigverify-root
expect sigverify-root 0 "$scratch/sigverify.expected"
r=$scratch/sigverify-nested
make_root "$r" "$sv_nested"
add_shell "$r"
mkdir -p "$r/srv/keys" "$r/srv/data"
place "$samples/sigverify/sm2_client.pem" "$r/srv/keys/client.pem"
place "$samples/sigverify/$sig" "$r/sig/signature.der"
place "$samples/sigverify/signed_data.der" "$r/srv/data/data.der"
run_in_root "$r" /run sigverify-nested
expect sigverify-nested 0 "$scratch/sigverify.expected"

# eckeygen: the pair where the paths say, and nothing else beside it; that
# the two keys match, where an openssl command runs.
pair_ok() {  # name private public
    if [ ! -f "$2" ] || [ ! -f "$3" ] || [ "$(stat -c %a "$2")" != 600 ] ||
        { [ -n "$openssl" ] && ! "$openssl" pkey -in "$2" -pubout 2>/dev/null | cmp -s - "$3"; }; then
        echo "FAIL: $1: no matching pair at $2 and $3"
        ls -la "$(dirname "$2")" "$(dirname "$3")"
        fail=1
    elif [ -z "$openssl" ]; then
        echo "$1: whether the two keys match left out: no openssl command runs (above)"
    fi
}
r=$scratch/eckeygen-root
make_root "$r" "$ek_root"
add_shell "$r"
printf 'ECC key pair generated and saved as /private_key.pem and /public_key.pem.\n' > "$scratch/eckeygen-root.expected"
run_in_root "$r" / eckeygen-root
expect eckeygen-root 0 "$scratch/eckeygen-root.expected"
pair_ok eckeygen-root "$r/private_key.pem" "$r/public_key.pem"
# A second run replaces the pair in place, which takes the directory "/".
cp "$r/public_key.pem" "$scratch/first.pem"
run_in_root "$r" /run eckeygen-root-again
expect eckeygen-root-again 0 "$scratch/eckeygen-root.expected"
pair_ok eckeygen-root-again "$r/private_key.pem" "$r/public_key.pem"
cmp -s "$scratch/first.pem" "$r/public_key.pem" && { echo "FAIL: eckeygen-root: the second run left the first pair"; fail=1; }
left=$(cd "$r" && find . -maxdepth 1 -type f | sort | tr '\n' ' ')
[ "$left" = "./private_key.pem ./public_key.pem " ] || { echo "FAIL: eckeygen-root: / holds the files $left"; fail=1; }
r=$scratch/eckeygen-nested
make_root "$r" "$ek_nested"
add_shell "$r"
mkdir -p "$r/keys" "$r/pub"
printf 'ECC key pair generated and saved as /keys/../keys/private_key.pem and ../pub/public_key.pem.\n' \
    > "$scratch/eckeygen-nested.expected"
run_in_root "$r" /run eckeygen-nested
expect eckeygen-nested 0 "$scratch/eckeygen-nested.expected"
pair_ok eckeygen-nested "$r/keys/private_key.pem" "$r/pub/public_key.pem"
left=$(cd "$r" && find keys pub run | sort | tr '\n' ' ')
[ "$left" = "keys keys/private_key.pem pub pub/public_key.pem run " ] ||
    { echo "FAIL: eckeygen-nested: the directories hold $left"; fail=1; }
exit $fail
