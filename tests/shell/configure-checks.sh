#!/bin/sh
# Configuring against an OpenSSL certcheck cannot use must stop with a clear
# message: older than 3.0 (naming both ways out), built without SM2 or SM3,
# or without libcrypto.a; a named prefix that holds no OpenSSL, and headers
# that are not the linked library's (the shared one, and certcheck's
# libcrypto.a) stop it too, and the scripts' own check. The default SM2
# identifier certcheck is configured with is the one of the series, either
# side of 4.0.0; libcrypto.pc's -lcrypto is not linked beside libcrypto.a.
# Fake installations (just the headers and library files the configure step
# looks at) stand in for real ones.
# A library that libcrypto.pc lists for certcheck's libcrypto.a and that is
# not there stops the configure with one message naming its package; with
# them all there it passes, pkg-config or not. The scripts' choice of cmake
# arguments is checked for each kind of installation named or found.
#
# usage: configure-checks.sh SOURCE_DIR [CERTCHECK_INCLUDE_DIR CERTCHECK_LIBCRYPTO_A]
# (the last two: the OpenSSL certcheck is built with here, for the case that
# configures against a copy of it; without them that case is left out)
# SM2TOOLS_CONFIGURE_ARGS: CMake arguments for every configure (a cross
# build's toolchain file); SM2TOOLS_MULTIARCH names the build's multiarch
# directory (default: the host compiler's).
set -eu
src=$1
cmake_extra=${SM2TOOLS_CONFIGURE_ARGS:-}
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

# The host name is a file name in the parent of the working directory.
expect_failure host-empty "CERTCHECK_SERVER_HOST is empty: certcheck reads its certificate from ../<name>" \
    -DCERTCHECK_SERVER_HOST=
expect_failure host-path "CERTCHECK_SERVER_HOST='/etc/sm2/server.pem' holds a '/': certcheck reads its certificate \
from ../<name>, which would be '..//etc/sm2/server.pem'" -DCERTCHECK_SERVER_HOST=/etc/sm2/server.pem
expect_failure host-relative-path "holds a '/'" -DCERTCHECK_SERVER_HOST=certs/www.example.cn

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

multiarch=${SM2TOOLS_MULTIARCH:-$(cc -print-multiarch 2>/dev/null || true)}
copy_headers() {  # include-dir destination-prefix: its headers, with Debian's multiarch part
    mkdir -p "$2/include/openssl"
    for dir in "$1/openssl" "$1/$multiarch/openssl"; do
        if [ -d "$dir" ]; then
            cp "$dir"/*.h "$2/include/openssl/"
        fi
    done
}
system_copy() {  # dir: the system's headers, beside links to its shared libraries
    copy_headers /usr/include "$1"
    mkdir -p "$1/lib"
    for lib in libcrypto.so libssl.so; do
        real=$(ls /usr/lib/"$multiarch"/"$lib" /usr/lib/*/"$lib" /usr/lib/"$lib" 2>/dev/null | head -n 1)
        ln -s "$real" "$1/lib/$lib"
    done
}

# The system's headers with another version number, beside its libraries.
system_copy "$scratch/mismatch"
printf '#undef OPENSSL_VERSION_NUMBER\n#define OPENSSL_VERSION_NUMBER 0x20000000L\n' >> "$scratch/mismatch/include/openssl/opensslv.h"
expect_failure headers-not-the-librarys "are not those of the library it links" \
    -DOPENSSL_ROOT_DIR="$scratch/mismatch" -DSM2TOOLS_BUILD_CERTCHECK=OFF

