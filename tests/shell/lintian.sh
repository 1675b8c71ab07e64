#!/bin/sh
# The packages made from BUILD_DIR under lintian's default profile: no E: and
# no W: line, and certcheck's override for its run-time search path shipped
# and in use. Prints every line lintian gives, overrides included.
#
# usage: lintian.sh BUILD_DIR
# environment: SM2TOOLS_PROGRAMS, the programs this build makes (default: all three).
set -eu
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail=0

(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch" > "$scratch/cpack.log" 2>&1) ||
    { echo "FAIL: cpack failed"; cat "$scratch/cpack.log"; exit 1; }
programs=${SM2TOOLS_PROGRAMS:-certcheck sigverify eckeygen}
for p in $programs; do
    deb=$(ls "$scratch"/sm2tools-"$p"_*.deb 2>/dev/null | head -n 1)
    [ -n "$deb" ] || { echo "FAIL: no package for $p"; fail=1; continue; }
    # lintian warns on standard error when run as root; only its tags count.
    lintian --show-overrides "$deb" > "$scratch/$p.tags" 2> "$scratch/$p.err" || true
    echo "$(basename "$deb"):"
    sed 's/^/  /' "$scratch/$p.tags"
    if grep -q '^[EW]: ' "$scratch/$p.tags"; then
        echo "FAIL: lintian errors or warnings on $p"; fail=1
    fi
    if grep -v 'running with root privileges' "$scratch/$p.err" | grep -q .; then
        echo "FAIL: lintian failed on $p:"; cat "$scratch/$p.err"; fail=1
    fi
done
case " $programs " in *" certcheck "*)
    # Older lintians word the context "usr/bin/certcheck /usr/local/lib64".
    grep -q '^O: sm2tools-certcheck: custom-library-search-path .*/usr/local/lib64' "$scratch/certcheck.tags" ||
        { echo "FAIL: certcheck's override for its run-time search path is not in use"; fail=1; } ;;
esac
[ $fail -eq 0 ] && echo "packages lintian-clean"
exit $fail
