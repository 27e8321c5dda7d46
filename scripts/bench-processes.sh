#!/usr/bin/env bash
# Builds a Release tree, runs the Slot benchmark's many-process cases (1, 8
# and 12 processes of one user, and two users, signing on one token at once)
# and writes the figures into the "Many processes on one token" section of
# bench/RESULTS.md.
#   scripts/bench-processes.sh [extra bench_slot arguments]
set -euo pipefail
source "$(dirname "$0")/bench-lib.sh"
"$root/scripts/install-deps.sh"
bench_build bench_slot
bench_run "$build/bench/bench_slot" --benchmark_filter='BM_SignSm2(Processes|TwoUsers)' "$@"
/usr/bin/python3 "$root/bench/results_processes.py" "$report" "$before" "$after" "$root/bench/RESULTS.md"
echo "Wrote $root/bench/RESULTS.md"
