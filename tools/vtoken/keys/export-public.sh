#!/usr/bin/env bash
# Writes maker_public.txt from the three private key files (public halves only).
set -euo pipefail
cd "$(dirname "$0")"
hexof() {  # the hex digits of one field of `openssl pkey -text`
  openssl pkey -in "$1" -noout -text | awk -v f="$2" '
    $0 ~ "^"f":" {on=1; next}
    on && /^[A-Za-z]/ {on=0}
    on {gsub(/[ :]/,""); printf "%s", $0}' | tr 'a-f' 'A-F'
}
modulus() {  # the modulus, without the sign byte openssl prints
  local m; m=$(hexof "$1" modulus); echo "${m#00}"
}
sm2pub=$(hexof maker_sm2.pem pub); sm2pub=${sm2pub#04}
{
  echo "# Maker public keys of the secure channel (TEST key set, see gen-keys.sh)."
  echo "# key = value, values in upper-case hex, big-endian."
  echo "rsa2048.modulus = $(modulus maker_rsa2048.pem)"
  echo "rsa1024.modulus = $(modulus maker_rsa1024.pem)"
  echo "rsa.exponent = 010001"
  echo "sm2.public = $sm2pub"
} > maker_public.txt
