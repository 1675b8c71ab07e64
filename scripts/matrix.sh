#!/bin/sh
# Runs the README's test command on every OpenSSL series the programs are
# used with, each in a clean minbase chroot of a Debian release:
#
#   bullseye           Debian 11, OpenSSL 1.1.1 (certcheck left out)
#   bullseye-local3    Debian 11, plus Debian 12's 3.0 headers and libcrypto.a
#                      in /usr/local (a from-source install's layout)
#   trixie             Debian 13, OpenSSL 3.5
#   sid                Debian unstable, OpenSSL 3.6
#   experimental       sid with experimental's libssl-dev and openssl (4.0)
#   arm64              Debian 12 x86-64 with arm64 added: cross-built for
#                      aarch64 against arm64's OpenSSL 3.0, run under qemu-user
#   loong64            sid with loong64 added: cross-built for loongarch64
#                      against loong64's OpenSSL 3.6, run under qemu-user
#
# The two foreign architectures are added inside their chroots only, and the
# emulator is run by name: nothing is registered with binfmt_misc. There the
# test command is SM2TOOLS_TARGET=<triplet> ./scripts/test.sh: the plain
# integration tests, the campaign against the plain builds (a quarter of its
# inputs), the scripts' checks and the release checks, under qemu-user; the
# sanitizer builds (LeakSanitizer stops under qemu-user) and valgrind are left
# out. Each also builds certcheck against a 3.x laid out in /usr/local/lib.
#
# Needs root and Debian's archive. The chroots, and every mount, stay under
# MATRIX_DIR (default: build-test/matrix in the source tree); mounts live in a
# private mount namespace and end with it. Prints one summary line per system
# and exits non-zero if any system fails.
#
# usage: matrix.sh [SYSTEM ...]
# environment: SM2TOOLS_DEBIAN_MIRROR (default: the host's apt source),
#              SM2TOOLS_DEBIAN_SECURITY_MIRROR (default: the host's, if any),
#              SM2TOOLS_MATRIX_DIR, SM2TOOLS_MATRIX_FRESH=1 (remake the chroots),
#              SM2TOOLS_MATRIX_ALL_VARIANTS=1 (every test variant in every chroot)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
work=${SM2TOOLS_MATRIX_DIR:-$top/build-test/matrix}
all_systems="bullseye bullseye-local3 trixie sid experimental arm64 loong64"
systems=${*:-$all_systems}

if [ "$(id -u)" -ne 0 ]; then
    echo "matrix: needs root (debootstrap, chroot, mount namespaces)" >&2
    exit 77
fi
for tool in debootstrap unshare chroot; do
    if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$tool" ]; then
        echo "matrix: $tool is missing (apt-get install debootstrap util-linux)" >&2
        exit 77
    fi
done
PATH=$PATH:/usr/sbin:/sbin

# The archive the host's apt uses, unless one is given.
mirror=${SM2TOOLS_DEBIAN_MIRROR:-}
if [ -z "$mirror" ]; then
    mirror=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
        awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i !~ /security/) { print $i; exit } }')
fi
if [ -z "$mirror" ]; then
    mirror=$(grep -h '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
        awk '$2 !~ /security/ { print $2; exit }')
fi
if [ -z "$mirror" ]; then
    echo "matrix: no Debian archive found in the host's apt sources; set SM2TOOLS_DEBIAN_MIRROR" >&2
    exit 1
fi
# Its security archive, where the host's apt names one (for Debian 12's
# point releases of OpenSSL in bullseye-local3).
security=${SM2TOOLS_DEBIAN_SECURITY_MIRROR:-}
if [ -z "$security" ]; then
    security=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
        awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i ~ /security/) { print $i; exit } }')
fi
if [ -z "$security" ]; then
    security=$(grep -h '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
        awk '$2 ~ /security/ { print $2; exit }')
fi

mkdir -p "$work"
log() { printf 'matrix: %s\n' "$*"; }