# Installations whose libcrypto.a reports a version of its own (a function
# made by the host's compiler, so not in a cross build): one whose headers
# say another stops the configure, naming both numbers and the library;
# the default identifier certcheck is configured with changes at 4.0.0,
# exactly, and the configure says which applies.
built_fake() {  # dir major minor patch library-version-number
    fake "$1" "$2" "$3" "$4" ""
    echo 'unsigned long OpenSSL_version_num(void);' > "$1/include/openssl/crypto.h"
    printf 'unsigned long OpenSSL_version_num(void) { return %sUL; }\n' "$5" > "$1/version.c"
    cc -c -o "$1/version.o" "$1/version.c"
    rm "$1/lib/libcrypto.a"
    ar rc "$1/lib/libcrypto.a" "$1/version.o"
}
if [ -z "$cmake_extra" ]; then
    built_fake "$scratch/static-mismatch" 3 0 9 0x30500000
    expect_failure certcheck-headers-not-the-librarys "certcheck: the OpenSSL headers in \
$scratch/build-certcheck-headers-not-the-librarys/openssl-headers/certcheck (version number 0x3000900f) are not those \
of the library it links, $scratch/static-mismatch/lib/libcrypto.a;Threads::Threads;dl (0x30500000)." \
        -DCERTCHECK_OPENSSL_ROOT_DIR="$scratch/static-mismatch"
    default_id_case() {  # major minor patch identifier (quoted, as the configure prints it)
        version=$1.$2.$3 id=$4
        name=certcheck-default-id-$version
        built_fake "$scratch/$name" "$1" "$2" "$3" "0x$(printf '%x%02x%02x00f' "$1" "$2" "$3")"
        expected="-- certcheck: OpenSSL $version ($scratch/$name/lib/libcrypto.a); no CERTCHECK_SM2_ID: \
the library's default identifier applies, $id"
        if ! cmake -S "$src" -B "$scratch/build-$name" -DBUILD_TESTING=OFF -DCERTCHECK_OPENSSL_ROOT_DIR="$scratch/$name" \
            > "$scratch/$name.log" 2>&1; then
            echo "FAIL: $name: configure failed"; cat "$scratch/$name.log"; fail=1
        elif ! grep -qxF -e "$expected" "$scratch/$name.log"; then
            echo "FAIL: $name: no line: $expected"; cat "$scratch/$name.log"; fail=1
        else
            echo "ok: $name: $id"
        fi
    }
    default_id_case 3 6 9 '""'
    default_id_case 4 0 0 '"1234567812345678"'
    default_id_case 4 0 1 '"1234567812345678"'
else
    echo "certcheck-headers-not-the-librarys and certcheck-default-id left out: their libraries are the host's (a cross build)"
fi

# certcheck's libcrypto.a itself is no library it needs beside it: the
# -lcrypto of libcrypto.pc's Libs names it, and the libcrypto.so beside it
# is not linked too.
fake "$scratch/lists-itself" 3 0 9 ""
mkdir -p "$scratch/lists-itself/lib/pkgconfig"
printf '%s\n' "prefix=$scratch/lists-itself" "libdir=\${prefix}/lib" "Name: OpenSSL-libcrypto" "Version: 3.0.9" \
    "Libs: -L\${libdir} -lcrypto" "Libs.private: -ldl -pthread" > "$scratch/lists-itself/lib/pkgconfig/libcrypto.pc"
name=certcheck-not-linked-twice
expected="-- certcheck links $scratch/lists-itself/lib/libcrypto.a with: -ldl;Threads::Threads"
# The fake library cannot be linked: the configure stops after the line.
# shellcheck disable=SC2086
cmake -S "$src" -B "$scratch/build-$name" -DBUILD_TESTING=OFF $cmake_extra \
    -DCERTCHECK_OPENSSL_ROOT_DIR="$scratch/lists-itself" > "$scratch/$name.log" 2>&1 || true
if ! grep -qxF -e "$expected" "$scratch/$name.log"; then
    echo "FAIL: $name: no line: $expected"; cat "$scratch/$name.log"; fail=1
else
    echo "ok: $name"
fi

# certcheck's libcrypto.a needs what its libcrypto.pc lists: zlib, as if
# zlib1g-dev were not installed (the system's library directories ignored;
# sigverify and eckeygen take the system's OpenSSL through links), two of
# one package and one no package is known for, on two Libs.private lines
# (read joined, as pkgconf reads them). The configure goes on to its end and
# stops with one message naming them all, each package once, with no attempt
# to link the version check.
fake "$scratch/needs-absent" 3 5 0 ""
absent_pc=$scratch/needs-absent/lib/pkgconfig/libcrypto.pc
mkdir -p "$(dirname "$absent_pc")"
cat > "$absent_pc" <<PC
prefix=$scratch/needs-absent
exec_prefix=\${prefix}
libdir=\${exec_prefix}/lib

Name: OpenSSL-libcrypto
Version: 3.5.0
Libs: -L\${libdir} -lcrypto
Libs.private: -lz -lbrotlienc -lbrotlidec
Libs.private: -lsm2tools-absent -ldl -pthread
PC
system_copy "$scratch/system"
ignored=""
for dir in /usr/lib /lib /usr/lib64 /lib64 /usr/local/lib /usr/local/lib64; do
    ignored="$ignored;$dir"
    [ -z "$multiarch" ] || ignored="$ignored;$dir/$multiarch"
