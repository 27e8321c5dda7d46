#!/usr/bin/env bash
# Builds everything and runs the main job: a virtual token is plugged into a
# private virtual USB bus, and the library's road to it is walked step by step.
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
printf 'virtual_bus.socket = %s\nipc.dir = %s\n' "$work/bus" "$work/ipc" > "$work/settings"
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
echo "== The library finds it and talks to it"
"$build/tools/tokendemo/tokendemo"
echo
echo "== What crossed the virtual USB bus"
"$vtoken" --socket "$work/bus" counters --serial "$serial"