suite_of() {
    case $1 in
        bullseye | bullseye-local3) echo bullseye ;;
        trixie) echo trixie ;;
        arm64) echo bookworm ;;
        sid | experimental | loong64) echo sid ;;
    esac
}

# Runs a command inside a chroot, in a private mount namespace with /proc, a
# /dev of its own and the chroot bind-mounted onto itself so that it is a
# mount point (the tests that make their own mount namespaces need that).
# The /dev is a fresh tmpfs with just the nodes a build and the tests use, as
# debootstrap and container tools make them: nothing in the chroot can reach
# the host's device nodes.
in_chroot() {
    root=$1
    shift
    unshare --mount --propagation private sh -eu -c '
        root=$1; shift
        mount --bind "$root" "$root"
        mount -t proc proc "$root/proc"
        dev=$root/dev
        mount -t tmpfs -o mode=755,nosuid sm2tools-dev "$dev"
        mknod -m 666 "$dev/null" c 1 3
        mknod -m 666 "$dev/zero" c 1 5
        mknod -m 666 "$dev/full" c 1 7
        mknod -m 666 "$dev/random" c 1 8
        mknod -m 666 "$dev/urandom" c 1 9
        mknod -m 666 "$dev/tty" c 5 0
        mkdir "$dev/pts" "$dev/shm"
        mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$dev/pts"
        ln -s pts/ptmx "$dev/ptmx"
        mount -t tmpfs -o mode=1777,nosuid,nodev shm "$dev/shm"
        ln -s /proc/self/fd "$dev/fd"
        ln -s /proc/self/fd/0 "$dev/stdin"
        ln -s /proc/self/fd/1 "$dev/stdout"
        ln -s /proc/self/fd/2 "$dev/stderr"
        exec chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
            HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
    ' in_chroot "$root" "$@"
}

fresh_debootstrap() {
    rm -rf "$2"
    debootstrap --variant=minbase --include=build-essential,cmake,libssl-dev,openssl "$1" "$2" "$mirror"
}

# A minbase chroot of the suite with the build essentials, as a new user
# would start; the rest comes from the project's own setup script.
make_base() {
    suite=$1
    dir=$work/base-$suite
    if [ -f "$dir/.sm2tools-ready" ] && [ "${SM2TOOLS_MATRIX_FRESH:-0}" != 1 ]; then
        return 0
    fi
    : > "$work/debootstrap-$suite.log"
    . "$top/scripts/download-retry.sh"
    # A failed attempt leaves a partial tree, which debootstrap does not resume.
    download_retry "matrix: debootstrap of $suite" "$work/debootstrap-$suite.log" fresh_debootstrap "$suite" "$dir" || {
        log "debootstrap of $suite failed; see $work/debootstrap-$suite.log"
        tail -5 "$work/debootstrap-$suite.log"
        return 1
    }
    # The unstable suites' Release files can be past their Valid-Until here;
    # apt fetches each file again after a dropped connection, as debootstrap
    # is made to above (Debian 11's apt does not by default).
    printf '%s\n' 'Acquire::Check-Valid-Until "false";' 'Acquire::Retries "3";' \
        > "$dir/etc/apt/apt.conf.d/99sm2tools-matrix"
    cp /etc/resolv.conf "$dir/etc/resolv.conf" 2>/dev/null || true
    touch "$dir/.sm2tools-ready"
}

# What each system must build: certcheck needs a 3.x, which plain Debian 11
# does not have.
programs_of() {
    case $1 in
        bullseye) echo "sigverify eckeygen" ;;
        *) echo "certcheck sigverify eckeygen" ;;
    esac
}

# The tests the chroots leave out, to keep the whole run within the time CI
# has on two cores (measured there: one system with every variant on takes
# about 10 minutes, the whole run with valgrind off in the chroots under half
# an hour; the allocation sweeps take about two minutes more per system):
# valgrind stays on the host, the sweeps on the host and the newest series;
# the sanitizer builds, the bad-input campaign and the lint test (which says
# why where it is skipped) run everywhere.
# SM2TOOLS_MATRIX_ALL_VARIANTS=1 keeps them all, for a machine with the time.
variants_of() {
    [ "${SM2TOOLS_MATRIX_ALL_VARIANTS:-0}" != 1 ] || return 0
    echo "SM2TOOLS_VALGRIND_TESTS=OFF"
    [ "$1" = experimental ] || echo "SM2TOOLS_SWEEP_TESTS=OFF"
}

