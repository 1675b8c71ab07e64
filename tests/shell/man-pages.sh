#!/bin/sh
# The generated manual pages as a reader meets them.
#
# usage: man-pages.sh groff GROFF PAGE...
#   Each page renders under groff alone (no preconv) without one warning.
# usage: man-pages.sh examples GROFF PAGE=PROGRAM...
#   Each page's EXAMPLE, run as printed in a fresh directory with PROGRAM
#   under the page's name first in PATH, prints last the line the page
#   promises after it.
# usage: man-pages.sh build-examples GROFF PAGE=PROGRAM... -- PATH...
#   The same for the build's own pages and programs, whose EXAMPLEs write
#   the files at the build's PATHs: in a private mount namespace, the
#   deepest existing parent of each absolute one is overlaid with a
#   writable layer on a tmpfs, so that what is written stays there and
#   what is there (such as /etc) stays in view (root only).
# environment: SM2TOOLS_EMULATOR, the command a cross build's programs run
# through (empty: none).
set -eu
[ $# -ge 3 ] || { echo "usage: $0 groff|examples GROFF PAGE..." >&2; exit 2; }
mode=$1 groff=$2
shift 2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"
fail=0

# The page as text, wide enough that no paragraph is broken.
render() {
    "$groff" -man -Tutf8 -P-cbou -rLL=1000n "$1" 2>/dev/null
}

case $mode in
groff)
    for page in "$@"; do
        if ! "$groff" -ww -z -man -Tutf8 "$page" > "$scratch/warnings" 2>&1 || [ -s "$scratch/warnings" ]; then
            echo "FAIL: $page:"
            cat "$scratch/warnings"
            fail=1
        else
            echo "ok: $page"
        fi
    done
    ;;
examples)
    # The EXAMPLEs make their keys with the openssl command, one that runs
    # first on PATH, which needs SM2 (OpenSSL 1.1.1's cannot generate SM2
    # keys with genpkey).
    . "$(dirname "$0")/openssl-command.sh"
    choose_openssl /usr/bin/openssl
    if [ -z "$openssl" ]; then
        echo "SKIPPED: the EXAMPLEs need an openssl command that runs (above)"
        exit 77
    fi
    mkdir "$scratch/openssl"
    ln -s "$openssl" "$scratch/openssl/openssl"
    PATH=$scratch/openssl:$PATH
    if ! (cd "$scratch" && openssl genpkey -algorithm SM2 -out probe.key) > /dev/null 2>&1; then
        echo "SKIPPED: this openssl command cannot make SM2 keys: $openssl ($("$openssl" version 2>&1))"
        exit 77
    fi
    n=0
    for pair in "$@"; do
        page=${pair%%=*} program=${pair#*=}
        name=$(basename "$page" .1)
        n=$((n + 1))
        dir=$scratch/$n
        mkdir -p "$dir/bin" "$dir/run"
        printf '#!/bin/sh\nexec %s "%s" "$@"\n' "${SM2TOOLS_EMULATOR:-}" "$program" > "$dir/bin/$name"
        chmod 755 "$dir/bin/$name"
        # The EXAMPLE section: an optional paragraph, the commands, the promise.
        render "$page" | sed -n '/^EXAMPLE$/,/^[A-Z]/p' | sed '1d;$d' > "$dir/section"
        # The commands: the block of lines from the first that starts with "mkdir",
        # "openssl" or "key=" to the next empty line.
        awk 'BEGIN { on = 0 } /^ *(mkdir |openssl |key=)/ && !done { on = 1 } on && /^$/ { on = 0; done = 1 } on { print }' \
            "$dir/section" | sed 's/^       //' > "$dir/commands"
        promised=$(sed -n 's/.*The last line printed is “\(.*\)”\.$/\1/p; s/.*It prints “\(.*\)”\.$/\1/p' "$dir/section")
        if [ ! -s "$dir/commands" ] || [ -z "$promised" ]; then
            echo "FAIL: $page: no EXAMPLE commands or no promised line:"
            cat "$dir/section"
            fail=1
            continue
        fi
        if ! (cd "$dir/run" && PATH="$dir/bin:$PATH" sh -e "$dir/commands") > "$dir/out" 2> "$dir/err"; then
            echo "FAIL: $page: the EXAMPLE stopped:"
            cat "$dir/commands" "$dir/out" "$dir/err"
            fail=1
            continue
        fi
        last=$(tail -n 1 "$dir/out" | tr -d '\r')
        if [ "$last" != "$promised" ]; then
            echo "FAIL: $page: the EXAMPLE ends with '$last', the page promises '$promised':"
            cat "$dir/commands" "$dir/out"
            fail=1
        else
            echo "ok: $page ends with '$promised'"
        fi
    done
    ;;
build-examples)
    . "$(dirname "$0")/namespace.sh"
    require_mount_namespace
    # What the tmpfs mounts would hide is copied out first: the programs,
    # the pages and this script with the one it sources.
    mkdir "$scratch/copy"
    cp "$0" "$scratch/copy/man-pages.sh"
    cp "$(dirname "$0")/openssl-command.sh" "$scratch/copy/"
    n=0
    runs=""
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        n=$((n + 1))
        mkdir "$scratch/copy/$n"
        cp "${1%%=*}" "$scratch/copy/$n/"
        cp "${1#*=}" "$scratch/copy/$n/program"
        runs="$runs $scratch/copy/$n/$(basename "${1%%=*}")=$scratch/copy/$n/program"
        shift
    done
    [ $# -gt 0 ] && shift
    mounts=""
    for path in "$@"; do
        case $path in /*) ;; *) continue ;; esac
        d=$(dirname "$path")
        while [ ! -d "$d" ]; do d=$(dirname "$d"); done
        if [ "$d" = / ]; then
            echo "SKIPPED: $path is in /, which no tmpfs can be laid over"
            exit 77
        fi
        case $scratch/ in "$d"/*)
            echo "SKIPPED: a tmpfs over $d would hide the scratch directory $scratch"
            exit 77 ;;
        esac
        case " $mounts " in *" $d "*) ;; *) mounts="$mounts $d" ;; esac
    done
    mkdir "$scratch/layers"
    export mounts groff scratch
    # shellcheck disable=SC2016,SC2086
    unshare --mount --propagation private sh -eu -c '
        mount -t tmpfs -o mode=755 sm2tools-test "$scratch/layers"
        i=0
        for m in $mounts; do
            i=$((i + 1))
            mkdir "$scratch/layers/$i" "$scratch/layers/$i/upper" "$scratch/layers/$i/work"
            if ! mount -t overlay sm2tools-test \
                -o "lowerdir=$m,upperdir=$scratch/layers/$i/upper,workdir=$scratch/layers/$i/work" "$m"; then
                echo "SKIPPED: cannot lay an overlay over $m"
                exit 77
            fi
        done
        exec sh "$scratch/copy/man-pages.sh" examples "$groff" "$@"' sh $runs
    exit $?
    ;;
*)
    echo "$0: unknown mode $mode" >&2
    exit 2
    ;;
esac
exit $fail
