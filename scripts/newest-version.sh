# shellcheck shell=sh
# Sourced by matrix.sh, and by the scripts' checks with a fake apt-cache.
# newest_version PACKAGE ARCHITECTURE [APT-OPTION...] prints the newest
# version of the package for that architecture (in dpkg's order) that the
# lists apt-cache reads with those options hold, or nothing when they hold
# none: madison's lines of other architectures, and of sources, are not it.
newest_version() {
    package=$1 arch=$2
    shift 2
    newest=""
    for v in $(apt-cache "$@" madison "$package" |
        awk -F' [|] ' -v arch="$arch" 'index($3, " " arch " Packages") { print $2 }'); do
        if [ -z "$newest" ] || dpkg --compare-versions "$v" gt "$newest"; then
            newest=$v
        fi
    done
    echo "$newest"
}
