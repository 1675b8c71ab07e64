#!/bin/sh
# Configuring against an OpenSSL certcheck cannot use must stop with a clear
# message: older than 3.0 (naming both ways out), built without SM2 or SM3,
# or without libcrypto.a; a named prefix that holds no OpenSSL, and headers
# that are not the linked library's stop it too, and the scripts' own check. Fake installations (just the headers and library files the
# configure step looks at) stand in for real ones.
#
# usage: configure-checks.sh SOURCE_DIR [CMAKE_ARG...]
# The CMake arguments (a cross build's toolchain file) go to every configure;
# SM2TOOLS_MULTIARCH names the build's multiarch directory (default: the
# host compiler's).
set -eu
src=$1
shift
cmake_extra="$*"
# The cases are about the OpenSSL prefixes: a cross build comes in through
# the arguments above, not through the scripts' target.
unset SM2TOOLS_TARGET
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail=0

fake() {  # dir major minor patch conf-line
    mkdir -p "$1/include/openssl" "$1/lib"
    cat > "$1/include/openssl/opensslv.h" <<H
#define OPENSSL_VERSION_TEXT "OpenSSL $2.$3.$4  fake"
#define OPENSSL_VERSION_NUMBER 0x$(printf '%x%02x%02x00fL' "$2" "$3" "$4")
H
    if [ "$2" -ge 3 ]; then
        cat >> "$1/include/openssl/opensslv.h" <<H
#define OPENSSL_VERSION_MAJOR $2
#define OPENSSL_VERSION_MINOR $3
#define OPENSSL_VERSION_PATCH $4
#define OPENSSL_VERSION_STR "$2.$3.$4"
H
    fi
    printf '%s\n' "$5" > "$1/include/openssl/opensslconf.h"
    : > "$1/include/openssl/ssl.h"
    : > "$1/lib/libcrypto.a"
    : > "$1/lib/libcrypto.so"
    : > "$1/lib/libssl.so"
}
fake "$scratch/old" 1 1 1 ""
fake "$scratch/nosm2" 3 0 9 "#define OPENSSL_NO_SM2"
fake "$scratch/nosm3" 3 2 1 "#define OPENSSL_NO_SM3"
fake "$scratch/nostatic" 3 0 9 ""
rm "$scratch/nostatic/lib/libcrypto.a"

expect_failure() {  # name message-fragment cmake-args...
    name=$1 fragment=$2
    shift 2
    # shellcheck disable=SC2086
    if cmake -S "$src" -B "$scratch/build-$name" -DBUILD_TESTING=OFF $cmake_extra "$@" > "$scratch/$name.log" 2>&1; then
        echo "FAIL: $name: configure succeeded"; fail=1
    # CMake wraps its messages: look in the log as one line.
    elif ! tr '\n' ' ' < "$scratch/$name.log" | tr -s ' ' | grep -qF -e "$fragment"; then
        echo "FAIL: $name: no message containing: $fragment"; cat "$scratch/$name.log"; fail=1
    else
        echo "ok: $name: $fragment"
    fi
}
expect_failure certcheck-1.1.1 "certcheck needs OpenSSL 3.x" -DCERTCHECK_OPENSSL_ROOT_DIR="$scratch/old"
expect_failure certcheck-no-sm2 "certcheck needs SM2 and SM3" -DCERTCHECK_OPENSSL_ROOT_DIR="$scratch/nosm2"
expect_failure certcheck-no-sm3 "certcheck needs SM2 and SM3" -DCERTCHECK_OPENSSL_ROOT_DIR="$scratch/nosm3"
expect_failure certcheck-no-static "static libcrypto.a" -DCERTCHECK_OPENSSL_ROOT_DIR="$scratch/nostatic"
expect_failure certcheck-1.1.1-ways-out "-DCERTCHECK_OPENSSL_ROOT_DIR=<a 3.x prefix>" -DCERTCHECK_OPENSSL_ROOT_DIR="$scratch/old"
expect_failure certcheck-1.1.1-leave-out "-DSM2TOOLS_BUILD_CERTCHECK=OFF" -DCERTCHECK_OPENSSL_ROOT_DIR="$scratch/old"

