#!/bin/sh
# Installs what the build and the tests need when it is missing: through
# apt-get when run as root, otherwise it names the packages to install.
set -eu
packages="cmake make g++ libssl-dev openssl libgtest-dev valgrind util-linux dpkg-dev file man-db groff-base"
# For the release checks (hardening-check, lintian); without their recommends,
# which would pull in a whole packaging tool chain.
lean_packages="devscripts lintian"
is_missing() {
    ! dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}
missing=""
for pkg in $packages; do
    if is_missing "$pkg"; then missing="$missing $pkg"; fi
done
lean_missing=""
for pkg in $lean_packages; do
    if is_missing "$pkg"; then lean_missing="$lean_missing $pkg"; fi
done
[ -z "$missing$lean_missing" ] && exit 0
if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "Installing:$missing$lean_missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q >/dev/null
    # shellcheck disable=SC2086
    if [ -n "$missing" ]; then apt-get install -y -q $missing >/dev/null; fi
    # shellcheck disable=SC2086
    if [ -n "$lean_missing" ]; then apt-get install -y -q --no-install-recommends $lean_missing >/dev/null; fi
else
    echo "Missing packages:$missing$lean_missing" >&2
    echo "Install them first, for example: sudo apt-get install$missing$lean_missing" >&2
    exit 1
fi
