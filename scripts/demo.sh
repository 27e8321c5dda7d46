#!/usr/bin/env bash
# Builds everything and runs the main job: a virtual token is plugged into a
# private virtual USB bus with a fresh state, an application loads the library
# and runs a short session through the Slot interface, and OpenSSL checks the
# signature the token made.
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
