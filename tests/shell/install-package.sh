#!/bin/sh
# Installs the build into a scratch prefix and packages it as .deb files
# unpacked into a scratch root, and checks what lands where: the programs,
# their manual pages (rendering without warnings, FILES naming this build's
# paths), the programs' run-time search paths (certcheck's /usr/local/lib64,
# no entry read against the working directory), and the packages'
# dependencies; and that the installed certcheck checks a certificate named
# on its command line.
#
# usage: install-package.sh BUILD_DIR CERTCHECK_CERT CERTCHECK_KEY SIGVERIFY_KEY SIGVERIFY_SIG SIGVERIFY_DATA \
#            ECKEYGEN_PRIVATE ECKEYGEN_PUBLIC
# environment: SM2TOOLS_PROGRAMS, the programs this build makes (default: all
# three); SM2TOOLS_SHARED_CRYPTO, the shared libcrypto the other two link;
# SM2TOOLS_EMULATOR, the command a cross build's programs run through (empty:
# none).
set -eu
[ $# -eq 8 ] || { echo "usage: $0 (see the script)" >&2; exit 2; }
build=$1
shift
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail=0
problem() { echo "FAIL: $*"; fail=1; }
programs=${SM2TOOLS_PROGRAMS:-certcheck sigverify eckeygen}
has() { case " $programs " in *" $1 "*) return 0 ;; esac; return 1; }
# The package that ships a file (a link's target, not the link); with merged
# /usr, dpkg knows it under one of its names only.
package_of() {
    real=$(readlink -f "$1")
    for f in "$real" "${real#/usr}" "/usr${real#/usr}"; do
        dpkg -S "$f" 2>/dev/null | head -n 1 | cut -d: -f1 | grep . && return 0
    done
    echo "unknown-package-of-$1"
}

# The shared libraries a program loads, as ldd lists them; a cross build's
# through its emulator, whose loader lists them the same way.
loaded_libraries() {
    if [ -n "${SM2TOOLS_EMULATOR:-}" ]; then
        # shellcheck disable=SC2086
        $SM2TOOLS_EMULATOR -E LD_TRACE_LOADED_OBJECTS=1 "$1"
    else
        ldd "$1"
    fi
}

# The package that ships the linked libcrypto (its name differs by release:
# libssl1.1, libssl3, libssl3t64, ...).
libssl_package=libssl3
if [ -n "${SM2TOOLS_SHARED_CRYPTO:-}" ]; then
    libssl_package=$(package_of "$SM2TOOLS_SHARED_CRYPTO")
fi

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
for p in $programs; do
    [ -x "$scratch/prefix/bin/$p" ] || problem "bin/$p not installed"
    [ -f "$scratch/prefix/share/man/man1/$p.1.gz" ] || problem "share/man/man1/$p.1.gz not installed"
done
extra=""
for f in "$scratch/prefix/bin"/*; do
    [ -e "$f" ] || continue
    case " $programs " in
        *" ${f##*/} "*) ;;
        *) extra="${extra:+$extra }${f##*/}" ;;
    esac
done
[ -z "$extra" ] || problem "unexpected files in bin/: $extra"
# Exactly the programs, their manual pages and their docs: what only a
# Debian package needs (the lintian override) stays out.
expected_tree=$(for p in $programs; do
    echo "bin/$p"
    echo "share/doc/sm2tools-$p/changelog.gz"
    echo "share/doc/sm2tools-$p/copyright"
    echo "share/man/man1/$p.1.gz"
done | sort)
installed_tree=$(cd "$scratch/prefix" && find . -type f | sed 's|^\./||' | sort)
[ "$installed_tree" = "$expected_tree" ] ||
    { problem "cmake --install put in other files than the programs, pages and docs:"; echo "$installed_tree"; }
installed=$(for p in $programs; do echo "$scratch/prefix/bin/$p"; done)
# shellcheck disable=SC2086
sh "$(dirname "$0")/run-path.sh" $installed || problem "an installed program's run path takes libraries from the working directory"
if has certcheck; then
    readelf -d "$scratch/prefix/bin/certcheck" | grep -qE 'R(UN)?PATH.*\[/usr/local/lib64\]' ||
        problem "installed certcheck lost its run-time search path /usr/local/lib64"
    if loaded_libraries "$scratch/prefix/bin/certcheck" | grep -q libcrypto; then
        problem "installed certcheck links a shared libcrypto"
    fi
fi

# Manual pages: no warnings at common widths, FILES with this build's paths.
for p in $programs; do
    page="$scratch/prefix/share/man/man1/$p.1.gz"
    for width in 80 120; do
        MANWIDTH=$width man --warnings -E UTF-8 -l "$page" > /dev/null 2> "$scratch/warnings"
        [ ! -s "$scratch/warnings" ] || { problem "$p.1 at width $width:"; cat "$scratch/warnings"; }
    done
    MANWIDTH=1000 man -E UTF-8 -l "$page" 2>/dev/null | sed -n '/^FILES/,/^[A-Z]/p' > "$scratch/$p.files"
