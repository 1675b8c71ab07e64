# shellcheck shell=sh
# Sourced by demo.sh and test.sh once the packages are in: sets cmake_args
# for the OpenSSL installations the build uses, from OPENSSL_ROOT_DIR and
# CERTCHECK_OPENSSL_ROOT_DIR in the environment (empty: the distribution's),
# and with_certcheck; for SM2TOOLS_TARGET (a cross build), the toolchain file
# and target_emulator, the command the target's programs run through. A named
# installation must be there and usable, or the run stops naming it.
# certcheck needs a 3.x: only where nothing was named and the distribution's
# OpenSSL is older is it left out, with a notice that says how to build it.
# SM2TOOLS_SYSTEM_OPENSSL_PREFIX (default /usr) is where the distribution's
# headers are looked for when nothing is named, and a cross build's target
# libcrypto.a (under lib/<triplet>); the tests point it at fake
# installations to take the branches of other systems.

# The major version the headers under $1/include declare ("1" for 1.x, whose
# headers have no OPENSSL_VERSION_MAJOR), or nothing when there are none.
openssl_major() {
    header=$1/include/openssl/opensslv.h
    [ -f "$header" ] || return 0
    major=$(sed -n 's/^# *define  *OPENSSL_VERSION_MAJOR  *\([0-9][0-9]*\).*/\1/p' "$header" | head -n 1)
    echo "${major:-1}"
}
# Whether $1 holds a library named $2 in one of the usual library directories.
has_library() {
    for d in "$1/lib64" "$1/lib" "$1/lib/${SM2TOOLS_TARGET:-$(gcc -dumpmachine 2>/dev/null)}"; do
        [ -e "$d/$2" ] && return 0
    done
    return 1
}
openssl_args_fail() {
    echo "$*" >&2
    exit 1
}

cmake_args=""
system_prefix=${SM2TOOLS_SYSTEM_OPENSSL_PREFIX:-/usr}
# A cross build: cmake/toolchain-<triplet>.cmake, whose compiler and emulator
# must be there. The sanitizers and valgrind do not run under the emulator:
# asked for (any value CMake reads as true, as cmake itself says), they stop
# the run; any false spelling means off.
target_emulator=""
target_lib=""
if [ -n "${SM2TOOLS_TARGET:-}" ]; then
    # shellcheck disable=SC2154 # top: set by the script that sources this one
    toolchain=$top/cmake/toolchain-$SM2TOOLS_TARGET.cmake
    [ -f "$toolchain" ] || openssl_args_fail "SM2TOOLS_TARGET=$SM2TOOLS_TARGET: no toolchain file $toolchain."
    for tool in "$SM2TOOLS_TARGET-gcc" "$SM2TOOLS_TARGET-g++"; do
        command -v "$tool" > /dev/null 2>&1 ||
            openssl_args_fail "SM2TOOLS_TARGET=$SM2TOOLS_TARGET: the cross compiler $tool is not installed."
    done
    target_emulator=$(sed -n 's/^set(SM2TOOLS_TARGET_EMULATOR \(.*\))$/\1/p' "$toolchain")
    command -v "$target_emulator" > /dev/null 2>&1 ||
        openssl_args_fail "SM2TOOLS_TARGET=$SM2TOOLS_TARGET: the emulator $target_emulator (qemu-user) is not installed."
    target_emulator="$target_emulator -L /"
    target_lib=$system_prefix/lib/$SM2TOOLS_TARGET
    for option in SM2TOOLS_SANITIZER_TESTS SM2TOOLS_VALGRIND_TESTS; do
        eval "value=\${$option:-}"
        if [ -n "$value" ]; then
            truth=$(cmake "-DVALUE=$value" -P "$top/cmake/Sm2ToolsTruth.cmake" 2>&1) || true
            case $truth in
                false) ;;
                true) openssl_args_fail "SM2TOOLS_TARGET=$SM2TOOLS_TARGET: $option=$value cannot be honoured:" \
                    "the sanitizer builds and valgrind do not run under the emulator." ;;
                *) openssl_args_fail "SM2TOOLS_TARGET=$SM2TOOLS_TARGET: cmake cannot say how it reads $option=$value:" \
                    "$truth" ;;
            esac
        fi
        eval "$option=OFF"
    done
    cmake_args="$cmake_args -DCMAKE_TOOLCHAIN_FILE=$toolchain"
