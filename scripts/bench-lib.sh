# Sourced by the bench-*.sh scripts: one Release build for the benchmarks and
# one way to run a benchmark program into a JSON report.
#   bench_build TARGET                builds TARGET in $build (Release)
#   bench_run [--xvfb] PROGRAM ARGS   runs it with 3 repetitions into $report,
#                                     the load average in $before and $after
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TOKENP11_BENCH_BUILD:-$root/build-bench}
report=$(mktemp)
trap 'rm -f "$report"' EXIT

bench_build() {
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOKENP11_SANITIZE=OFF >/dev/null
  cmake --build "$build" --parallel "${QV_JOBS:-$(nproc)}" --target "$1"
}

bench_run() {
  local wrap=()
  if [ "$1" = --xvfb ]; then
    wrap=("$root/scripts/with-xvfb.sh")
    shift
  fi
  before=$(cut -d' ' -f1-3 /proc/loadavg)
  "${wrap[@]}" "$@" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
    --benchmark_out="$report" --benchmark_out_format=json
  after=$(cut -d' ' -f1-3 /proc/loadavg)
}