# Runs one step of making a system, its output into the system's setup log;
# a step that fails names itself and fails the system.
setup_step() {
    what=$1
    shift
    if ! "$@" >> "$work/setup-$system.log" 2>&1; then
        log "$system: $what failed; see $work/setup-$system.log"
        tail -n 5 "$work/setup-$system.log"
        return 1
    fi
}

# Debian 12's OpenSSL 3.0 headers and static library, placed in the
# bullseye-local3 chroot the way a build from source installs them: the
# newest that its own lists hold (Debian 12 with its updates and, where the
# host's apt names one, its security archive), whatever the host has
# installed. Its dpkg status says a newer libssl-dev than any is installed,
# as on a host whose point release the lists it reads do not carry: the
# version is taken from the lists alone, and downloaded by name.
install_local3() {
    dir=$1
    debs=$work/debs-bookworm
    rm -rf "$debs"
    mkdir -p "$debs/apt/lists/partial" "$debs/apt/cache/archives/partial"
    printf '%s\n' "Package: libssl-dev" "Status: install ok installed" "Priority: optional" "Section: libdevel" \
        "Architecture: amd64" "Version: 99.0-installed" "Maintainer: none <none@invalid>" \
        "Description: newer than any in the lists" > "$debs/status"
    {
        echo "deb $mirror bookworm main"
        echo "deb $mirror bookworm-updates main"
        [ -z "$security" ] || echo "deb $security bookworm-security main"
    } > "$debs/sources.list"
    aptopts="-o Dir::Etc::SourceList=$debs/sources.list -o Dir::Etc::SourceParts=/nonexistent
        -o Dir::State::Lists=$debs/apt/lists -o Dir::State::status=$debs/status -o Dir::Cache=$debs/apt/cache
        -o Acquire::Check-Valid-Until=false -o Acquire::Retries=3"
    # shellcheck disable=SC2086
    apt-get $aptopts update -q || return 1
    . "$top/scripts/newest-version.sh"
    # shellcheck disable=SC2086
    newest=$(newest_version libssl-dev amd64 $aptopts)
    lists=$(tr '\n' ';' < "$debs/sources.list")
    [ -n "$newest" ] || { echo "no libssl-dev in $lists"; return 1; }
    echo "libssl-dev $newest, the newest of $lists the host has $(dpkg-query -W -f='${Version}' libssl-dev 2>/dev/null ||
        echo none)"
    # shellcheck disable=SC2086
    (cd "$debs" && apt-get $aptopts download "libssl-dev:amd64=$newest") || return 1
    set -- "$debs"/libssl-dev_*.deb
    [ -f "$1" ] || { echo "no libssl-dev package was downloaded"; return 1; }
    [ "$(dpkg-deb -f "$1" Version)" = "$newest" ] ||
        { echo "downloaded libssl-dev $(dpkg-deb -f "$1" Version), not $newest"; return 1; }
    dpkg-deb -x "$1" "$debs/x" || return 1
    mkdir -p "$dir/usr/local/include" "$dir/usr/local/lib64/pkgconfig" || return 1
    cp -a "$debs/x/usr/include/openssl" "$dir/usr/local/include/" || return 1
    cp -a "$debs"/x/usr/include/*-linux-gnu/openssl/. "$dir/usr/local/include/openssl/" || return 1
    cp -a "$debs"/x/usr/lib/*-linux-gnu/libcrypto.a "$dir/usr/local/lib64/" || return 1
    sed -e 's|^prefix=.*|prefix=/usr/local|' -e 's|^libdir=.*|libdir=${exec_prefix}/lib64|' \
        "$debs"/x/usr/lib/*-linux-gnu/pkgconfig/libcrypto.pc > "$dir/usr/local/lib64/pkgconfig/libcrypto.pc" ||
        return 1
    [ -f "$dir/usr/local/include/openssl/opensslv.h" ] && [ -f "$dir/usr/local/lib64/libcrypto.a" ] ||
        { echo "the 3.x headers or libcrypto.a did not land in /usr/local"; return 1; }
    # A source install's openssl command, first on PATH, whose libssl.so.3
    # is not in Debian 11's loader path: it does not run, and the tests that
    # need the command fall back to the system's.
    # shellcheck disable=SC2086
    (cd "$debs" && apt-get $aptopts download "openssl:amd64=$newest") || return 1
    set -- "$debs"/openssl_*.deb
    [ -f "$1" ] && [ "$(dpkg-deb -f "$1" Version)" = "$newest" ] || { echo "no openssl $newest was downloaded"; return 1; }
    dpkg-deb -x "$1" "$debs/cmd" && mkdir -p "$dir/usr/local/bin" || return 1
    cp "$debs/cmd/usr/bin/openssl" "$dir/usr/local/bin/openssl" || return 1
    ! in_chroot "$dir" /usr/local/bin/openssl version || { echo "/usr/local/bin/openssl runs: it must not"; return 1; }
}

# The CPU the programs of a system are for, as file(1) names it.
machine_of() {
    case $1 in
        arm64) echo "ARM aarch64" ;;
        loong64) echo "LoongArch" ;;
        *) echo "x86-64" ;;
    esac
}

# The target of a cross system, as the test command takes it.
target_of() {
    case $1 in
        arm64) echo aarch64-linux-gnu ;;
        loong64) echo loongarch64-linux-gnu ;;
    esac
}

# A foreign architecture in a chroot, with the cross compiler, the target's
# libraries and the emulator. qemu-user comes without its recommended
# qemu-user-binfmt, which would register handlers with the shared kernel. A
# port whose packages cannot be installed beside the suite's own ones (the
# two builds of a library at different versions) fails here with apt's answer.
add_target_arch() {
    dir=$1 arch=$2
    in_chroot "$dir" dpkg --add-architecture "$arch" || return 1
    in_chroot "$dir" apt-get update -q || return 1
    # What the test command installs for the target (scripts/setup.sh).
    packages=$(in_chroot "$dir" env SM2TOOLS_TARGET="$(target_of "$arch")" SM2TOOLS_MATRIX=0 \
        SM2TOOLS_SETUP_LIST=1 sh -eu -c "$(cat "$top/scripts/setup.sh")") || return 1
    # shellcheck disable=SC2086
    if ! in_chroot "$dir" apt-get install -y -q --no-install-recommends $packages > "$work/apt-$arch.log" 2>&1; then
        cat "$work/apt-$arch.log"
        echo "apt cannot install the $arch packages beside the suite's own:" \
            "$(grep -E '^E: |Depends:|Breaks:|Conflicts:' "$work/apt-$arch.log" | head -n 3 | tr -s ' \n' ' ')"
        return 1
    fi
    cat "$work/apt-$arch.log"
    if in_chroot "$dir" dpkg-query -W -f='${Status}' qemu-user-binfmt 2>/dev/null | grep -q "ok installed"; then
        echo "qemu-user-binfmt got installed: it must not be"
        return 1
    fi
}

# The arm64 system's Debian 12 with its updates and, where the host's apt
# names one, its security archive, as bullseye-local3 reads them: its
# OpenSSL, the host's and the target's, is then the point release a Debian 12
# system runs, not the one of the release's main suite.
bookworm_updates() {
    dir=$1
    {
        echo "deb $mirror bookworm-updates main"
        [ -z "$security" ] || echo "deb $security bookworm-security main"
    } > "$dir/etc/apt/sources.list.d/bookworm-updates.list" || return 1
    cat "$dir/etc/apt/sources.list.d/bookworm-updates.list"
    in_chroot "$dir" apt-get update -q || return 1
    in_chroot "$dir" apt-get upgrade -y -q || return 1
}

# The chroot of one system, made from its suite's base; returns non-zero,
# naming the step, when any step fails.
make_system() {
    system=$1
    dir=$work/$system
    if [ -f "$dir/.sm2tools-ready" ] && [ "${SM2TOOLS_MATRIX_FRESH:-0}" != 1 ]; then
        return 0
    fi
    : > "$work/setup-$system.log"
    rm -rf "$dir"
    base=$work/base-$(suite_of "$system")
    [ -f "$base/.sm2tools-ready" ] || { log "$system: no base chroot of $(suite_of "$system")"; return 1; }
    setup_step "copying the base chroot" cp -a "$base" "$dir" || return 1
    rm -f "$dir/.sm2tools-ready"
    case $system in
        experimental)
            echo "deb $mirror experimental main" > "$dir/etc/apt/sources.list.d/experimental.list"
            setup_step "installing experimental's OpenSSL" in_chroot "$dir" sh -c \
                'apt-get update -q && apt-get install -y -q -t experimental libssl-dev openssl' || return 1
            ;;
        bullseye-local3)
            setup_step "installing Debian 12's OpenSSL 3.0 into /usr/local" install_local3 "$dir" || return 1
            ;;
        arm64)
            setup_step "adding Debian 12's updates and security archive" bookworm_updates "$dir" || return 1
            setup_step "adding the $system architecture" add_target_arch "$dir" "$system" || return 1
            # The point release it got, in the matrix's output and the system's log.
            log "arm64: libssl-dev:arm64 $(in_chroot "$dir" dpkg-query -W -f='${Version}' libssl-dev:arm64 2>&1)" |
                tee -a "$work/setup-$system.log"
            ;;
        loong64)
            setup_step "adding the $system architecture" add_target_arch "$dir" "$system" || return 1
            ;;
    esac
    # What the test command's own setup installs, installed now, while the
    # system before this one runs its tests: there it then finds nothing
    # missing. The same settings as the run's (see run_system).
    target=$(target_of "$system")
    # shellcheck disable=SC2046
    setup_step "installing what the test command needs" in_chroot "$dir" env SM2TOOLS_MATRIX=0 \
        $(variants_of "$system") ${target:+SM2TOOLS_TARGET=$target} sh -eu -c "$(cat "$top/scripts/setup.sh")" ||
        return 1
    touch "$dir/.sm2tools-ready"
}

# Copies the source tree (the files git tracks, as they are now) into the chroot.
copy_source() {
    dir=$1
    rm -rf "$dir/src"
    mkdir -p "$dir/src"
    if git -C "$top" rev-parse --git-dir >/dev/null 2>&1; then
        git -C "$top" ls-files -z | (cd "$top" && tar --null -T - -cf -) | tar -xf - -C "$dir/src"
    else
        (cd "$top" && tar --exclude='./build*' -cf - .) | tar -xf - -C "$dir/src"
    fi
}

# Runs the README's two commands in one system's chroot, as a user there
# would: demo, then the whole test suite with the release checks on. The
# only settings are no matrix inside the matrix, the tests left out (see
# variants_of) and, on bullseye-local3, where the 3.x is. Prints the
# system's summary line: the release, its OpenSSL, what was built, the test
# result.
run_system() {
    system=$1
    dir=$work/$system
    copy_source "$dir"
    env_args="SM2TOOLS_MATRIX=0 $(variants_of "$system")"
    [ "$system" != bullseye-local3 ] || env_args="$env_args CERTCHECK_OPENSSL_ROOT_DIR=/usr/local"
    target=$(target_of "$system")
    [ -z "$target" ] || env_args="$env_args SM2TOOLS_TARGET=$target"
    t0=$(date +%s)
    # shellcheck disable=SC2086
    in_chroot "$dir" env $env_args sh -c '
        cd /src
        ./scripts/demo.sh > /src/demo.out 2>&1; echo $? > /src/demo.status
        ./scripts/test.sh > /src/test.out 2>&1; echo $? > /src/test.status
        . /etc/os-release
        # A cross system: the OpenSSL of the target, as its library reports it to the tests.
        if [ -n "${SM2TOOLS_TARGET:-}" ]; then
            { echo "$PRETTY_NAME"; sed -n "s/^integration_tests: //p" /src/test.out; } > /src/system.out
        else
            # The system'"'"'s own: bullseye-local3'"'"'s first on PATH does not run.
            { echo "$PRETTY_NAME"; /usr/bin/openssl version; } > /src/system.out
        fi
        for p in certcheck sigverify eckeygen; do [ -x build-test/$p/$p ] && printf "%s " $p; done > /src/built.out
        for p in certcheck sigverify eckeygen; do [ -x build-test/$p/$p ] && file -b build-test/$p/$p; done |
            cut -d, -f2 | sort -u > /src/machine.out
        rm -rf /tmp/pkgs && mkdir /tmp/pkgs
        (cd build-test && cpack -G DEB -B /tmp/pkgs > /dev/null 2>&1) || true
        for deb in /tmp/pkgs/*.deb; do
            [ -f "$deb" ] && printf "%s: %s\n" "$(dpkg-deb -f "$deb" Package)" "$(dpkg-deb -f "$deb" Depends)"
        done > /src/depends.out
        if [ -n "${SM2TOOLS_TARGET:-}" ]; then
            # An OpenSSL 3.x built from source on these CPUs installs in
            # /usr/local/lib (its Configure sets no lib64 for them): the
            # target'"'"'s own headers, libcrypto.a and libcrypto.pc laid out so,
            # and certcheck configured, built and installed against them.
            mkdir -p /usr/local/include /usr/local/lib/pkgconfig
            cp -a /usr/include/openssl /usr/local/include/
            cp -a /usr/include/$SM2TOOLS_TARGET/openssl/. /usr/local/include/openssl/
            cp -a /usr/lib/$SM2TOOLS_TARGET/libcrypto.a /usr/local/lib/
            sed -e "s|^prefix=.*|prefix=/usr/local|" -e "s|^libdir=.*|libdir=\${exec_prefix}/lib|" \
                /usr/lib/$SM2TOOLS_TARGET/pkgconfig/libcrypto.pc > /usr/local/lib/pkgconfig/libcrypto.pc
            (top=/src CERTCHECK_OPENSSL_ROOT_DIR=/usr/local; . ./scripts/openssl-args.sh &&
                cmake -S . -B /tmp/local-lib -DBUILD_TESTING=OFF $cmake_args &&
                cmake --build /tmp/local-lib --target certcheck manpages changelog &&
                cmake --install /tmp/local-lib --prefix /tmp/local-inst --component certcheck &&
                readelf -d /tmp/local-inst/bin/certcheck) > /src/local-lib.out 2>&1 ||
                echo "configure, build or install failed" >> /src/local-lib.out
            rm -rf /usr/local/include/openssl /usr/local/lib/libcrypto.a /usr/local/lib/pkgconfig/libcrypto.pc \
                /tmp/local-lib /tmp/local-inst
        fi
    ' > "$work/$system.log" 2>&1 || true
    cp "$dir/src/local-lib.out" "$work/$system.local-lib.txt" 2>/dev/null || true
    cp "$dir/src/demo.out" "$work/$system.demo.txt" 2>/dev/null || true
    cp "$dir/src/test.out" "$work/$system.test.txt" 2>/dev/null || true
    cp "$dir/src/depends.out" "$work/$system.depends.txt" 2>/dev/null || true
    demo_status=$(cat "$dir/src/demo.status" 2>/dev/null || echo "?")
    test_status=$(cat "$dir/src/test.status" 2>/dev/null || echo "?")
    release=$(sed -n 1p "$dir/src/system.out" 2>/dev/null)
    openssl=$(sed -n 2p "$dir/src/system.out" 2>/dev/null | awk '{print $2}')
    built=$(sed "s/ $//" "$dir/src/built.out" 2>/dev/null)
    summary=$(grep -E 'tests passed|tests failed' "$work/$system.test.txt" 2>/dev/null | tail -n 1)
    verdict=ok
    why=""
    if [ "$demo_status" != 0 ] || [ "$test_status" != 0 ]; then
        verdict=FAILED
    fi
    if [ "$built" != "$(programs_of "$system")" ]; then
        verdict=FAILED
        why=" (must build: $(programs_of "$system"))"
    fi
    # On the cross systems, certcheck builds against a 3.x in /usr/local/lib
    # and, installed, keeps its run-time search path.
    if [ -n "$(target_of "$system")" ]; then
        if ! grep -q 'certcheck: OpenSSL 3[.0-9]* (/usr/local/lib/libcrypto.a)' "$work/$system.local-lib.txt" 2>/dev/null ||
           ! grep -qE 'R(UN)?PATH.*\[/usr/local/lib64\]' "$work/$system.local-lib.txt"; then
            verdict=FAILED
            why="$why (certcheck against /usr/local/lib: see $work/$system.local-lib.txt)"
        fi
    fi
    # The lint test runs in every system: passing, or skipped with its reason.
    lint=$(grep -E 'Test +#[0-9]+: lint ' "$work/$system.test.txt" 2>/dev/null | tail -n 1)
    case $lint in
        *Passed*) lint="lint passed" ;;
        *Failed* | *Timeout*)
            verdict=FAILED
            lint="lint failed"
            ;;
        *Skipped*) lint="lint $(sed -n 's/^-- lint test skipped: /skipped: /p' "$work/$system.test.txt" | head -n 1)" ;;
        *)
            verdict=FAILED
            why="$why (lint: ${lint:-not run})"
            ;;
    esac
    # The programs are for the system's CPU, as the file command names it.
    machine=$(sed 's/^ *//' "$dir/src/machine.out" 2>/dev/null | tr '\n' ' ' | sed 's/ $//')
    if [ "$machine" != "$(machine_of "$system")" ]; then
        verdict=FAILED
        why="$why (programs for: ${machine:-nothing}; must be for: $(machine_of "$system"))"
    fi
    [ "$verdict" = ok ] || failures=$((failures + 1))
    printf '%s | %s | %s | OpenSSL %s | built: %s%s | %s | %s | demo %s, tests %s, %d s\n' "$verdict" "$system" \
        "$release" "$openssl" "$built" "$why" "$summary" "$lint" "$demo_status" "$test_status" \
        "$(( $(date +%s) - t0 ))" |
        tee -a "$work/summary.txt"
    sed 's/^/    /' "$work/$system.depends.txt" 2>/dev/null || true
    table_row "$system" "$release" "$openssl" "$built" "$summary"
    if [ "$verdict" != ok ]; then
        echo "--- $system: end of the test output ($work/$system.test.txt)"
        tail -n 40 "$work/$system.test.txt" 2>/dev/null || true
        echo "--- $system: end of the demo output ($work/$system.demo.txt)"
        tail -n 20 "$work/$system.demo.txt" 2>/dev/null || true
    fi
}

