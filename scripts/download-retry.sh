# shellcheck shell=sh
# Sourced by matrix.sh, and by the scripts' checks with a fake command.
# download_retry WHAT LOG COMMAND... runs the command with its output appended
# to LOG, and runs it again, up to three times in all, only when it failed on a
# download (the archive's mirrors drop a connection now and then): any other
# failure is the command's answer and is returned at once. Each retry is
# said on standard output, as WHAT, with the line that named the download.
download_retry() {
    retry_what=$1 retry_log=$2
    shift 2
    attempt=1
    while :; do
        start=$(($(wc -l < "$retry_log") + 1))
        if "$@" >> "$retry_log" 2>&1; then
            return 0
        else
            status=$?
        fi
        failed=$(tail -n "+$start" "$retry_log" |
            grep -E "Couldn't download|Failed getting release|Failed to fetch|Temporary failure resolving" | tail -n 1)
        if [ -z "$failed" ] || [ "$attempt" -ge 3 ]; then
            return "$status"
        fi
        echo "$retry_what: a download failed (attempt $attempt of 3): $failed; trying again"
        attempt=$((attempt + 1))
        sleep "${SM2TOOLS_RETRY_PAUSE:-20}"
    done
}
