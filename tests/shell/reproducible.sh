#!/bin/sh
# Builds the same tree twice, configured alike, in two places of different
# names and lengths: the tree itself into WORK_DIR/repro-a, and a copy of it
# (its git files, or all but build*) from WORK_DIR/repro-second/src into
# WORK_DIR/repro-second/build. Packages both, and compares the three programs
# and the three .deb files byte for byte. Then the first build's programs,
# as built and as packaged, go through the hardening check: they are what a
# default configuration builds.
#
# usage: reproducible.sh SOURCE_DIR WORK_DIR [CMAKE_ARG...]
# environment: SM2TOOLS_PROGRAMS, the programs this build makes (default: all three).
set -eu
[ $# -ge 2 ] || { echo "usage: $0 SOURCE_DIR WORK_DIR [CMAKE_ARG...]" >&2; exit 2; }
src=$(cd "$1" && pwd)
work=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
programs=""
for p in ${SM2TOOLS_PROGRAMS:-certcheck sigverify eckeygen}; do
    programs="$programs $p/$p"
done
fail=0
mkdir -p "$work"
a="$work/repro-a"
b="$work/repro-second/build"

rm -rf "$a" "$work/repro-second"
mkdir -p "$work/repro-second/src"
if git -C "$src" rev-parse --is-inside-work-tree > /dev/null 2>&1; then
    # Untracked files too, but not the build directory holding WORK_DIR.
    inner=$(cd "$work" && pwd)
    case $inner in "$src"/*) inner=${inner#"$src"/}; inner="^${inner%%/*}/" ;; *) inner='^$' ;; esac
    git -C "$src" ls-files -z --cached --others --exclude-standard | grep -zv "$inner" |
        (cd "$src" && tar --null --ignore-failed-read -T - -cf - 2>/dev/null) | tar -C "$work/repro-second/src" -xf -
    # The copy has no history: give it the commit time the tree's build takes.
    [ -n "${SOURCE_DATE_EPOCH:-}" ] || copy_epoch=$(git -C "$src" log -1 --format=%ct)
else
    (cd "$src" && tar --exclude='./build*' -cf - .) | tar -C "$work/repro-second/src" -xf -
fi

build() {  # source build-dir epoch cmake-arg...: an empty epoch leaves it to the build
    source=$1 dir=$2 epoch=$3
    shift 3
    [ -z "$epoch" ] || { SOURCE_DATE_EPOCH=$epoch; export SOURCE_DATE_EPOCH; }
    start=$(date +%s)
    if ! { cmake -S "$source" -B "$dir" -DBUILD_TESTING=OFF "$@" &&
           cmake --build "$dir" --parallel "$(nproc)" &&
           (cd "$dir" && cpack -G DEB); } > "$dir.log" 2>&1; then
        echo "FAIL: building in $dir:"; tail -n 30 "$dir.log"; exit 1
    fi
    echo "built and packaged $source in $dir in $(($(date +%s) - start)) s"
}
build "$src" "$a" "" "$@"
build "$work/repro-second/src" "$b" "${copy_epoch:-}" "$@"

same() {  # relative path
    if cmp -s "$a/$1" "$b/$1"; then
        echo "same: $1 ($(sha256sum < "$a/$1" | cut -c1-16)...)"
    else
        echo "FAIL: $1 differs"; fail=1
        cmp -l "$a/$1" "$b/$1" 2>&1 | head -n 5
    fi
}
for p in $programs; do
    same "$p"
done
debs=$(cd "$a" && ls ./*.deb)
count=$(echo $programs | wc -w)
[ "$(echo "$debs" | wc -l)" -eq "$count" ] || { echo "FAIL: expected $count packages in $a: $debs"; fail=1; }
[ "$debs" = "$(cd "$b" && ls ./*.deb)" ] || { echo "FAIL: the two builds made different package files"; fail=1; }
for deb in $debs; do
    deb=${deb#./}
    [ -f "$b/$deb" ] || continue
    same "$deb" || true
    if ! cmp -s "$a/$deb" "$b/$deb"; then
        # Name what differs: the members' headers, or the files inside.
        ar tv "$a/$deb" > "$work/a.members"; ar tv "$b/$deb" > "$work/b.members"
        diff "$work/a.members" "$work/b.members" || true
        dpkg-deb -c "$a/$deb" > "$work/a.files"; dpkg-deb -c "$b/$deb" > "$work/b.files"
        diff "$work/a.files" "$work/b.files" || true
    fi
done

set --
for p in $programs; do
    set -- "$@" "$a/$p"
done
sh "$here/hardening.sh" "$a" "$@" || fail=1
[ $fail -eq 0 ] && echo "both builds identical"
exit $fail
