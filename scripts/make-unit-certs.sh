#!/usr/bin/env bash
# Makes a self-made CA ("rootca.pem") and the unit's certificate ("device.crt")
# with its key ("device.key", encrypted with the pass phrase) in DIR, for a
# demo or test site. A real unit carries the operator's files instead.
#   scripts/make-unit-certs.sh DIR PASS_PHRASE
set -euo pipefail
dir=$1
pass=$2
mkdir -p "$dir"
cd "$dir"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
  -subj "/CN=TRQDevice demo CA" -keyout "$tmp/ca.key" -out rootca.pem 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=TRQDevice unit" \
  -keyout "$tmp/device.plain.key" -out "$tmp/device.csr" 2>/dev/null
openssl x509 -req -in "$tmp/device.csr" -CA rootca.pem -CAkey "$tmp/ca.key" -set_serial 1 \
  -days 3650 -out device.crt 2>/dev/null
openssl pkey -in "$tmp/device.plain.key" -aes256 -passout "pass:$pass" -out device.key
