#!/bin/sh
# Makes the bundled sample files with the openssl command (OpenSSL 3.x), as
# an independent check of what the programs accept. The private keys are made
# in a temporary directory and thrown away; only public material is kept.
# Run from anywhere: ./samples/make-samples.sh
set -eu
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$here/certcheck" "$here/sigverify"

# The SM2 identifier goes into every signature explicitly: the library's
# default for it is the empty one before 4.0 and GM/T 0009's from 4.0 on.
noid="distid:"
gmid="distid:1234567812345678"

# certcheck: an SM2 root, a server certificate it signs with SM2-with-SM3
# with the empty identifier, the same certificate signed with GM/T 0009's
# identifier, and a copy of the first with one byte of its subject changed.
openssl genpkey -algorithm SM2 -out "$tmp/issuer.key"
openssl pkey -in "$tmp/issuer.key" -pubout -out "$here/certcheck/issuer_public.pem"
openssl req -new -x509 -key "$tmp/issuer.key" -sm3 -sigopt "$noid" -subj "/CN=Sample SM2 Root" -days 3650 \
    -set_serial 1 -out "$here/certcheck/issuer_cert.pem"
openssl genpkey -algorithm SM2 -out "$tmp/server.key"
openssl req -new -key "$tmp/server.key" -sm3 -sigopt "$noid" -subj "/CN=sm2.example.com" -out "$tmp/server.csr"
openssl x509 -req -in "$tmp/server.csr" -CA "$here/certcheck/issuer_cert.pem" -CAkey "$tmp/issuer.key" \
    -sm3 -sigopt "$noid" -days 3650 -set_serial 2 -out "$here/certcheck/server.pem"
openssl x509 -req -in "$tmp/server.csr" -CA "$here/certcheck/issuer_cert.pem" -CAkey "$tmp/issuer.key" \
    -sm3 -sigopt "$gmid" -days 3650 -set_serial 3 -out "$here/certcheck/server_gmid.pem"
openssl x509 -in "$here/certcheck/server.pem" -outform DER -out "$tmp/server.der"
offset=$(grep -obUa "sm2.example.com" "$tmp/server.der" | head -n 1 | cut -d: -f1)
printf 'S' | dd of="$tmp/server.der" bs=1 seek="$offset" conv=notrunc status=none
openssl x509 -inform DER -in "$tmp/server.der" -out "$here/certcheck/server_tampered.pem"

# sigverify: one data file, signed with SM3 under an SM2 key (with the empty
# identifier, and with GM/T 0009's) and under a P-256 key.
printf 'Sample data signed with SM3.\n' > "$here/sigverify/signed_data.der"
openssl genpkey -algorithm SM2 -out "$tmp/sm2.key"
openssl pkey -in "$tmp/sm2.key" -pubout -out "$here/sigverify/sm2_client.pem"
openssl dgst -sm3 -sign "$tmp/sm2.key" -sigopt "$noid" -out "$here/sigverify/sm2_signature.der" \
    "$here/sigverify/signed_data.der"
openssl dgst -sm3 -sign "$tmp/sm2.key" -sigopt "$gmid" -out "$here/sigverify/sm2_signature_gmid.der" \
    "$here/sigverify/signed_data.der"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$tmp/p256.key"
openssl pkey -in "$tmp/p256.key" -pubout -out "$here/sigverify/p256_client.pem"
openssl dgst -sm3 -sign "$tmp/p256.key" -out "$here/sigverify/p256_signature.der" "$here/sigverify/signed_data.der"