done
name=certcheck-library-missing
# shellcheck disable=SC2086
if cmake -S "$src" -B "$scratch/build-$name" -DBUILD_TESTING=OFF $cmake_extra \
    -DCERTCHECK_OPENSSL_ROOT_DIR="$scratch/needs-absent" -DOPENSSL_ROOT_DIR="$scratch/system" \
    "-DCMAKE_IGNORE_PATH=${ignored#;}" > "$scratch/$name.log" 2>&1; then
    echo "FAIL: $name: configure succeeded"; fail=1
else
    sed -n '/^CMake Error/,/^Call Stack/p' "$scratch/$name.log" | sed '1d;$d' > "$scratch/$name.message"
    tail="for certcheck's static libcrypto.a, as $absent_pc lists (or configure with -DSM2TOOLS_BUILD_CERTCHECK=OFF)"
    printf '%s\n' "  Missing packages; install them, or configure without what needs each:" "" \
        "    zlib1g-dev: -lz, $tail" "    libbrotli-dev: -lbrotlienc, $tail" "    libbrotli-dev: -lbrotlidec, $tail" \
        "    libsm2tools-absent.so, in no package this build knows of: -lsm2tools-absent, $tail" \
        "      apt-get install --no-install-recommends zlib1g-dev libbrotli-dev" > "$scratch/$name.expected"
    if [ "$(grep -c '^CMake Error' "$scratch/$name.log")" != 1 ] ||
        ! cmp -s "$scratch/$name.expected" "$scratch/$name.message"; then
        echo "FAIL: $name: expected one error, this message:"; cat "$scratch/$name.expected"
        echo "got:"; cat "$scratch/$name.log"; fail=1
    else
        echo "ok: $name"
    fi
fi

