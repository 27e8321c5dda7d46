#!/usr/bin/env bash
# build.sh DIR [cmake options...]: configures (once) and builds everything.
# QV_JOBS bounds the parallel compile jobs (default: one per core).
set -euo pipefail
dir=$1
shift
root=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir" --parallel "${QV_JOBS:-$(nproc)}"
