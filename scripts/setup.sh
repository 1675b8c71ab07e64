#!/bin/sh
# Installs what the build and the tests need when it is missing: through
# apt-get when run as root, otherwise it names the packages to install.
# Recommended packages are left out: devscripts alone would pull in a whole
# packaging tool chain.
set -eu
packages="cmake make g++ pkg-config libssl-dev openssl zlib1g-dev libzstd-dev libgtest-dev util-linux dpkg-dev file
    man-db groff-base"
if [ "${SM2TOOLS_VALGRIND_TESTS:-ON}" != OFF ]; then
    packages="$packages valgrind"
fi
# For the lint test.
if [ "${SM2TOOLS_LINT_TESTS:-ON}" != OFF ]; then
    packages="$packages clang-format clang-tidy shellcheck"
fi
# For the release checks (hardening-check, lintian).
if [ "${SM2TOOLS_RELEASE_TESTS:-ON}" != OFF ]; then
    packages="$packages devscripts lintian"
fi
# The other releases' chroots, where the test command runs them.
if [ "${SM2TOOLS_MATRIX:-}" != 0 ] && [ "$(id -u)" -eq 0 ]; then
    packages="$packages debootstrap"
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
