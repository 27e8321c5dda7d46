#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UBSan, and runs
# every test.  Exits non-zero when anything fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build=${TOKENP11_TEST_BUILD:-$root/build-test}
"$root/scripts/build.sh" "$build" -DTOKENP11_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Reports keep the allocation's and the free's last 8 frames, not 30: a
# run starts thousands of programs, and recording each allocation's deeper
# stack is up to a tenth of their time.  Set ASAN_OPTIONS to see more.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:malloc_context_size=8}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"
# Most tests wait on a peer (vtoken, a dialog, a child process) far more
# than they compute, so a small machine runs at least four at once.
jobs=$(nproc)
[ "$jobs" -ge 4 ] || jobs=4
# A test that fails is run once more before the run counts it failed: two
# outside-client and desktop tests (p11-kit listing no module, the second
# user's manager window) still fail now and then under a full machine, and
# each failure is printed above whether or not the second run passes.
ctest --output-on-failure --parallel "$jobs" --timeout 600 --repeat until-pass:2
