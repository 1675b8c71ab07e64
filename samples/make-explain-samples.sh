#!/bin/sh
# Makes, with the openssl command, the samples the "Why does it not verify?"
# examples (doc/examples.md) need beyond those of make-samples.sh: a
# certificate for sm2.example.com issued by a P-256 root with
# ECDSA-with-SHA256, that root's public key, and an RSA public key. The
# private keys are made in a temporary directory and thrown away. Run from
# anywhere: ./samples/make-explain-samples.sh
set -eu
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$here/certcheck" "$here/sigverify"

openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$tmp/root.key"
openssl pkey -in "$tmp/root.key" -pubout -out "$here/certcheck/ecdsa_issuer_public.pem"
openssl req -new -x509 -key "$tmp/root.key" -sha256 -subj "/CN=Sample ECDSA Root" -days 3650 -set_serial 1 \
    -out "$tmp/root.pem"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$tmp/server.key"
openssl req -new -key "$tmp/server.key" -sha256 -subj "/CN=sm2.example.com" -out "$tmp/server.csr"
openssl x509 -req -in "$tmp/server.csr" -CA "$tmp/root.pem" -CAkey "$tmp/root.key" -sha256 -days 3650 \
    -set_serial 2 -out "$here/certcheck/server_ecdsa.pem"

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$tmp/rsa.key"
openssl pkey -in "$tmp/rsa.key" -pubout -out "$here/sigverify/rsa_client.pem"
