#!/bin/sh
# Builds the programs and runs each on the bundled sample data, passing
# through exactly what it prints, and its exit status.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
# The demo builds no test variants and runs no release checks or lint: it needs less.
export SM2TOOLS_MATRIX=0 SM2TOOLS_SANITIZER_TESTS=OFF SM2TOOLS_VALGRIND_TESTS=OFF SM2TOOLS_SWEEP_TESTS=OFF \
    SM2TOOLS_RELEASE_TESTS=OFF SM2TOOLS_LINT_TESTS=OFF
"$top/scripts/setup.sh"
. "$top/scripts/openssl-args.sh"
build="$top/build"
# The demo's programs, and what `cmake --install build` installs beside the
# shipped ones (their manual pages and changelog); not the test suite.
targets="sigverify eckeygen sigverify-test manpages changelog"
[ "$with_certcheck" -eq 0 ] || targets="certcheck certcheck-test $targets"
# shellcheck disable=SC2086
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release $cmake_args >/dev/null
# As many jobs as processors: "--parallel" alone lets make start any number.
# shellcheck disable=SC2086
cmake --build "$build" --parallel "$(nproc)" --target $targets >/dev/null

demo=$(mktemp -d)
trap 'rm -rf "$demo"' EXIT
# A cross build's programs run through the target's emulator.
show() {
    printf '\n$ %s    # %s\n' "$1" "$2"
    set +e
    # shellcheck disable=SC2086
    $target_emulator "$3"
    status=$?
    set -e
    printf '[exit status %d]\n' "$status"
}

# The demo programs are built from the same sources with paths inside a
# scratch directory; the shipped ones read the configured absolute paths.
mkdir -p "$demo/eckeygen" "$demo/certcheck/run" "$demo/certcheck/证书验证问题" "$demo/sigverify/run" "$demo/sigverify/tumsek"

cd "$demo/eckeygen"
show "eckeygen" "make a P-256 key pair" "$build/eckeygen/eckeygen"
ls -l "$demo/eckeygen" | sed 1d | awk '{print "  " $1 "  " $NF}'

# The SM2 samples are signed with the empty identifier and with GM/T 0009's
# "1234567812345678": the library's default decides which one verifies.
if [ "$with_certcheck" -eq 1 ]; then
    cd "$demo/certcheck/run"
    cp "$top/samples/certcheck/issuer_public.pem" "$demo/certcheck/证书验证问题/国密SM2服务器根证书V3_client.pem"
    cp "$top/samples/certcheck/server.pem" "$demo/certcheck/sm2.example.com"
    show "certcheck" "sample certificate, issued by the sample root with the empty identifier" "$build/tests/certcheck-test"
    cp "$top/samples/certcheck/server_gmid.pem" "$demo/certcheck/sm2.example.com"
    show "certcheck" "the same, issued with identifier 1234567812345678" "$build/tests/certcheck-test"
    cp "$top/samples/certcheck/server_tampered.pem" "$demo/certcheck/sm2.example.com"
    show "certcheck" "the first with one byte of its subject changed" "$build/tests/certcheck-test"
fi

cd "$demo/sigverify/run"
cp "$top/samples/sigverify/sm2_client.pem" client.pem
cp "$top/samples/sigverify/signed_data.der" ../tumsek/signed_data.der
cp "$top/samples/sigverify/sm2_signature.der" ../tumsek/signature_value_bytes.der
show "sigverify" "sample SM2 signature over the sample data, with the empty identifier" "$build/tests/sigverify-test"
cp "$top/samples/sigverify/sm2_signature_gmid.der" ../tumsek/signature_value_bytes.der
show "sigverify" "the same, with identifier 1234567812345678" "$build/tests/sigverify-test"
printf 'tampered' >> ../tumsek/signed_data.der
show "sigverify" "the last over tampered data" "$build/tests/sigverify-test"
