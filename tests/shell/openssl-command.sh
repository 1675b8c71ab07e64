# shellcheck shell=sh
# Sourced by the tests that run the openssl command. choose_openssl takes the
# first on PATH where it runs (`openssl version` exits 0), else the system's
# (its argument, /usr/bin/openssl): an OpenSSL installed from source in
# /usr/local puts its command first on PATH, and where its libraries are not
# in the loader's path that command does not run. It sets $openssl (empty:
# none runs) and prints one line that says which and why not the others, as
# the C++ tests' harness::chooseOpenssl does.

# Why the command does not run, in $openssl_why; its version line in
# $openssl_version where it runs.
openssl_runs() {  # command
    if [ ! -f "$1" ] || [ ! -x "$1" ]; then
        openssl_why="there is no $1"
        return 1
    fi
    openssl_out=$("$1" version 2>&1) && openssl_status=0 || openssl_status=$?
    if [ "$openssl_status" -eq 0 ]; then
        openssl_version=$(printf '%s\n' "$openssl_out" | head -n 1)
        return 0
    fi
    if [ -n "$openssl_out" ]; then
        openssl_why="$1 does not run: $(printf '%s\n' "$openssl_out" | head -n 1)"
    else
        openssl_why="$1 does not run: exit status $openssl_status"
    fi
    return 1
}

choose_openssl() {  # system-command
    openssl="" openssl_notes="" first=""
    # The first executable file on PATH, as execvp finds it (an empty entry
    # is the working directory); not `command -v`, which in some shells'
    # versions (Debian 11's dash) names a file that is not executable.
    openssl_rest=$PATH:
    while [ -z "$first" ] && [ -n "$openssl_rest" ]; do
        openssl_dir=${openssl_rest%%:*}
        openssl_rest=${openssl_rest#*:}
        if [ -f "${openssl_dir:-.}/openssl" ] && [ -x "${openssl_dir:-.}/openssl" ]; then
            first=${openssl_dir:-.}/openssl
        fi
    done
    if [ -z "$first" ]; then
        openssl_notes="none on PATH"
    elif openssl_runs "$first"; then
        openssl=$first
    else
        openssl_notes=$openssl_why
    fi
    if [ -z "$openssl" ] && [ "$first" != "$1" ]; then
        if openssl_runs "$1"; then
            openssl=$1
        else
            openssl_notes="${openssl_notes:+$openssl_notes; }$openssl_why"
        fi
    fi
    if [ -n "$openssl" ]; then
        echo "openssl command: $openssl ($openssl_version)${openssl_notes:+; $openssl_notes}"
    else
        echo "no openssl command runs: $openssl_notes"
    fi
}
