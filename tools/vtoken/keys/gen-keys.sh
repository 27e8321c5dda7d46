#!/usr/bin/env bash
# Generates the maker's TEST key set of the secure channel with the openssl
# command line.  The private halves stay here for vtoken; maker_public.txt
# holds the public halves in the form the library's `secure_channel.maker_keys`
# setting reads.  These keys are published test keys: never use them for a
# real product.
set -euo pipefail
cd "$(dirname "$0")"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -pkeyopt rsa_keygen_pubexp:65537 -out maker_rsa2048.pem
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -pkeyopt rsa_keygen_pubexp:65537 -out maker_rsa1024.pem
openssl genpkey -algorithm SM2 -out maker_sm2.pem
./export-public.sh
