#!/bin/sh
# The test command's own code, on the paths the host's build does not take:
# what scripts/openssl-args.sh hands on for a cross build and for
# installations whose libraries are in lib64, and what scripts/test.sh runs,
# on the host and for a target; what scripts/setup.sh installs for each
# spelling of the test parts switched off; the libssl-dev version matrix.sh
# chooses for bullseye-local3 (scripts/newest-version.sh) and what its
# install_local3 puts there; when it tries a download again
# (scripts/download-retry.sh); and when tests/shell/lint.sh runs or is
# skipped. Fake installations, a fake cross compiler, emulator, cmake,
# ctest, apt-cache, apt-get and lint tools stand in for real ones, on a
# PATH of their own that holds no other compiler or emulator of this system.
#
# usage: script-checks.sh SOURCE_DIR [CMAKE]
set -eu
src=$1
cmake=${2:-cmake}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail=0
target=aarch64-linux-gnu
log=$scratch/log
shell=$(command -v sh)

# The system's tools the scripts use, and nothing else.
host=$scratch/host
mkdir "$host"
for tool in sed head tr cat dirname nproc stat mkdir chmod gcc awk grep cmp date mktemp rm wc tail sleep; do
    if path=$(command -v "$tool"); then
        ln -s "$path" "$host/$tool"
    fi
done
mkdir "$scratch/cmake"
ln -s "$(command -v "$cmake")" "$scratch/cmake/cmake"
# Each fake records how it was called. The emulator runs the program as the
# target's CPU; a program built for another CPU than the one it runs as
# fails as the kernel or the emulator would have it fail.
fakes=$scratch/fakes
mkdir "$fakes"
for tool in "$target-gcc" "$target-g++"; do
    printf '#!/bin/sh\necho "%s $*" >> "$SM2TOOLS_FAKE_LOG"\nexit 1\n' "$tool" > "$fakes/$tool"
done
cat > "$fakes/qemu-aarch64" <<'EOF'
#!/bin/sh
echo "qemu-aarch64 $*" >> "$SM2TOOLS_FAKE_LOG"
[ "$1" != -L ] || shift 2
SM2TOOLS_FAKE_CPU=aarch64 exec "$@"
EOF
# A configure writes the test programs the series report runs, for the CPU
# of the toolchain file it is given (the host's without one), certcheck's
# only when it is built.
cat > "$fakes/cmake" <<'EOF'
#!/bin/sh
echo "cmake $*" >> "$SM2TOOLS_FAKE_LOG"
build="" cpu=host programs=integration_tests
while [ $# -gt 0 ]; do
    case $1 in
        -B) build=$2; shift ;;
        -DCMAKE_TOOLCHAIN_FILE=*) cpu=$(sed -n 's/^set(CMAKE_SYSTEM_PROCESSOR \(.*\))$/\1/p' "${1#*=}") ;;
        -DSM2TOOLS_BUILD_CERTCHECK=ON) programs="$programs certcheck_tests" ;;
    esac
    shift
done
[ -n "$build" ] || exit 0
mkdir -p "$build/tests"
for program in $programs; do
    cat > "$build/tests/$program" <<PROGRAM
#!/bin/sh
if [ "\${SM2TOOLS_FAKE_CPU:-host}" != $cpu ]; then
    echo "\$0: Exec format error" >&2
    exit 126
fi
echo "Note: Google Test filter = Series.ReportsTheRowItApplies"
echo "\${SM2TOOLS_FAKE_ROW-series: OpenSSL 3.0.9 fake: expectations of the 3.0 row, measured on this series}"
exit \${SM2TOOLS_FAKE_REPORT_STATUS:-0}
PROGRAM
    chmod +x "$build/tests/$program"
