#!/bin/sh
# Installs what is missing, builds with warnings as errors and runs the whole
# test suite through CTest; then, run as root, the same on the other Debian
# releases and OpenSSL series the programs are used with (scripts/matrix.sh).
#
# environment: CERTCHECK_OPENSSL_ROOT_DIR, OPENSSL_ROOT_DIR (see README);
#   SM2TOOLS_TARGET=aarch64-linux-gnu or loongarch64-linux-gnu builds for
#   that CPU with cmake/toolchain-<target>.cmake and runs the tests under
#   qemu-user (the sanitizer builds and valgrind left out);
#   SM2TOOLS_MATRIX=0 leaves the other releases out, =1 requires them
#   (the default: required in CI, run when root elsewhere);
#   SM2TOOLS_SANITIZER_TESTS, SM2TOOLS_VALGRIND_TESTS, SM2TOOLS_SWEEP_TESTS,
#   SM2TOOLS_RELEASE_TESTS, SM2TOOLS_LINT_TESTS=OFF leave those parts out.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
. "$top/scripts/openssl-args.sh"
build="$top/build-test"
# shellcheck disable=SC2086
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSM2TOOLS_WERROR=ON -DBUILD_TESTING=ON $cmake_args
cmake --build "$build" --parallel "$(nproc)"
# Which series row the expectations follow, for each library the tests link.
# Read whole before it is shown: a report that fails, or says nothing, fails
# the run.
for exe in integration_tests certcheck_tests; do
    if [ -x "$build/tests/$exe" ]; then
        status=0
        # shellcheck disable=SC2086
        report=$($target_emulator "$build/tests/$exe" --gtest_filter=Series.ReportsTheRowItApplies) || status=$?
        row=$(printf '%s\n' "$report" | sed -n "s/^series: /$exe: /p")
        if [ "$status" -ne 0 ] || [ -z "$row" ]; then
            printf '%s\n' "$report"
            echo "$exe: the series report failed (status $status)." >&2
            exit 1
        fi
        printf '%s\n' "$row"
    fi
done
(cd "$build" && ctest --output-on-failure --parallel "$(nproc)")
if [ "$(stat -c '%F %t,%T' /dev/null)" != "character special file 1,3" ]; then
    echo "The tests left /dev/null changed: $(ls -l /dev/null)" >&2
    exit 1
fi

matrix=${SM2TOOLS_MATRIX:-}
if [ -z "$matrix" ]; then
    if [ -n "${CI:-}" ] && [ "${CI:-}" != false ]; then
        matrix=1
    elif [ "$(id -u)" -eq 0 ]; then
        matrix=1
    else
        matrix=0
        echo "Other Debian releases and OpenSSL series left out: scripts/matrix.sh needs root."
    fi
fi
if [ "$matrix" = 1 ]; then
    sh "$top/scripts/matrix.sh"
fi
