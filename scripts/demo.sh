#!/usr/bin/env bash
# Builds the library and runs the main job: an application's view of it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build=${TOKENP11_BUILD:-$root/build}
"$root/scripts/build.sh" "$build" -DTOKENP11_BUILD_TESTS=OFF
"$build/tools/slotinfo/slotinfo" "$build/libtokenp11.so"