done
EOF
cat > "$fakes/ctest" <<'EOF'
#!/bin/sh
echo "ctest $* (in $PWD)" >> "$SM2TOOLS_FAKE_LOG"
exit "${SM2TOOLS_FAKE_CTEST_STATUS:-0}"
EOF
chmod +x "$fakes"/*
# tools DIR NAME...: a directory of the fakes named.
tools() {
    dir=$1
    shift
    mkdir "$dir"
    for tool in "$@"; do
        ln -s "$fakes/$tool" "$dir/$tool"
    done
}
tools "$scratch/cross" "$target-gcc" "$target-g++" qemu-aarch64
tools "$scratch/no-g++" "$target-gcc" qemu-aarch64
tools "$scratch/no-emulator" "$target-gcc" "$target-g++"
tools "$scratch/build-tools" cmake ctest

fake() {  # dir libdir library...: OpenSSL 3.0.9's headers, and the libraries named in libdir
    mkdir -p "$1/include/openssl" "$1/$2"
    printf '%s\n' "#define OPENSSL_VERSION_MAJOR 3" > "$1/include/openssl/opensslv.h"
    dir=$1/$2
    shift 2
    for library in "$@"; do
        : > "$dir/$library"
    done
}
fake "$scratch/lib64" lib64 libcrypto.so libcrypto.a
fake "$scratch/system" "lib/$target" libcrypto.a
fake "$scratch/no-target-static" "lib/$target" libcrypto.so

# What openssl-args.sh sets, sourced as test.sh sources it, from an
# environment that holds only what the case gives.
script_case() {  # name PATH status expected-stdout expected-stderr [VAR=VALUE...]
    name=$1 path=$2 status=$3 out=$4 err=$5
    shift 5
    got=0
    env -i PATH="$path" top="$src" "$@" "$shell" -c '. "$top/scripts/openssl-args.sh"
printf "cmake_args=%s\nwith_certcheck=%s\ntarget_emulator=%s\n" "$cmake_args" "$with_certcheck" "$target_emulator"' \
        > "$scratch/$name.out" 2> "$scratch/$name.err" || got=$?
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

# A from-source install on x86-64 puts its libraries in lib64 only.
script_case shared-root-lib64 "$host" 0 "cmake_args= -DOPENSSL_ROOT_DIR=$scratch/lib64 -DSM2TOOLS_BUILD_CERTCHECK=ON
with_certcheck=1
target_emulator=" "" OPENSSL_ROOT_DIR="$scratch/lib64" SM2TOOLS_SYSTEM_OPENSSL_PREFIX="$scratch/lib64"
script_case certcheck-root-lib64 "$host" 0 "cmake_args= -DCERTCHECK_OPENSSL_ROOT_DIR=$scratch/lib64 \
-DSM2TOOLS_BUILD_CERTCHECK=ON
with_certcheck=1
target_emulator=" "" CERTCHECK_OPENSSL_ROOT_DIR="$scratch/lib64"

# A cross build: the toolchain file, the emulator as the target's programs
# run through it, the variants that cannot run there off; and what is
# missing for it named.
toolchain=$src/cmake/toolchain-$target.cmake
cross_out="cmake_args= -DCMAKE_TOOLCHAIN_FILE=$toolchain -DSM2TOOLS_BUILD_CERTCHECK=ON \
-DSM2TOOLS_SANITIZER_TESTS=OFF -DSM2TOOLS_VALGRIND_TESTS=OFF
with_certcheck=1
target_emulator=qemu-aarch64 -L /"
script_case cross "$scratch/cross:$host" 0 "$cross_out" "" \
    SM2TOOLS_TARGET=$target SM2TOOLS_SYSTEM_OPENSSL_PREFIX="$scratch/system"
script_case cross-no-target-static "$scratch/cross:$host" 1 "" "SM2TOOLS_TARGET=$target: no \
$scratch/no-target-static/lib/$target/libcrypto.a: install the target's libssl-dev." \
    SM2TOOLS_TARGET=$target SM2TOOLS_SYSTEM_OPENSSL_PREFIX="$scratch/no-target-static"
script_case cross-no-toolchain-file "$scratch/cross:$host" 1 "" "SM2TOOLS_TARGET=sparc64-linux-gnu: no toolchain \
file $src/cmake/toolchain-sparc64-linux-gnu.cmake." \
    SM2TOOLS_TARGET=sparc64-linux-gnu SM2TOOLS_SYSTEM_OPENSSL_PREFIX="$scratch/system"
script_case cross-no-compiler "$scratch/no-g++:$host" 1 "" "SM2TOOLS_TARGET=$target: the cross compiler \
$target-g++ is not installed." SM2TOOLS_TARGET=$target SM2TOOLS_SYSTEM_OPENSSL_PREFIX="$scratch/system"
script_case cross-no-emulator "$scratch/no-emulator:$host" 1 "" "SM2TOOLS_TARGET=$target: the emulator \
qemu-aarch64 (qemu-user) is not installed." SM2TOOLS_TARGET=$target SM2TOOLS_SYSTEM_OPENSSL_PREFIX="$scratch/system"

# The sanitizer builds or valgrind asked for by any value CMake reads as
# true stop a cross build; any value it reads as false means off. Which is
# which is asked of CMake itself.
cat > "$scratch/if.cmake" <<'EOF'
if(VALUE)
  message("true")
else()
  message("false")
endif()
EOF
for value in ON on 1 yes True y 2 0.0 00 enabled notfound valgrind-notfound OFF off 0 no FALSE n Ignore NOTFOUND \
    valgrind-NOTFOUND ""; do
    for option in SM2TOOLS_SANITIZER_TESTS SM2TOOLS_VALGRIND_TESTS; do
        if [ "$("$cmake" "-DVALUE=$value" -P "$scratch/if.cmake" 2>&1)" = true ]; then
            script_case "cross-$option=$value" "$scratch/cross:$scratch/cmake:$host" 1 "" "SM2TOOLS_TARGET=$target: \
$option=$value cannot be honoured: the sanitizer builds and valgrind do not run under the emulator." \
                SM2TOOLS_TARGET=$target SM2TOOLS_SYSTEM_OPENSSL_PREFIX="$scratch/system" "$option=$value"
        else
            script_case "cross-$option=$value" "$scratch/cross:$scratch/cmake:$host" 0 "$cross_out" "" \
                SM2TOOLS_TARGET=$target SM2TOOLS_SYSTEM_OPENSSL_PREFIX="$scratch/system" "$option=$value"
        fi
    done
done

# Without an answer from cmake the run stops too: a value taken as off
# unasked could be one that asks for them.
name=cross-no-cmake
prefix="SM2TOOLS_TARGET=$target: cmake cannot say how it reads SM2TOOLS_SANITIZER_TESTS=off: "
if env -i PATH="$scratch/cross:$host" top="$src" SM2TOOLS_TARGET=$target SM2TOOLS_SYSTEM_OPENSSL_PREFIX="$scratch/system" \
    SM2TOOLS_SANITIZER_TESTS=off "$shell" -c '. "$top/scripts/openssl-args.sh"' > "$scratch/$name.out" 2> "$scratch/$name.err"; then
    echo "FAIL: $name: openssl-args.sh went on"; cat "$scratch/$name.out" "$scratch/$name.err"; fail=1
elif [ -s "$scratch/$name.out" ] || [ "$(head -c ${#prefix} "$scratch/$name.err")" != "$prefix" ]; then
    echo "FAIL: $name: expected only a line starting: $prefix"; cat "$scratch/$name.out" "$scratch/$name.err"; fail=1
else
    echo "ok: $name"
fi

# test.sh itself, from a tree of its own whose scripts are these (setup.sh
# stands in, as every package is taken to be there): the commands it runs,
# in order, what it prints and its status.
tree=$scratch/tree
mkdir -p "$tree/scripts" "$tree/cmake"
ln -s "$src/scripts/test.sh" "$src/scripts/openssl-args.sh" "$tree/scripts/"
ln -s "$toolchain" "$tree/cmake/"
printf '#!/bin/sh\necho setup.sh >> "$SM2TOOLS_FAKE_LOG"\n' > "$tree/scripts/setup.sh"
chmod +x "$tree/scripts/setup.sh"
jobs=$(env -i "$host/nproc")
build=$tree/build-test
row="OpenSSL 3.0.9 fake: expectations of the 3.0 row, measured on this series"
report_args="--gtest_filter=Series.ReportsTheRowItApplies"
test_case() {  # name PATH status expected-stdout expected-stderr expected-log [VAR=VALUE...]
    name=$1 path=$2 status=$3 out=$4 err=$5 commands=$6
    shift 6
    rm -rf "$build"
    : > "$log"
    got=0
    env -i PATH="$path" SM2TOOLS_MATRIX=0 SM2TOOLS_FAKE_LOG="$log" "$@" "$shell" "$tree/scripts/test.sh" \
        > "$scratch/$name.out" 2> "$scratch/$name.err" || got=$?
    if [ "$got" != "$status" ] || [ "$(cat "$scratch/$name.out")" != "$out" ] ||
        [ "$(cat "$scratch/$name.err")" != "$err" ] || [ "$(cat "$log")" != "$commands" ]; then
        echo "FAIL: $name: expected status $status, standard output:"; echo "$out"
        echo "standard error:"; echo "$err"; echo "commands:"; echo "$commands"
        echo "got status $got, standard output:"; cat "$scratch/$name.out"
        echo "standard error:"; cat "$scratch/$name.err"; echo "commands:"; cat "$log"; fail=1
    else
        echo "ok: $name"
    fi
}
configure="cmake -S $tree -B $build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSM2TOOLS_WERROR=ON -DBUILD_TESTING=ON"
build_step="cmake --build $build --parallel $jobs"
ctest_step="ctest --output-on-failure --parallel $jobs (in $build)"
test_case test.sh-host "$scratch/build-tools:$host" 0 "integration_tests: $row
certcheck_tests: $row" "" "setup.sh
$configure -DSM2TOOLS_BUILD_CERTCHECK=ON
$build_step
$ctest_step" SM2TOOLS_SYSTEM_OPENSSL_PREFIX="$scratch/lib64"
cross_commands="setup.sh
$configure -DCMAKE_TOOLCHAIN_FILE=$tree/cmake/toolchain-$target.cmake -DSM2TOOLS_BUILD_CERTCHECK=ON \
-DSM2TOOLS_SANITIZER_TESTS=OFF -DSM2TOOLS_VALGRIND_TESTS=OFF
$build_step
qemu-aarch64 -L / $build/tests/integration_tests $report_args
qemu-aarch64 -L / $build/tests/certcheck_tests $report_args"
test_case test.sh-cross "$scratch/cross:$scratch/build-tools:$host" 0 "integration_tests: $row
certcheck_tests: $row" "" "$cross_commands
$ctest_step" SM2TOOLS_TARGET=$target SM2TOOLS_SYSTEM_OPENSSL_PREFIX="$scratch/system"
# A failing series report, or one without its line, fails the run before
# the tests, showing what the report printed.
test_case test.sh-report-fails "$scratch/cross:$scratch/build-tools:$host" 1 "Note: Google Test filter = Series.ReportsTheRowItApplies
series: $row" "integration_tests: the series report failed (status 1)." "setup.sh
$configure -DCMAKE_TOOLCHAIN_FILE=$tree/cmake/toolchain-$target.cmake -DSM2TOOLS_BUILD_CERTCHECK=ON \
-DSM2TOOLS_SANITIZER_TESTS=OFF -DSM2TOOLS_VALGRIND_TESTS=OFF
$build_step
qemu-aarch64 -L / $build/tests/integration_tests $report_args" \
    SM2TOOLS_TARGET=$target SM2TOOLS_SYSTEM_OPENSSL_PREFIX="$scratch/system" SM2TOOLS_FAKE_REPORT_STATUS=1
test_case test.sh-report-says-nothing "$scratch/build-tools:$host" 1 "Note: Google Test filter = \
Series.ReportsTheRowItApplies" "integration_tests: the series report failed (status 0)." "setup.sh
$configure -DSM2TOOLS_BUILD_CERTCHECK=ON
$build_step" SM2TOOLS_SYSTEM_OPENSSL_PREFIX="$scratch/lib64" SM2TOOLS_FAKE_ROW=
# A failing test suite fails the run.
test_case test.sh-tests-fail "$scratch/cross:$scratch/build-tools:$host" 8 "integration_tests: $row
certcheck_tests: $row" "" "$cross_commands
$ctest_step" SM2TOOLS_TARGET=$target SM2TOOLS_SYSTEM_OPENSSL_PREFIX="$scratch/system" SM2TOOLS_FAKE_CTEST_STATUS=8

# The openssl command the shell tests use (tests/shell/openssl-command.sh): the
# first on PATH where it runs, else the system's, said in one line as the
# C++ tests' harness::chooseOpenssl says it. Fakes: one that fails as a
# source install's does where the loader cannot find its libssl, two that
# run, one that fails saying nothing, one not executable.
oc=$scratch/openssl-command
loaded="/usr/local/bin/openssl: error while loading shared libraries: libssl.so.3: cannot open shared object file: \
No such file or directory"
on_path="OpenSSL 3.0.98 1 Jan 2099 (Library: OpenSSL 3.0.98 1 Jan 2099)"
systems="OpenSSL 3.0.99 2 Jan 2099 (Library: OpenSSL 3.0.99 2 Jan 2099)"
mkdir -p "$oc/broken" "$oc/works" "$oc/system" "$oc/silent" "$oc/notexec" "$oc/empty"
printf '#!/bin/sh\necho "%s" >&2\nexit 127\n' "$loaded" > "$oc/broken/openssl"
printf '#!/bin/sh\n[ "$1" = version ] && echo "%s"\n' "$on_path" > "$oc/works/openssl"
printf '#!/bin/sh\n[ "$1" = version ] && echo "%s"\n' "$systems" > "$oc/system/openssl"
printf '#!/bin/sh\nexit 1\n' > "$oc/silent/openssl"
printf '#!/bin/sh\necho "OpenSSL 3.0.97"\n' > "$oc/notexec/openssl"
chmod 755 "$oc/broken/openssl" "$oc/works/openssl" "$oc/system/openssl" "$oc/silent/openssl"
chmod 644 "$oc/notexec/openssl"
broken="$oc/broken/openssl does not run: $loaded"
openssl_case() {  # name PATH system expected-line expected-choice
    got=$(env -i PATH="$2" "$shell" -c '. "$1"; choose_openssl "$2"; echo "chosen: $openssl"' sh \
        "$src/tests/shell/openssl-command.sh" "$3" 2>&1) || got="$got
status $?"
    if [ "$got" != "$4
chosen: $5" ]; then
        echo "FAIL: openssl-command $1: expected:"; echo "$4"; echo "chosen: $5"
        echo "got:"; echo "$got"; fail=1
    else
        echo "ok: openssl-command $1"
    fi
}
openssl_case "first runs" "$oc/empty:$oc/works:$oc/system:$host" "$oc/system/openssl" \
    "openssl command: $oc/works/openssl ($on_path)" "$oc/works/openssl"
# Not the next one on PATH: the system's.
openssl_case "first does not run" "$oc/broken:$oc/works:$host" "$oc/system/openssl" \
    "openssl command: $oc/system/openssl ($systems); $broken" "$oc/system/openssl"
openssl_case "a file not executable is passed over" "$oc/notexec:$oc/broken:$host" "$oc/system/openssl" \
    "openssl command: $oc/system/openssl ($systems); $broken" "$oc/system/openssl"
openssl_case "none on PATH" "$oc/empty:$host" "$oc/system/openssl" \
    "openssl command: $oc/system/openssl ($systems); none on PATH" "$oc/system/openssl"
openssl_case "the system's first on PATH" "$oc/system:$oc/works:$host" "$oc/system/openssl" \
    "openssl command: $oc/system/openssl ($systems)" "$oc/system/openssl"
openssl_case "neither runs" "$oc/broken:$host" "$oc/silent/openssl" \
    "no openssl command runs: $broken; $oc/silent/openssl does not run: exit status 1" ""
openssl_case "the system's first on PATH does not run" "$oc/broken:$host" "$oc/broken/openssl" \
    "no openssl command runs: $broken" ""
openssl_case "no system's" "$oc/empty:$host" "$oc/missing/openssl" \
    "no openssl command runs: none on PATH; there is no $oc/missing/openssl" ""
# As on Debian 11 with a 3.x installed from source: this system's own is taken.
if version=$(/usr/bin/openssl version); then
    openssl_case "the system's where the first on PATH does not load" "$oc/broken:$host" /usr/bin/openssl \
        "openssl command: /usr/bin/openssl ($version); $broken" /usr/bin/openssl
else
    echo "FAIL: /usr/bin/openssl version: status $?"; fail=1
fi
# The version of Debian 12's libssl-dev that matrix.sh puts in
# bullseye-local3: the newest of its architecture in the lists apt-cache
# reads with the options given, in dpkg's own order (the real dpkg compares:
# 3.0.9 comes before 3.0.18, and a "~" before anything). Neither the first
# nor the last of madison's lines is the newest, and another architecture's
# newer version is not it.
mkdir "$scratch/apt"
cat > "$scratch/apt/apt-cache" <<'EOF'
#!/bin/sh
echo "apt-cache $*" >> "$SM2TOOLS_FAKE_LOG"
cat "$SM2TOOLS_FAKE_MADISON"
EOF
chmod +x "$scratch/apt/apt-cache"
ln -s "$(command -v dpkg)" "$scratch/apt/dpkg"
cat > "$scratch/madison" <<'EOF'
libssl-dev | 3.0.17-1~deb12u2 | http://deb.example/debian bookworm-updates/main amd64 Packages
libssl-dev | 3.0.19-1~deb12u1 | http://deb.example/debian-security bookworm-security/main arm64 Packages
libssl-dev | 3.0.18-1~deb12u1 | http://deb.example/debian-security bookworm-security/main amd64 Packages
libssl-dev | 3.0.18-1~deb12u1~pre1 | http://deb.example/debian bookworm-proposed-updates/main amd64 Packages
libssl-dev | 3.0.9-1 | http://deb.example/debian bookworm/main amd64 Packages
libssl-dev | 3.0.11-1~deb12u2 | http://deb.example/debian bookworm/main i386 Packages
   openssl | 3.0.20-1 | http://deb.example/debian bookworm/main Sources
EOF
newest_case() {  # architecture expected-version
    name=newest-version-$1
    : > "$log"
    got=0
    env -i PATH="$scratch/apt:$host" SM2TOOLS_FAKE_LOG="$log" SM2TOOLS_FAKE_MADISON="$scratch/madison" top="$src" \
        "$shell" -c '. "$top/scripts/newest-version.sh"
newest_version libssl-dev "$1" -o Dir::State::Lists=/lists -o Dir::Cache=/cache' newest "$1" \
        > "$scratch/$name.out" 2> "$scratch/$name.err" || got=$?
    calls="apt-cache -o Dir::State::Lists=/lists -o Dir::Cache=/cache madison libssl-dev"
    if [ "$got" != 0 ] || [ "$(cat "$scratch/$name.out")" != "$2" ] || [ -s "$scratch/$name.err" ] ||
        [ "$(cat "$log")" != "$calls" ]; then
        echo "FAIL: $name: expected status 0, standard output: $2, no standard error, these calls:"; echo "$calls"
        echo "got status $got, standard output:"; cat "$scratch/$name.out"
        echo "standard error:"; cat "$scratch/$name.err"; echo "calls:"; cat "$log"; fail=1
    else
        echo "ok: $name: ${2:-nothing}"
    fi
}
newest_case amd64 3.0.18-1~deb12u1
newest_case arm64 3.0.19-1~deb12u1
newest_case s390x ""

# install_local3 itself, taken from matrix.sh as it stands, with fakes of
# apt-get (downloading from an archive of small packages made here), of
# dpkg-query and of the chroot: bullseye-local3 gets Debian 12's libssl-dev
# and openssl of the version newest_version names for amd64, laid out as a
# source install lays them out in /usr/local, and an openssl command there
# that does not run; where it runs, the setup step fails.
local3=$scratch/local3
mkdir -p "$local3/bin" "$local3/archive"
cat > "$local3/bin/apt-get" <<'EOF'
#!/bin/sh
echo "apt-get $*" >> "$SM2TOOLS_FAKE_LOG"
for last; do :; done
case " $* " in
    *" download "*)
        name=${last%%:*} rest=${last#*:}
        arch=${rest%%=*} version=${rest#*=}
        deb=$SM2TOOLS_FAKE_ARCHIVE/${name}_${version}_$arch.deb
        [ -f "$deb" ] || { echo "E: Version '$version' for '$name:$arch' was not found" >&2; exit 100; }
        cp "$deb" .
        ;;
esac
EOF
printf '#!/bin/sh\necho 3.0.99-1~host\n' > "$local3/bin/dpkg-query"
chmod +x "$local3/bin/apt-get" "$local3/bin/dpkg-query"
for tool in cp dpkg-deb tar; do
    ln -s "$(command -v "$tool")" "$local3/bin/$tool"
done
package() {  # name version architecture multiarch: a package whose files name all three
    root=$scratch/package
    rm -rf "$root"
    mkdir -p "$root/DEBIAN"
    printf '%s\n' "Package: $1" "Version: $2" "Architecture: $3" "Maintainer: none <none@invalid>" \
        "Description: fake" > "$root/DEBIAN/control"
    if [ "$1" = libssl-dev ]; then
        mkdir -p "$root/usr/include/openssl" "$root/usr/include/$4/openssl" "$root/usr/lib/$4/pkgconfig"
        echo "opensslv.h of $2 $3" > "$root/usr/include/openssl/opensslv.h"
        echo "opensslconf.h of $2 $3" > "$root/usr/include/$4/openssl/opensslconf.h"
        echo "libcrypto.a of $2 $3" > "$root/usr/lib/$4/libcrypto.a"
        printf '%s\n' "prefix=/usr" "exec_prefix=\${prefix}" "libdir=\${prefix}/lib/$4" "Name: OpenSSL-libcrypto" \
            "Version: ${2%%-*} $3" > "$root/usr/lib/$4/pkgconfig/libcrypto.pc"
    else
        mkdir -p "$root/usr/bin"
        printf '%s\n' "#!/bin/sh" "# openssl of $2 $3" '[ -z "$SM2TOOLS_FAKE_OPENSSL_LOADS" ] || exit 0' \
            "echo \"\$0: error while loading shared libraries: libssl.so.3: cannot open shared object file\" >&2" \
            "exit 127" > "$root/usr/bin/openssl"
        chmod 755 "$root/usr/bin/openssl"
    fi
    dpkg-deb -Zgzip --root-owner-group -b "$root" "$local3/archive/${1}_${2}_$3.deb" > /dev/null
}
for name in libssl-dev openssl; do
    package $name 3.0.18-1~deb12u1 amd64 x86_64-linux-gnu
    package $name 3.0.9-1 amd64 x86_64-linux-gnu
    package $name 3.0.19-1~deb12u1 arm64 aarch64-linux-gnu
done
debs=$local3/work/debs-bookworm
aptopts="-o Dir::Etc::SourceList=$debs/sources.list -o Dir::Etc::SourceParts=/nonexistent \
-o Dir::State::Lists=$debs/apt/lists -o Dir::State::status=$debs/status -o Dir::Cache=$debs/apt/cache \
-o Acquire::Check-Valid-Until=false -o Acquire::Retries=3"
lists="deb http://deb.example/debian bookworm main;deb http://deb.example/debian bookworm-updates main;\
deb http://deb.example/debian-security bookworm-security main;"
local3_case() {  # name status expected-stdout expected-stderr expected-calls [VAR=VALUE...]
    name=local3-$1 status=$2 out=$3 err=$4 calls=$5
    shift 5
    dir=$local3/$name
    mkdir -p "$dir"
    : > "$log"
    got=0
    env -i PATH="$local3/bin:$scratch/apt:$host" SM2TOOLS_FAKE_LOG="$log" SM2TOOLS_FAKE_MADISON="$scratch/madison" \
        SM2TOOLS_FAKE_ARCHIVE="$local3/archive" top="$src" work="$local3/work" "$@" "$shell" -c '
mirror=http://deb.example/debian security=http://deb.example/debian-security
in_chroot() {
    echo "in_chroot $*" >> "$SM2TOOLS_FAKE_LOG"
    root=$1 command=$2
    shift 2
    "$root$command" "$@"
}
eval "$(sed -n "/^install_local3() {\$/,/^}\$/p" "$top/scripts/matrix.sh")"
install_local3 "$1"' local3 "$dir" > "$scratch/$name.out" 2> "$scratch/$name.err" || got=$?
    (cd "$dir" && find . -type f | LC_ALL=C sort | while read -r f; do echo "== $f"; cat "$f"; done) \
        > "$scratch/$name.files"
    if [ "$got" != "$status" ] || [ "$(cat "$scratch/$name.out")" != "$out" ] ||
        [ "$(cat "$scratch/$name.err")" != "$err" ] || [ "$(cat "$log")" != "$calls" ] ||
        { [ "$status" = 0 ] && [ "$(cat "$scratch/$name.files")" != "$local3_files" ]; }; then
        echo "FAIL: $name: expected status $status, standard output:"; echo "$out"
        echo "standard error:"; echo "$err"; echo "calls:"; echo "$calls"
        [ "$status" != 0 ] || { echo "files:"; echo "$local3_files"; }
        echo "got status $got, standard output:"; cat "$scratch/$name.out"
        echo "standard error:"; cat "$scratch/$name.err"; echo "calls:"; cat "$log"
        echo "files:"; cat "$scratch/$name.files"; fail=1
    else
        echo "ok: $name"
    fi
}
local3_files='== ./usr/local/bin/openssl
#!/bin/sh
# openssl of 3.0.18-1~deb12u1 amd64
[ -z "$SM2TOOLS_FAKE_OPENSSL_LOADS" ] || exit 0
echo "$0: error while loading shared libraries: libssl.so.3: cannot open shared object file" >&2
exit 127
== ./usr/local/include/openssl/opensslconf.h
opensslconf.h of 3.0.18-1~deb12u1 amd64
== ./usr/local/include/openssl/opensslv.h
opensslv.h of 3.0.18-1~deb12u1 amd64
== ./usr/local/lib64/libcrypto.a
libcrypto.a of 3.0.18-1~deb12u1 amd64
== ./usr/local/lib64/pkgconfig/libcrypto.pc
prefix=/usr/local
exec_prefix=${prefix}
libdir=${exec_prefix}/lib64
Name: OpenSSL-libcrypto
Version: 3.0.18 amd64'
local3_calls="apt-get $aptopts update -q
apt-cache $aptopts madison libssl-dev
apt-get $aptopts download libssl-dev:amd64=3.0.18-1~deb12u1
apt-get $aptopts download openssl:amd64=3.0.18-1~deb12u1"
local3_newest="libssl-dev 3.0.18-1~deb12u1, the newest of $lists the host has 3.0.99-1~host"
local3_case amd64-newest 0 "$local3_newest" "$local3/local3-amd64-newest/usr/local/bin/openssl: error while \
loading shared libraries: libssl.so.3: cannot open shared object file" "$local3_calls
in_chroot $local3/local3-amd64-newest /usr/local/bin/openssl version"
local3_case openssl-runs 1 "$local3_newest
/usr/local/bin/openssl runs: it must not" "" "$local3_calls
in_chroot $local3/local3-openssl-runs /usr/local/bin/openssl version" SM2TOOLS_FAKE_OPENSSL_LOADS=1

# A download matrix.sh makes is tried again, three times in all, only when
# the attempt that just failed named a failed download; a failure of
# another kind, even after a download failed in an earlier attempt, is
# returned at once with its own status. The fake command answers each
# attempt with the next line of its script: a status and what it prints.
cat > "$scratch/attempt" <<'EOF'
#!/bin/sh
n=$(($(cat "$SM2TOOLS_FAKE_COUNT") + 1))
echo "$n" > "$SM2TOOLS_FAKE_COUNT"
line=$(sed -n "${n}p" "$SM2TOOLS_FAKE_SCRIPT")
echo "attempt $n $*"
echo "${line#* }"
exit "${line%% *}"
EOF
chmod +x "$scratch/attempt"
retry_case() {  # name expected-status expected-attempts expected-stdout script-line...
    name=retry-$1 want=$2 attempts=$3 out=$4
    shift 4
    printf '%s\n' "$@" > "$scratch/$name.script"
    echo 0 > "$scratch/$name.count"
    echo "before" > "$scratch/$name.log"
    got=0
    env -i PATH="$host" SM2TOOLS_FAKE_COUNT="$scratch/$name.count" SM2TOOLS_FAKE_SCRIPT="$scratch/$name.script" \
        SM2TOOLS_RETRY_PAUSE=0 top="$src" attempt="$scratch/attempt" "$shell" -c '. "$top/scripts/download-retry.sh"
download_retry "fetching x" "$1" "$attempt" one two' retry "$scratch/$name.log" \
        > "$scratch/$name.out" 2> "$scratch/$name.err" || got=$?
    if [ "$got" != "$want" ] || [ "$(cat "$scratch/$name.count")" != "$attempts" ] ||
        [ "$(cat "$scratch/$name.out")" != "$out" ] || [ -s "$scratch/$name.err" ] ||
        [ "$(head -n 2 "$scratch/$name.log")" != "$(printf 'before\nattempt 1 one two')" ]; then
        echo "FAIL: $name: expected status $want after $attempts attempts, standard output:"; echo "$out"
        echo "got status $got after $(cat "$scratch/$name.count") attempts, standard output:"; cat "$scratch/$name.out"
        echo "standard error:"; cat "$scratch/$name.err"; echo "log:"; cat "$scratch/$name.log"; fail=1
    else
        echo "ok: $name"
    fi
}
dropped="E: Couldn't download packages: libblkid1"
retry_case "succeeds at once" 0 1 "" "0 I: Base system installed successfully."
retry_case "a dropped download, then success" 0 2 \
    "fetching x: a download failed (attempt 1 of 3): $dropped; trying again" "1 $dropped" "0 done"
retry_case "another failure is not tried again" 4 1 "" "4 E: Invalid Release file, no entry for main/binary-amd64"
retry_case "a download, then another failure" 5 2 \
    "fetching x: a download failed (attempt 1 of 3): $dropped; trying again" "1 $dropped" "5 E: no such suite"
retry_case "three dropped downloads" 1 3 "$(printf '%s\n' \
    "fetching x: a download failed (attempt 1 of 3): E: Failed getting release file x; trying again" \
    "fetching x: a download failed (attempt 2 of 3): $dropped; trying again")" \
    "1 E: Failed getting release file x" "1 $dropped" "1 $dropped" "0 never run"

# The lint test's own rule, on a tree of one source with fakes of the tools
# that give the versions named: it runs where both tools have the major
# version it is for, and is skipped with one line (exit 77) where either
# has another, the whole major version read (14.0.6 is 14; 140 and 1 are
# others).
lint_tree=$scratch/lint-tree
mkdir -p "$lint_tree/certcheck" "$scratch/lint-build"
: > "$lint_tree/.clang-format"
printf '%s\n' "Checks: >-" "  -*," "  bugprone-one" "WarningsAsErrors: >-" "  bugprone-one" > "$lint_tree/.clang-tidy"
: > "$lint_tree/certcheck/main.cpp"
printf '[\n{\n  "directory": "%s",\n  "file": "%s/certcheck/main.cpp"\n}\n]\n' "$scratch/lint-build" "$lint_tree" \
    > "$scratch/lint-build/compile_commands.json"
cat > "$fakes/clang-format" <<'EOF'
#!/bin/sh
echo "clang-format $*" >> "$SM2TOOLS_FAKE_LOG"
[ "$1" != --version ] || [ -z "$SM2TOOLS_FAKE_FORMAT" ] || echo "$SM2TOOLS_FAKE_FORMAT"
EOF
cat > "$fakes/clang-tidy" <<'EOF'
#!/bin/sh
echo "clang-tidy $*" >> "$SM2TOOLS_FAKE_LOG"
case $1 in
    --version) [ -z "$SM2TOOLS_FAKE_TIDY" ] || printf '%s\n  Optimized build.\n' "$SM2TOOLS_FAKE_TIDY" ;;
    --list-checks) printf 'Enabled checks:\n    bugprone-one\n\n' ;;
esac
EOF
cat > "$fakes/shellcheck" <<'EOF'
#!/bin/sh
echo "shellcheck $*" >> "$SM2TOOLS_FAKE_LOG"
[ "$1" != --version ] || printf 'ShellCheck - shell script analysis tool\nversion: 0.9.0\n'
EOF
chmod +x "$fakes/clang-format" "$fakes/clang-tidy" "$fakes/shellcheck"
lint_case() {  # name status expected-stdout major clang-format-version-line clang-tidy-version-line
    name=lint-$1 status=$2 out=$3
    : > "$log"
    got=0
    env -i PATH="$host" SM2TOOLS_FAKE_LOG="$log" SM2TOOLS_FAKE_FORMAT="$5" SM2TOOLS_FAKE_TIDY="$6" \
        "$shell" "$src/tests/shell/lint.sh" "$lint_tree" "$scratch/lint-build" "$fakes/clang-format" "$fakes/clang-tidy" \
        "$fakes/shellcheck" "$4" > "$scratch/$name.out" 2> "$scratch/$name.err" || got=$?
    # The times vary.
    sed 's/^clang-format [0-9]* s, clang-tidy [0-9]* s, shellcheck [0-9]* s$/(times)/' "$scratch/$name.out" \
        > "$scratch/$name.shown"
    if [ "$got" != "$status" ] || [ "$(cat "$scratch/$name.shown")" != "$out" ] || [ -s "$scratch/$name.err" ]; then
        echo "FAIL: $name: expected status $status, standard output:"; echo "$out"
        echo "got status $got, standard output:"; cat "$scratch/$name.out"
        echo "standard error:"; cat "$scratch/$name.err"; echo "calls:"; cat "$log"; fail=1
    else
        echo "ok: $name"
    fi
}
format14="Debian clang-format version 14.0.6"
tidy14="Debian LLVM version 14.0.6"
lint_case runs 0 "== clang-format (14.0.6)
== clang-tidy (14.0.6)
certcheck/main.cpp: 1 builds
== shellcheck (0.9.0)
(times)
lint: ok" 14 "$format14" "$tidy14"
skipped="lint skipped: the layout and the checks are clang-format's and clang-tidy's"
lint_case newer-format 77 "$skipped 14; this system has clang-format 19 and clang-tidy 14" 14 \
    "Debian clang-format version 19.1.7" "$tidy14"
lint_case newer-tidy 77 "$skipped 14; this system has clang-format 14 and clang-tidy 19" 14 \
    "$format14" "Debian LLVM version 19.1.7"
lint_case three-digits 77 "$skipped 14; this system has clang-format 140 and clang-tidy 140" 14 \
    "Debian clang-format version 140.0.0" "LLVM version 140.0.0"
lint_case one-digit 77 "$skipped 1; this system has clang-format 14 and clang-tidy 14" 1 "$format14" "$tidy14"
lint_case no-version 77 "$skipped 14; this system has clang-format of no known version and clang-tidy 14" 14 \
    "" "$tidy14"

# What scripts/setup.sh installs for SM2TOOLS_VALGRIND_TESTS and
# SM2TOOLS_LINT_TESTS: their packages for any value CMake reads as true,
# none for a false one, as cmake itself says (asked as openssl-args.sh asks
# it); before cmake is there, by the false constants CMake documents.
base="cmake make g++ pkg-config libssl-dev openssl zlib1g-dev libzstd-dev libgtest-dev util-linux dpkg-dev file \
man-db groff-base"
lint_packages="clang-format clang-tidy shellcheck"
setup_case() {  # name PATH expected-stdout VAR=VALUE
    name=setup-$1
    got=0
    env -i PATH="$2" SM2TOOLS_MATRIX=0 SM2TOOLS_SETUP_LIST=1 SM2TOOLS_RELEASE_TESTS=OFF "$4" \
        "$shell" "$src/scripts/setup.sh" > "$scratch/$name.out" 2> "$scratch/$name.err" || got=$?
    if [ "$got" != 0 ] || [ "$(cat "$scratch/$name.out")" != "$3" ] || [ -s "$scratch/$name.err" ]; then
        echo "FAIL: $name: expected status 0, standard output:"; echo "$3"
        echo "got status $got, standard output:"; cat "$scratch/$name.out"
        echo "standard error:"; cat "$scratch/$name.err"; fail=1
    else
        echo "ok: $name"
    fi
}
for value in ON on 1 yes True 2 0.0 notfound OFF off 0 no FALSE n Ignore NOTFOUND valgrind-NOTFOUND ""; do
    valgrind="valgrind " lint=" $lint_packages"
    if [ -n "$value" ] && [ "$("$cmake" "-DVALUE=$value" -P "$scratch/if.cmake" 2>&1)" = false ]; then
        valgrind="" lint=""
    fi
    setup_case "SM2TOOLS_VALGRIND_TESTS=$value" "$scratch/cmake:$host" "$base $valgrind$lint_packages" \
        "SM2TOOLS_VALGRIND_TESTS=$value"
    setup_case "SM2TOOLS_LINT_TESTS=$value" "$scratch/cmake:$host" "$base valgrind$lint" "SM2TOOLS_LINT_TESTS=$value"
done
for value in OFF off No 0 NOTFOUND valgrind-NOTFOUND; do
    setup_case "no-cmake-SM2TOOLS_LINT_TESTS=$value" "$host" "$base valgrind" "SM2TOOLS_LINT_TESTS=$value"
done
for value in ON yes 1 notfound; do
    setup_case "no-cmake-SM2TOOLS_LINT_TESTS=$value" "$host" "$base valgrind $lint_packages" "SM2TOOLS_LINT_TESTS=$value"
done
exit $fail
