#!/usr/bin/env bash
# Builds everything and runs the main job: a virtual token is plugged into a
# private virtual USB bus with a fresh state, an application loads the library
# and runs a short session through the Slot interface, and OpenSSL checks the
# signature the token made; then pkcs11-tool drives the library through
# PKCS#11 (lists the token, logs in, makes an RSA-2048 pair in a container and
# signs) and OpenSSL checks that signature too.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build=${TOKENP11_BUILD:-$root/build}
"$root/scripts/build.sh" "$build" -DTOKENP11_BUILD_TESTS=OFF

work=$(mktemp -d)
vtoken="$build/tools/vtoken/vtoken"
cleanup() {
  "$vtoken" --socket "$work/bus" stop >/dev/null 2>&1 || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/state"
# The token's default application is made at first attach with the user PIN
# named here.
demo_pin=12345678
printf 'virtual_bus.socket = %s\nipc.dir = %s\npin.default_user = %s\n' \
  "$work/bus" "$work/ipc" "$demo_pin" > "$work/settings"
export TOKENP11_SETTINGS="$work/settings"

"$vtoken" serve --socket "$work/bus" --state "$work/state" 2>"$work/vtoken.log" &
for _ in $(seq 100); do [ -S "$work/bus" ] && break; sleep 0.05; done

echo "== The library as an application loads it"
"$build/tools/slotinfo/slotinfo" "$build/libtokenp11.so"
echo
echo "== A virtual GM token is plugged in"
serial=$("$vtoken" --socket "$work/bus" insert --transport hid)
echo "Serial number: $serial"
echo
echo "== An application's session through the Slot interface"
mkdir -p "$work/out"
TOKENDEMO_PIN=$demo_pin "$build/tools/tokendemo/tokendemo" "$build/libtokenp11.so" "$work/out"
echo
echo "== OpenSSL checks the token's signature with the exported public key"
openssl pkeyutl -verify -pubin -inkey "$work/out/public.pem" -rawin -digest sm3 \
  -pkeyopt distid:1234567812345678 -in "$work/out/message.txt" -sigfile "$work/out/signature.der"
echo
echo "== What crossed the virtual USB bus"
"$vtoken" --socket "$work/bus" counters --serial "$serial"
echo
echo "== The same token through PKCS#11, as applications use it: pkcs11-tool"
p11() { pkcs11-tool --module "$build/libtokenp11.so" "$@"; }
p11 --list-token-slots
# The token refuses key use while the user PIN is still the factory one.
p11_pin=24681357
p11 --change-pin --pin "$demo_pin" --new-pin "$p11_pin"
# An RSA-2048 pair made on the token, in container "demo" as its signature
# pair: the ID is the container name and "#1".
demo_id=$(printf 'demo#1' | od -An -tx1 | tr -d ' \n')
p11 --login --pin "$p11_pin" --keypairgen --key-type rsa:2048 --label demo --id "$demo_id"
p11 --login --pin "$p11_pin" --sign --mechanism SHA256-RSA-PKCS --id "$demo_id" \
  --input-file "$work/out/message.txt" --output-file "$work/out/rsa.sig"
p11 --read-object --type pubkey --id "$demo_id" --output-file "$work/out/rsa-public.der"
echo
echo "== OpenSSL checks the RSA signature with the public key read from the token"
openssl pkey -pubin -inform DER -in "$work/out/rsa-public.der" -out "$work/out/rsa-public.pem"
openssl dgst -sha256 -verify "$work/out/rsa-public.pem" -signature "$work/out/rsa.sig" "$work/out/message.txt"