done
check_files() {  # program path
    grep -qF -- "$2" "$scratch/$1.files" || { problem "$1.1 FILES does not name $2"; cat "$scratch/$1.files"; }
}
if has certcheck; then
    check_files certcheck "$1"
    check_files certcheck "$2"
fi
check_files sigverify "$3"
check_files sigverify "$4"
check_files sigverify "$5"
check_files eckeygen "$6"
check_files eckeygen "$7"

# Packages: one per program, with the dependencies their binaries need.
mkdir "$scratch/pkg" "$scratch/root"
(cd "$scratch/pkg" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/pkg" > "$scratch/cpack.log" 2>&1) ||
    { problem "cpack failed"; cat "$scratch/cpack.log"; }
for p in $programs; do
    deb=$(ls "$scratch/pkg/sm2tools-$p"_*.deb 2>/dev/null | head -n 1)
    [ -n "$deb" ] || { problem "no package for $p"; continue; }
    dpkg -x "$deb" "$scratch/root"
    depends=$(dpkg-deb -f "$deb" Depends)
    echo "$(basename "$deb"): Depends: $depends"
    case $p in
        certcheck)
            # libcrypto is linked in; what it needs itself (zlib and zstd from
            # 3.5 on) comes shared, and the package depends on exactly the
            # packages of the shared libraries the binary names.
            binary=$scratch/root/usr/bin/certcheck
            needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
            for lib in $needed; do
                case $lib in
                    libc.so.* | libm.so.* | libdl.so.* | libpthread.so.* | librt.so.* | libz.so.* | libzstd.so.*) ;;
                    # The C library's loader, named where the architecture's libdl needs it (aarch64).
                    ld-linux-*.so.*) ;;
                    *) problem "$p needs $lib, beyond the C library, zlib and zstd" ;;
                esac
            done
            expected=$(for lib in $needed; do
                path=$(loaded_libraries "$binary" | awk -v l="$lib" '$1 == l { print $3 }')
                package_of "$path"
            done | sort -u | tr '\n' ' ')
            named=$(echo "$depends" | tr ',' '\n' | awk '{ sub(/:.*/, "", $1); print $1 }' | sort -u | tr '\n' ' ')
            [ "$named" = "$expected" ] ||
                problem "$p depends on '$named', but its binary needs the packages '$expected' ($needed)" ;;
        *) case ", $depends" in *", $libssl_package "*) ;; *) problem "$p does not depend on $libssl_package: $depends" ;; esac ;;
    esac
    [ -x "$scratch/root/usr/bin/$p" ] || problem "$p package lacks usr/bin/$p"
    [ -f "$scratch/root/usr/share/man/man1/$p.1.gz" ] || problem "$p package lacks its manual page"
done
if has certcheck && [ ! -f "$scratch/root/usr/share/lintian/overrides/sm2tools-certcheck" ]; then
    problem "the certcheck package lacks its lintian override"
fi
packaged=$(for p in $programs; do [ ! -x "$scratch/root/usr/bin/$p" ] || echo "$scratch/root/usr/bin/$p"; done)
# shellcheck disable=SC2086
[ -z "$packaged" ] || sh "$(dirname "$0")/run-path.sh" $packaged ||
    problem "a packaged program's run path takes libraries from the working directory"
if [ -x "$scratch/root/usr/bin/certcheck" ]; then
    readelf -d "$scratch/root/usr/bin/certcheck" | grep -qE 'R(UN)?PATH.*\[/usr/local/lib64\]' ||
        problem "packaged certcheck lost its run-time search path"
fi
# The installed and the packaged certcheck check a certificate named on the
# command line, with no rebuild: the bundled sample signed with GM/T 0009's
# identifier, under the issuer's certificate and under its public key.
samples=$(cd "$(dirname "$0")/../../samples/certcheck" && pwd)
check_named() {  # program
    for issuer in "--issuer-cert=$samples/issuer_cert.pem" "--issuer-key=$samples/issuer_public.pem"; do
        # shellcheck disable=SC2086
        last=$(cd "$scratch" && ${SM2TOOLS_EMULATOR:-} "$1" "$issuer" --id=1234567812345678 \
            "$samples/server_gmid.pem" 2>&1 | tail -n 1 | tr -d '\r')
        [ "$last" = "ret = 1" ] ||
            problem "$1 $issuer --id=1234567812345678 server_gmid.pem ends with '$last', not 'ret = 1'"
    done
}
if has certcheck; then
    check_named "$scratch/prefix/bin/certcheck"
    [ ! -x "$scratch/root/usr/bin/certcheck" ] || check_named "$scratch/root/usr/bin/certcheck"
fi
[ $fail -eq 0 ] && echo "install tree and packages as expected"
exit $fail
