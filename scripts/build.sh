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
# finds what an earlier build of the same sources left.  A hit compiled in
# another directory keeps that directory in its debug information; the
# sanitizers' reports name files relative to the checkout either way.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir" --parallel "${QV_JOBS:-$(( $(nproc) + 2 ))}"
