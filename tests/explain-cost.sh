#!/bin/sh
# A clean run that verifies costs about the same explained or not: the
# hints' work is done only after a check that fails, the notes' only where a
# byte comparison shows a cause. Counts the instructions of the whole process
# with callgrind, the same program with and without --explain, on the bundled
# samples, and fails where the explained run costs more than 1.02 times.
# usage: explain-cost.sh VALGRIND SAMPLES SIGVERIFY [CERTCHECK]
# Both programs end their verdict line with a carriage return.
set -u
valgrind=$1 samples=$2 sigverify=$3 certcheck=${4:-}
scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT
fail=0

# Instructions of one run; its standard output goes to $scratch/out.
instructions() {
    "$valgrind" --tool=callgrind --callgrind-out-file=/dev/null "$@" > "$scratch/out" 2> "$scratch/err" || true
    sed -n 's/^==[0-9]*== Collected : \([0-9]*\)$/\1/p' "$scratch/err"
}

cost() {  # name directory verdict-line program arguments...
    name=$1 dir=$2 verdict=$3 program=$4
    shift 4
    plain=$(cd "$dir" && instructions "$program" "$@")
    plain_out=$(cat "$scratch/out")
    explained=$(cd "$dir" && instructions "$program" --explain "$@")
    explained_out=$(cat "$scratch/out")
    if [ -z "$plain" ] || [ -z "$explained" ]; then
        echo "FAIL: $name: callgrind gave no count:"; cat "$scratch/err"; fail=1; return
    fi
    case $plain_out in
        *"$verdict") ;;
        *) echo "FAIL: $name: the run does not end with \"$verdict\": $plain_out"; fail=1; return ;;
    esac
    if [ "$plain_out" != "$explained_out" ]; then
        echo "FAIL: $name: standard output differs with --explain"; fail=1; return
    fi
    # Within 1.02 times, in whole numbers.
    if [ $((explained * 100)) -gt $((plain * 102)) ]; then
        echo "FAIL: $name: $explained instructions explained, $plain not: more than 1.02 times"; fail=1
    else
        echo "ok: $name: $explained instructions explained, $plain not"
    fi
}

cost "sigverify" "$samples/sigverify" "$(printf 'ret = 1 ;\r')" "$sigverify" --key=sm2_client.pem \
    --signature=sm2_signature_gmid.der --id=1234567812345678 signed_data.der
if [ -n "$certcheck" ]; then
    cost "certcheck, the issuer's key" "$samples/certcheck" "$(printf 'ret = 1\r')" "$certcheck" \
        --issuer-key=issuer_public.pem --id= server.pem
    cost "certcheck, the issuer's certificate" "$samples/certcheck" "$(printf 'ret = 1\r')" "$certcheck" \
        --issuer-cert=issuer_cert.pem --id=1234567812345678 server_gmid.pem
fi
exit $fail
