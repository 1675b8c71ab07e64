#!/bin/sh
# Installs what the build and the tests need when it is missing: through
# apt-get when run as root, otherwise it names the packages to install.
# Recommended packages are left out: devscripts alone would pull in a whole
# packaging tool chain.
#
# environment: SM2TOOLS_TARGET, a triplet to cross-build for (see
#   scripts/openssl-args.sh): then the cross compiler, the target's libraries
#   and C++ run-time (of its Debian architecture, which must be added to dpkg
#   already) and the emulator; SM2TOOLS_SETUP_LIST=1 prints the packages and
#   installs nothing.
set -eu
target=${SM2TOOLS_TARGET:-}
# Whether the test part the variable $1 switches is on: unset or empty, it
# is; otherwise as CMake's if() reads the value, as cmake itself says
# (cmake/Sm2ToolsTruth.cmake, asked as scripts/openssl-args.sh asks it).
# Before cmake is installed, or where this script runs without its tree
# (matrix.sh runs it alone in a fresh chroot), the false constants CMake
# documents: 0, OFF, NO, FALSE, N, IGNORE in any case, NOTFOUND, *-NOTFOUND.
truth_script=$(cd "$(dirname "$0")/.." 2>/dev/null && pwd || true)/cmake/Sm2ToolsTruth.cmake
part_on() {
    eval "value=\${$1:-}"
    [ -n "$value" ] || return 0
    truth=""
    if [ -f "$truth_script" ] && command -v cmake > /dev/null 2>&1; then
        truth=$(cmake "-DVALUE=$value" -P "$truth_script" 2>&1) || true
    fi
    case $truth in
        true) return 0 ;;
        false) return 1 ;;
    esac
    case $value in
        0 | NOTFOUND | *-NOTFOUND) return 1 ;;
    esac
    case $(printf '%s' "$value" | tr '[:lower:]' '[:upper:]') in
        OFF | NO | FALSE | N | IGNORE) return 1 ;;
    esac
    return 0
}
case $target in
    "")
        packages="cmake make g++ pkg-config libssl-dev openssl zlib1g-dev libzstd-dev libgtest-dev util-linux dpkg-dev
            file man-db groff-base"
        ;;
    aarch64-linux-gnu | loongarch64-linux-gnu)
        case $target in
            aarch64-linux-gnu) arch=arm64 compiler=crossbuild-essential-arm64 ;;
            loongarch64-linux-gnu) arch=loong64 compiler="gcc-$target g++-$target" ;;
        esac
        # qemu-user without its recommended qemu-user-binfmt: the emulator is
        # run by name, nothing is registered with the kernel. binutils-multiarch:
        # the objdump dpkg-shlibdeps reads the target's binaries with.
        packages="cmake make pkg-config openssl util-linux dpkg-dev file man-db groff-base binutils-multiarch
            $compiler libssl-dev:$arch zlib1g-dev:$arch libzstd-dev:$arch libgtest-dev:$arch libstdc++6:$arch qemu-user"
        ;;
    *)
        echo "SM2TOOLS_TARGET=$target: no such target (aarch64-linux-gnu, loongarch64-linux-gnu)" >&2
        exit 1
        ;;
esac
if part_on SM2TOOLS_VALGRIND_TESTS && [ -z "$target" ]; then
    packages="$packages valgrind"
fi
# For the lint test.
if part_on SM2TOOLS_LINT_TESTS; then
    packages="$packages clang-format clang-tidy shellcheck"
fi
# For the release checks (hardening-check, lintian).
if part_on SM2TOOLS_RELEASE_TESTS; then
    packages="$packages devscripts lintian"
fi
# The other releases' chroots, where the test command runs them.
if [ "${SM2TOOLS_MATRIX:-}" != 0 ] && [ "$(id -u)" -eq 0 ]; then
    packages="$packages debootstrap"
fi
if [ "${SM2TOOLS_SETUP_LIST:-0}" = 1 ]; then
    echo $packages
    exit 0
fi
if [ -n "$target" ] && ! { dpkg --print-architecture; dpkg --print-foreign-architectures; } | grep -qx "$arch"; then
    echo "SM2TOOLS_TARGET=$target needs the $arch packages: dpkg has no $arch architecture." >&2
    echo "Add it first (dpkg --add-architecture $arch && apt-get update), or build in a chroot that has it" \
        "(scripts/matrix.sh $arch)." >&2
    exit 1
fi
missing=""
for pkg in $packages; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $pkg"
    fi
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "Installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q >/dev/null
    # shellcheck disable=SC2086
    apt-get install -y -q --no-install-recommends $missing >/dev/null
else
    echo "Missing packages:$missing" >&2
    echo "Install them first, for example: sudo apt-get install --no-install-recommends$missing" >&2
    exit 1
fi