# A system that could not be made: it fails, and its line says why.
setup_failed() {
    failures=$((failures + 1))
    printf 'FAILED | %s | setup failed: %s\n' "$1" "$2" | tee -a "$work/summary.txt"
    printf '| %s | setup failed | | | | | | | |\n' "$1" >> "$work/tested-on.md"
}

# One row of the "Tested on" table, from the system's own outputs: what the
# demo's sample runs ended with, and the libssl package sigverify needs.
table_row() {
    system=$1 release=$2 openssl=$3 built=$4 summary=$5
    certcheck_openssl=$(grep -o 'certcheck: OpenSSL [0-9.]*' "$work/$system.test.txt" 2>/dev/null | head -n 1 |
        awk '{print $3}')
    key_id=$(grep -o 'EVP_PKEY_id -*[0-9]*' "$work/$system.demo.txt" 2>/dev/null | head -n 1 | awk '{print $2}')
    verdicts=$(tr -d '\r' < "$work/$system.demo.txt" 2>/dev/null | awk '
        /^\$ certcheck/ { p = "c" }
        /^\$ sigverify/ { p = "s" }
        p == "c" && /^ret = / { c = c (c == "" ? "" : " / ") $3 }
        p == "s" && /^EVP_PKEY_id/ {
            sub(/^EVP_PKEY_id -?[0-9]+/, "")
            v = /^ret = 1/ ? "1" : /^ret = 0/ ? "0" : "init fails"
            s = s (s == "" ? "" : " / ") v
        }
        END { printf "%s|%s", (c == "" ? "not built" : c), s }')
    libssl=$(sed -n 's/^sm2tools-sigverify: .*\(libssl[^ ]*\) .*/\1/p' "$work/$system.depends.txt" 2>/dev/null)
    [ -z "$(target_of "$system")" ] || release="$release, $system under qemu-user"
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$system" "$release" "$openssl" \
        "${certcheck_openssl:--}" "$built" "$key_id" "${verdicts%%|*}" "${verdicts#*|}" "$libssl" >> "$work/tested-on.md"
}

start=$(date +%s)
log "archive $mirror; chroots in $work"
suites=""
for system in $systems; do
    case " $all_systems " in *" $system "*) ;; *) echo "matrix: unknown system $system" >&2; exit 2 ;; esac
    s=$(suite_of "$system")
    case " $suites " in *" $s "*) ;; *) suites="$suites $s" ;; esac
