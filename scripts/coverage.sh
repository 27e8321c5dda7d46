#!/usr/bin/env bash
# coverage.sh [BUILD_DIR [SOURCE_DIR]]: line coverage of the Slot layer and
# the GM driver under the whole test suite.  Not run by CI.
#
# Builds SOURCE_DIR (default: this tree) without sanitizers, with gcov
# instrumentation, in BUILD_DIR (default: build-cov), runs every test once
# and prints, from gcovr, the lines run per folder of slot/ and drivers/gm/
# and the largest files of which no line ran.  QV_JOBS bounds the compile
# jobs and QV_TEST_JOBS the tests run at once (both default to the cores).
# The JSON of every file is left in BUILD_DIR/coverage.json.
#
# Tests that end a forked child with _exit leave no counts for that child
# (gcov writes its counts at a normal exit): such children count as not run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$(realpath -m "${1:-$root/build-cov}")
src=$(realpath "${2:-$root}")
command -v gcovr >/dev/null || { echo "coverage.sh: gcovr is missing (scripts/install-deps.sh)" >&2; exit 2; }

cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOKENP11_SANITIZE=OFF \
  -DCMAKE_C_FLAGS=--coverage -DCMAKE_CXX_FLAGS=--coverage \
  -DCMAKE_EXE_LINKER_FLAGS=--coverage -DCMAKE_SHARED_LINKER_FLAGS=--coverage \
  -DCMAKE_MODULE_LINKER_FLAGS=--coverage >/dev/null
cmake --build "$dir" --parallel "${QV_JOBS:-$(nproc)}"

# Counts of an earlier run would add up with this one's.
find "$dir" -name '*.gcda' -delete
if ! (cd "$dir" && ctest -j "${QV_TEST_JOBS:-$(nproc)}" >"$dir/ctest.log" 2>&1); then
  echo "coverage.sh: some tests failed (their lines still count); see $dir/ctest.log" >&2
  grep -E '^[0-9]+% tests passed|\(Failed\)|\(Timeout\)' "$dir/ctest.log" >&2 || true
fi

gcovr --root "$src" --object-directory "$dir" \
  --filter "$src/slot/" --filter "$src/drivers/gm/" \
  --gcov-ignore-parse-errors --json "$dir/coverage.json" >/dev/null

/usr/bin/python3 - "$dir/coverage.json" <<'EOF'
import json, os, sys
files = json.load(open(sys.argv[1]))["files"]
folders, rows = {}, []
for f in files:
    lines = [l for l in f["lines"] if not l.get("gcovr/noncode")]
    total = len(lines)
    run = sum(1 for l in lines if l["count"] > 0)
    name = f["file"]
    folder = os.path.dirname(name) + "/"
    t, r = folders.get(folder, (0, 0))
    folders[folder] = (t + total, r + run)
    rows.append((name, total, run))
print("%-16s %8s %8s %7s" % ("folder", "lines", "run", "run %"))
for key in ("slot/", "slot/usb/", "slot/ui/", "drivers/gm/"):
    t, r = folders.get(key, (0, 0))
    print("%-16s %8d %8d %6.1f%%" % (key, t, r, 100.0 * r / t if t else 0))
for label, keys in (("slot/ (all)", ("slot/", "slot/usb/", "slot/ui/")), ("drivers/gm/", ("drivers/gm/",))):
    t = sum(folders.get(k, (0, 0))[0] for k in keys)
    r = sum(folders.get(k, (0, 0))[1] for k in keys)
    print("%-16s %8d %8d %6.1f%%" % (label, t, r, 100.0 * r / t if t else 0))
print()
print("files of which no line ran, largest first:")
for name, total, run in sorted((x for x in rows if x[2] == 0), key=lambda x: -x[1])[:10]:
    print("  %-40s %6d lines" % (name, total))
print()
print("most lines not run, by file:")
for name, total, run in sorted(rows, key=lambda x: -(x[1] - x[2]))[:10]:
    print("  %-40s %6d of %6d lines not run" % (name, total - run, total))
EOF