# A named installation that is not there stops the configure, naming it,
# rather than falling back to the distribution's OpenSSL.
expect_failure certcheck-root-missing "prefix: '$scratch/missing'" -DCERTCHECK_OPENSSL_ROOT_DIR="$scratch/missing"
expect_failure shared-root-missing "OPENSSL_ROOT_DIR=$scratch/missing holds no usable OpenSSL" \
    -DOPENSSL_ROOT_DIR="$scratch/missing" -DSM2TOOLS_BUILD_CERTCHECK=OFF

# The scripts stop the same way before they configure, with one line.
expect_script_failure() {  # name expected-line VAR=VALUE
    if env "$3" sh -c ". '$src/scripts/openssl-args.sh'" > "$scratch/$1.out" 2> "$scratch/$1.err"; then
        echo "FAIL: $1: openssl-args.sh went on"; cat "$scratch/$1.out"; fail=1
    elif [ -s "$scratch/$1.out" ] || [ "$(cat "$scratch/$1.err")" != "$2" ]; then
        echo "FAIL: $1: expected only this on standard error: $2"; cat "$scratch/$1.out" "$scratch/$1.err"; fail=1
    else
        echo "ok: $1: $2"
    fi
}
expect_script_failure script-certcheck-root-missing "CERTCHECK_OPENSSL_ROOT_DIR=$scratch/missing holds no usable \
OpenSSL (include/openssl/opensslv.h and libcrypto.a in lib64 or lib)." CERTCHECK_OPENSSL_ROOT_DIR="$scratch/missing"
expect_script_failure script-certcheck-root-no-static "CERTCHECK_OPENSSL_ROOT_DIR=$scratch/nostatic holds no usable \
OpenSSL (include/openssl/opensslv.h and libcrypto.a in lib64 or lib)." CERTCHECK_OPENSSL_ROOT_DIR="$scratch/nostatic"
expect_script_failure script-certcheck-root-old "CERTCHECK_OPENSSL_ROOT_DIR=$scratch/old holds an OpenSSL older \
than 3.0; certcheck needs a 3.x." CERTCHECK_OPENSSL_ROOT_DIR="$scratch/old"
expect_script_failure script-shared-root-missing "OPENSSL_ROOT_DIR=$scratch/missing holds no usable OpenSSL \
(include/openssl/opensslv.h and a shared libcrypto.so in lib64 or lib)." OPENSSL_ROOT_DIR="$scratch/missing"

# The system's headers with another version number, beside its libraries.
mkdir -p "$scratch/mismatch/include/openssl" "$scratch/mismatch/lib"
multiarch=${SM2TOOLS_MULTIARCH:-$(cc -print-multiarch 2>/dev/null || true)}
for dir in /usr/include/openssl "/usr/include/$multiarch/openssl"; do
    [ -d "$dir" ] && cp "$dir"/*.h "$scratch/mismatch/include/openssl/"
done
printf '#undef OPENSSL_VERSION_NUMBER\n#define OPENSSL_VERSION_NUMBER 0x20000000L\n' >> "$scratch/mismatch/include/openssl/opensslv.h"
for lib in libcrypto.so libssl.so; do
    real=$(ls /usr/lib/"$multiarch"/"$lib" /usr/lib/*/"$lib" /usr/lib/"$lib" 2>/dev/null | head -n 1)
    ln -s "$real" "$scratch/mismatch/lib/$lib"
done
expect_failure headers-not-the-librarys "are not those of the library it links" \
    -DOPENSSL_ROOT_DIR="$scratch/mismatch" -DSM2TOOLS_BUILD_CERTCHECK=OFF
exit $fail
