#!/usr/bin/env bash
# ub-clang.sh [DIR]: builds the hook-table tests with clang and
# -fsanitize=function, which stops at any call made through a function
# pointer of another type, and runs them.  Slow (a second compiler, a second
# build tree), so not part of the CI run.  DIR defaults to build-clang in the
# source tree; QV_JOBS bounds the parallel compile jobs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build-clang}
tests=(test_skf_frame test_slot_hooks test_slot_ctx test_slot_hash test_slot_keys test_slot_file)
flags="-fsanitize=function -fno-sanitize-recover=function"
# The sanitizer's run-time is one shared library for the programs and the
# module alike (the module is linked with no undefined symbols).
link="$flags -shared-libsan"
runtime=$(dirname "$(clang -print-file-name=libclang_rt.ubsan_standalone-x86_64.so)")
CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$link" -DCMAKE_SHARED_LINKER_FLAGS="$link" >/dev/null
cmake --build "$dir" --parallel "${QV_JOBS:-$(nproc)}" --target "${tests[@]}"
status=0
for t in "${tests[@]}"; do
  exe=$(find "$dir/tests" -type f -name "$t" -perm -u+x | head -n 1)
  echo "== $t"
  LD_LIBRARY_PATH=$runtime UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 "$exe" --gtest_brief=1 || status=1
done
exit $status