# A copy of the OpenSSL certcheck is built with here, whose libcrypto.pc
# adds two libraries of its own, one shared and one static only, in a
# directory of its -L: both are found there and linked, and the configure
# passes, with no pkg-config to read the file.
if [ $# -ge 3 ]; then
    deps=$scratch/with-deps
    copy_headers "$2" "$deps"
    mkdir -p "$deps/lib/pkgconfig" "$deps/lib/extra"
    ln -s "$3" "$deps/lib/libcrypto.a"
    its_private=$(sed -n 's/^Libs\.private://p' "$(dirname "$3")/pkgconfig/libcrypto.pc" 2>/dev/null || true)
    cat > "$deps/lib/pkgconfig/libcrypto.pc" <<PC
prefix=$deps
exec_prefix=\${prefix}
libdir=\${exec_prefix}/lib

Name: OpenSSL-libcrypto
Version: 3
Libs: -L\${libdir} -lcrypto
Libs.private: -L\${libdir}/extra -lsm2tools-shared -lsm2tools-static $its_private
PC
    echo 'int sm2tools_extra(void) { return 0; }' > "$scratch/extra.c"
    cc -shared -fPIC -o "$deps/lib/extra/libsm2tools-shared.so" "$scratch/extra.c"
    cc -c -o "$scratch/extra.o" "$scratch/extra.c"
    ar rc "$deps/lib/extra/libsm2tools-static.a" "$scratch/extra.o"
    name=certcheck-libraries-found
    expected="-- certcheck links $deps/lib/libcrypto.a with: $deps/lib/extra/libsm2tools-shared.so;$deps/lib/extra/libsm2tools-static.a;"
    if ! cmake -S "$src" -B "$scratch/build-$name" -DBUILD_TESTING=OFF -DCERTCHECK_OPENSSL_ROOT_DIR="$deps" \
        -DPKG_CONFIG_EXECUTABLE="$scratch/no-pkg-config" > "$scratch/$name.log" 2>&1; then
        echo "FAIL: $name: configure failed"; cat "$scratch/$name.log"; fail=1
    elif ! grep -qF -e "$expected" "$scratch/$name.log"; then
        echo "FAIL: $name: no line starting: $expected"; cat "$scratch/$name.log"; fail=1
    else
        echo "ok: $name"
    fi
else
    echo "certcheck-libraries-found left out: no OpenSSL for certcheck given (none is built, or a cross build)"
fi

# What the scripts hand to cmake, for each kind of installation named, and,
# with nothing named, for the system's (SM2TOOLS_SYSTEM_OPENSSL_PREFIX stands
# in for /usr). Sourced as test.sh sources it, from a clean environment.
script_case() {  # name status expected-stdout expected-stderr [VAR=VALUE...]
    name=$1 status=$2 out=$3 err=$4
    shift 4
    got=0
    env -u OPENSSL_ROOT_DIR -u CERTCHECK_OPENSSL_ROOT_DIR -u SM2TOOLS_SYSTEM_OPENSSL_PREFIX \
        -u SM2TOOLS_SANITIZER_TESTS -u SM2TOOLS_VALGRIND_TESTS -u SM2TOOLS_SWEEP_TESTS -u SM2TOOLS_RELEASE_TESTS \
        -u SM2TOOLS_LINT_TESTS "$@" \
        sh -c '. "$1"; printf "cmake_args=%s\nwith_certcheck=%s\n" "$cmake_args" "$with_certcheck"' \
        ./scripts/test.sh "$src/scripts/openssl-args.sh" > "$scratch/$name.out" 2> "$scratch/$name.err" || got=$?
    if [ "$got" != "$status" ] || [ "$(cat "$scratch/$name.out")" != "$out" ] ||
        [ "$(cat "$scratch/$name.err")" != "$err" ]; then
        echo "FAIL: $name: expected status $status, standard output:"; echo "$out"
        echo "standard error:"; echo "$err"
        echo "got status $got, standard output:"; cat "$scratch/$name.out"
        echo "standard error:"; cat "$scratch/$name.err"; fail=1
    else
        echo "ok: $name"
    fi
}
mkdir "$scratch/empty"
fake "$scratch/headers-only" 3 0 9 ""
rm -r "$scratch/headers-only/lib"
fake "$scratch/library-only" 3 0 9 ""
rm -r "$scratch/library-only/include"
fake "$scratch/three" 3 0 9 ""
for layout in empty headers-only library-only; do
    dir=$scratch/$layout
    script_case "script-certcheck-root-$layout" 1 "" "CERTCHECK_OPENSSL_ROOT_DIR=$dir holds no usable OpenSSL \
(include/openssl/opensslv.h and libcrypto.a in lib64 or lib)." CERTCHECK_OPENSSL_ROOT_DIR="$dir"
    script_case "script-shared-root-$layout" 1 "" "OPENSSL_ROOT_DIR=$dir holds no usable OpenSSL \
(include/openssl/opensslv.h and a shared libcrypto.so in lib64 or lib)." OPENSSL_ROOT_DIR="$dir"
done
script_case script-certcheck-root-3x 0 "cmake_args= -DCERTCHECK_OPENSSL_ROOT_DIR=$scratch/three \
-DSM2TOOLS_BUILD_CERTCHECK=ON
with_certcheck=1" "" CERTCHECK_OPENSSL_ROOT_DIR="$scratch/three" SM2TOOLS_SYSTEM_OPENSSL_PREFIX="$scratch/old"
script_case script-shared-root-1.1.1 0 "cmake_args= -DOPENSSL_ROOT_DIR=$scratch/old -DSM2TOOLS_BUILD_CERTCHECK=ON
with_certcheck=1" "" OPENSSL_ROOT_DIR="$scratch/old" SM2TOOLS_SYSTEM_OPENSSL_PREFIX="$scratch/three"
script_case script-system-3.0 0 "cmake_args= -DSM2TOOLS_BUILD_CERTCHECK=ON -DSM2TOOLS_RELEASE_TESTS=OFF
with_certcheck=1" "" SM2TOOLS_SYSTEM_OPENSSL_PREFIX="$scratch/three" SM2TOOLS_RELEASE_TESTS=OFF
script_case script-system-1.1.1 0 "certcheck left out: it needs OpenSSL 3.x, and the OpenSSL in $scratch/old/include is older.
To build it too, give a 3.x installation: CERTCHECK_OPENSSL_ROOT_DIR=/usr/local ./scripts/test.sh
cmake_args= -DSM2TOOLS_BUILD_CERTCHECK=OFF
with_certcheck=0" "" SM2TOOLS_SYSTEM_OPENSSL_PREFIX="$scratch/old"
script_case script-system-none 1 "" "No OpenSSL headers in $scratch/empty/include/openssl: install libssl-dev." \
    SM2TOOLS_SYSTEM_OPENSSL_PREFIX="$scratch/empty"
exit $fail