fi
if [ -n "${OPENSSL_ROOT_DIR:-}" ]; then
    if [ -z "$(openssl_major "$OPENSSL_ROOT_DIR")" ] || ! has_library "$OPENSSL_ROOT_DIR" libcrypto.so; then
        openssl_args_fail "OPENSSL_ROOT_DIR=$OPENSSL_ROOT_DIR holds no usable OpenSSL" \
            "(include/openssl/opensslv.h and a shared libcrypto.so in lib64 or lib)."
    fi
    cmake_args="$cmake_args -DOPENSSL_ROOT_DIR=$OPENSSL_ROOT_DIR"
fi
# with_certcheck is read by the script that sources this one.
# shellcheck disable=SC2034
if [ -n "${CERTCHECK_OPENSSL_ROOT_DIR:-}" ]; then
    certcheck_major=$(openssl_major "$CERTCHECK_OPENSSL_ROOT_DIR")
    if [ -z "$certcheck_major" ] || ! has_library "$CERTCHECK_OPENSSL_ROOT_DIR" libcrypto.a; then
        openssl_args_fail "CERTCHECK_OPENSSL_ROOT_DIR=$CERTCHECK_OPENSSL_ROOT_DIR holds no usable OpenSSL" \
            "(include/openssl/opensslv.h and libcrypto.a in lib64 or lib)."
    fi
    if [ "$certcheck_major" -lt 3 ]; then
        openssl_args_fail "CERTCHECK_OPENSSL_ROOT_DIR=$CERTCHECK_OPENSSL_ROOT_DIR holds an OpenSSL older than 3.0;" \
            "certcheck needs a 3.x."
    fi
    with_certcheck=1
    cmake_args="$cmake_args -DCERTCHECK_OPENSSL_ROOT_DIR=$CERTCHECK_OPENSSL_ROOT_DIR -DSM2TOOLS_BUILD_CERTCHECK=ON"
else
    certcheck_major=$(openssl_major "$system_prefix")
    if [ -z "$certcheck_major" ]; then
        openssl_args_fail "No OpenSSL headers in $system_prefix/include/openssl: install libssl-dev."
    fi
    if [ -n "$target_lib" ] && [ ! -e "$target_lib/libcrypto.a" ]; then
        openssl_args_fail "SM2TOOLS_TARGET=$SM2TOOLS_TARGET: no $target_lib/libcrypto.a: install the target's libssl-dev."
    fi
    if [ "$certcheck_major" -ge 3 ]; then
        with_certcheck=1
        cmake_args="$cmake_args -DSM2TOOLS_BUILD_CERTCHECK=ON"
    else
        with_certcheck=0
        cmake_args="$cmake_args -DSM2TOOLS_BUILD_CERTCHECK=OFF"
        echo "certcheck left out: it needs OpenSSL 3.x, and the OpenSSL in $system_prefix/include is older."
        echo "To build it too, give a 3.x installation: CERTCHECK_OPENSSL_ROOT_DIR=/usr/local $0"
    fi
fi
# The test variants and checks, where the environment switches them.
for option in SM2TOOLS_SANITIZER_TESTS SM2TOOLS_VALGRIND_TESTS SM2TOOLS_SWEEP_TESTS SM2TOOLS_RELEASE_TESTS \
    SM2TOOLS_LINT_TESTS; do
    eval "value=\${$option:-}"
    if [ -n "$value" ]; then
        cmake_args="$cmake_args -D$option=$value"
    fi
done
