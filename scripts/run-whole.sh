#!/usr/bin/env bash
# run-whole.sh BUILD_DIR [REGEX]: runs every GoogleTest program of a build
# whole, all its cases in one process, as a developer runs it, and reports
# each program's result.  CTest runs each case in a process of its own, which
# hides a case that leans on what an earlier case of the same program left
# behind (a token, a settings file, a started library, a dialog program); this
# run shows it.  Not part of CI, which would run every program a second time.
#
# Each program runs the way CTest runs its cases: with the emulator CTest
# puts before it (scripts/with-xvfb.sh for the programs that need a display),
# in the cases' working directory and with their ENVIRONMENT property.
# REGEX (Python syntax, searched in the program's file name) picks programs,
# e.g. 'test_e2e_(skf|fat)$'.
#
# Environment:
#   RUN_WHOLE_JOBS    programs run at once (default 2)
#   RUN_WHOLE_REPEAT  runs of each program (default 1); a program passes
#                     only when every run passes
#   RUN_WHOLE_TIMEOUT seconds one run of a program may take (default 1800)
#   RUN_WHOLE_LOGS    directory of the programs' output (default
#                     BUILD_DIR/run-whole), one file per program and run
# ASAN_OPTIONS and UBSAN_OPTIONS default to those of scripts/test.sh.
# Exit status 0 when every program passed, 1 otherwise, 2 for a bad command
# line or a build CTest cannot list.
set -euo pipefail
if [ $# -lt 1 ] || [ $# -gt 2 ] || [ ! -d "$1" ]; then
  echo "usage: $0 BUILD_DIR [REGEX]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
regex=${2:-}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:malloc_context_size=8}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
logs=${RUN_WHOLE_LOGS:-$build/run-whole}
mkdir -p "$logs"
listing=$(mktemp /tmp/run-whole-XXXXXX.json)
trap 'rm -f "$listing"' EXIT
if ! (cd "$build" && ctest --show-only=json-v1 >"$listing"); then
  echo "run-whole: ctest cannot list the tests of $build" >&2
  exit 2
fi

status=0
/usr/bin/python3 - "$listing" "$regex" "$logs" "${RUN_WHOLE_JOBS:-2}" "${RUN_WHOLE_REPEAT:-1}" \
  "${RUN_WHOLE_TIMEOUT:-1800}" <<'EOF' || status=$?
import json, os, re, signal, subprocess, sys, threading, time
from concurrent.futures import ThreadPoolExecutor

listing, regex, logs, jobs, repeat, limit = sys.argv[1:]
jobs, repeat, limit = max(1, int(jobs)), max(1, int(repeat)), int(limit)

# One entry per program: the command CTest runs its cases with, less the
# case selection, and what the cases run under.
programs = {}
for test in json.load(open(listing))["tests"]:
    command = test.get("command") or []
    if not any(a.startswith("--gtest_filter=") for a in command):
        continue  # a script registered as one test: it is whole already
    base = tuple(a for a in command if not a.startswith("--gtest_"))
    props = {p["name"]: p["value"] for p in test.get("properties", [])}
    p = programs.setdefault(base, {"cases": 0, "dir": props.get("WORKING_DIRECTORY"), "env": {}})
    p["cases"] += 1
    for entry in props.get("ENVIRONMENT", []):
        key, _, value = entry.partition("=")
        p["env"][key] = value

chosen = sorted((b for b in programs if re.search(regex, os.path.basename(b[-1]))),
                key=lambda b: os.path.basename(b[-1]))
if not chosen:
    print("run-whole: no test program matches", file=sys.stderr)
    sys.exit(2)

out_lock = threading.Lock()

def run(base, n):
    p = programs[base]
    name = os.path.basename(base[-1])
    log = os.path.join(logs, f"{name}.{n}.log" if repeat > 1 else f"{name}.log")
    env = dict(os.environ, **p["env"])
    start = time.monotonic()
    with open(log, "wb") as f:
        # A session of its own, so that a run over its time is ended with
        # every process it started.
        child = subprocess.Popen(list(base), cwd=p["dir"], env=env, stdin=subprocess.DEVNULL,
                                 stdout=f, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            rc = child.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
            rc = "timeout"
    seconds = time.monotonic() - start
    text = open(log, errors="replace").read()
    failed = sorted(set(re.findall(r"^\[  FAILED  \] (\S+\.\S+)", text, re.M)))
    ran = re.search(r"^\[==========\] (\d+) tests? from .* ran\.", text, re.M)
    ok = rc == 0 and not failed and ran is not None
    with out_lock:
        state = "PASS" if ok else "FAIL"
        cases = f"{ran.group(1)} cases" if ran else f"{p['cases']} cases registered, no summary"
        print(f"{state} {name} (run {n}: {cases}, {seconds:.0f} s, exit {rc})", flush=True)
        for case in failed:
            print(f"     {case}", flush=True)
        if not ok:
            print(f"     log: {log}", flush=True)
    return ok

work = [(b, n) for n in range(1, repeat + 1) for b in chosen]
with ThreadPoolExecutor(max_workers=jobs) as pool:
    results = list(pool.map(lambda w: (w[0], run(*w)), work))
bad = sorted({os.path.basename(b[-1]) for b, ok in results if not ok})
print(f"{len(chosen) - len(bad)} of {len(chosen)} programs passed whole"
      + (f" in each of {repeat} runs" if repeat > 1 else "")
      + (": failed " + " ".join(bad) if bad else ""))
sys.exit(1 if bad else 0)
EOF
exit "$status"