done
: > "$work/summary.txt"
{
    echo "| system | distribution | OpenSSL | certcheck's OpenSSL | built | SM2 key type | certcheck on the samples: empty id / GM id / tampered | sigverify on the samples: empty id / GM id / tampered | sigverify needs |"
    echo "|---|---|---|---|---|---|---|---|---|"
} > "$work/tested-on.md"
failures=0
pids=""
for s in $suites; do
    make_base "$s" &
    pids="$pids $s:$!"
done
bad_suites=""
for entry in $pids; do
    wait "${entry#*:}" || bad_suites="$bad_suites ${entry%%:*}"
done
log "base chroots made after $(( $(date +%s) - start )) s"
runnable=""
for system in $systems; do
    case " $bad_suites " in
        *" $(suite_of "$system") "*) setup_failed "$system" "debootstrap of $(suite_of "$system")" ;;
        *) runnable="$runnable $system" ;;
    esac
done

# Makes a system's chroot in the background, its status into made-<system>:
# the next system's chroot (apt's downloads and installs) is made while the
# one before it runs its tests.
make_in_background() {
    rm -f "$work/made-$1"
    (
        system=$1
        status=0
        make_system "$1" || status=1
        echo "$status" > "$work/made-$1"
    ) &
    making=$!
}

# shellcheck disable=SC2086
set -- $runnable
[ $# -eq 0 ] || make_in_background "$1"
while [ $# -gt 0 ]; do
    system=$1
    shift
    wait "$making" || true
    made=$(cat "$work/made-$system" 2>/dev/null || echo 1)
    [ $# -eq 0 ] || make_in_background "$1"
    if [ "$made" != 0 ]; then
        # apt's answer, where the target's packages could not be installed.
        reason=$(grep '^apt cannot install' "$work/setup-$system.log" 2>/dev/null | tail -n 1)
        setup_failed "$system" "${reason:+$reason; }see $work/setup-$system.log"
        continue
    fi
    log "$system: chroot ready after $(( $(date +%s) - start )) s"
    run_system "$system"
done
echo
cat "$work/tested-on.md"
echo
# Nothing in the chroots may reach the host's device nodes; check the one
# every program writes to.
if [ "$(stat -c '%F %t,%T' /dev/null)" != "character special file 1,3" ]; then
    log "the host's /dev/null is no longer the character device 1,3: $(ls -l /dev/null)"
    failures=$((failures + 1))
fi
count=$(echo $systems | wc -w)
log "done after $(( $(date +%s) - start )) s"
printf 'matrix: %d passed, %d failed\n' $((count - failures)) "$failures"
[ $failures -eq 0 ]
