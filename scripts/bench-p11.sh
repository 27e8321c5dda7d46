#!/usr/bin/env bash
# Builds a Release tree, runs the PKCS#11 benchmark (our library beside
# SoftHSM2, both loaded in one run) and writes the figures into the
# "PKCS#11 beside SoftHSM2" section of bench/RESULTS.md.
#   scripts/bench-p11.sh [extra bench_p11 arguments]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build=${TOKENP11_BENCH_BUILD:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOKENP11_SANITIZE=OFF >/dev/null
cmake --build "$build" --parallel "${QV_JOBS:-$(nproc)}" --target bench_p11

report=$(mktemp)
trap 'rm -f "$report"' EXIT
before=$(cut -d' ' -f1-3 /proc/loadavg)
"$build/bench/bench_p11" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_out="$report" --benchmark_out_format=json "$@"
after=$(cut -d' ' -f1-3 /proc/loadavg)
/usr/bin/python3 "$root/bench/results_p11.py" "$report" "$before" "$after" "$root/bench/RESULTS.md"
echo "Wrote $root/bench/RESULTS.md"
