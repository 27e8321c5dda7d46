#!/usr/bin/env bash
# build.sh DIR [cmake options...]: configures (once) and builds everything.
# QV_JOBS bounds the parallel compile jobs (default: two more than the
# cores, as ninja's own default: the cores stay busy while some jobs wait on
# their files, and the build keeps its part of a machine it shares with other
# work).
set -euo pipefail
dir=$1
shift
root=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir" --parallel "${QV_JOBS:-$(( $(nproc) + 2 ))}"
