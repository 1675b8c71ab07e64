# shellcheck shell=sh
# Sourced by the tests that need a private mount namespace: skips (status 77,
# which CTest reports as skipped) where the machine does not allow one.
require_mount_namespace() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "SKIPPED: needs root for a private mount namespace"
        exit 77
    fi
    if ! why=$(unshare --mount --propagation private true 2>&1); then
        echo "SKIPPED: cannot make a private mount namespace: $why"
        exit 77
    fi
}
