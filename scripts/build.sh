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
# The compiler cache keys on paths below the checkout taken relative to it,
# and not on the build directory: a fresh clone elsewhere (as CI makes one)
# takes from the cache what an earlier build of the same sources compiled
# (the paths the tests name come from one small file for each program; see
# cmake/build_paths.cmake).  An object taken from the cache keeps the
# directory it was first compiled in as its debug information's own: a
# report may name a file under that earlier clone, at the same line.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir" --parallel "${QV_JOBS:-$(( $(nproc) + 2 ))}"
