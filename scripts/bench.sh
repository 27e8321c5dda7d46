#!/usr/bin/env bash
# Builds a Release tree, runs the Slot interface benchmark against a private
# virtual token and writes the table to bench/RESULTS.md.
#   scripts/bench.sh [extra bench_slot arguments]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build=${TOKENP11_BENCH_BUILD:-$root/build-bench}
"$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DTOKENP11_SANITIZE=OFF

report=$(mktemp)
trap 'rm -f "$report"' EXIT
before=$(cut -d' ' -f1-3 /proc/loadavg)
"$build/bench/bench_slot" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_out="$report" --benchmark_out_format=json "$@"
after=$(cut -d' ' -f1-3 /proc/loadavg)
# The dialog figures (scripts/bench-tokenui.sh) keep their own section.
keep=$(sed -n '/^## tokenui dialogs/,$p' "$root/bench/RESULTS.md" 2>/dev/null || true)
/usr/bin/python3 "$root/bench/results.py" "$report" "$before" "$after" > "$root/bench/RESULTS.md"
if [ -n "$keep" ]; then printf '\n%s\n' "$keep" >> "$root/bench/RESULTS.md"; fi
echo "Wrote $root/bench/RESULTS.md"
