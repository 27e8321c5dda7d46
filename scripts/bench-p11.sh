#!/usr/bin/env bash
# Builds a Release tree, runs the PKCS#11 benchmark (our library beside
# SoftHSM2, both loaded in one run) and writes the figures into the
# "PKCS#11 beside SoftHSM2" section of bench/RESULTS.md.
#   scripts/bench-p11.sh [extra bench_p11 arguments]
set -euo pipefail
source "$(dirname "$0")/bench-lib.sh"
"$root/scripts/install-deps.sh"
bench_build bench_p11
bench_run "$build/bench/bench_p11" "$@"
/usr/bin/python3 "$root/bench/results_p11.py" "$report" "$before" "$after" "$root/bench/RESULTS.md"
echo "Wrote $root/bench/RESULTS.md"
