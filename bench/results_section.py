"""Replaces one "## " section of bench/RESULTS.md, or appends it; the other
sections keep their place and text.  Shared by the results writers."""
import os
import re


def medians(report_json):
    """The median rows of a Google Benchmark JSON report, by run name less
    its "/iterations:N" and "/manual_time" suffixes."""
    import json
    out = {}
    for b in json.load(open(report_json))["benchmarks"]:
        if b.get("aggregate_name") == "median":
            out[b["run_name"].split("/iterations")[0]] = b
    return out


def ms_of(report_json):
    """A function from a run name to its median time in whole ms ("-" when
    the run is missing)."""
    runs = medians(report_json)
    return lambda name: "-" if name not in runs else "%.0f" % runs[name]["real_time"]


def write_section(results, header, lines):
    old = open(results).read() if os.path.exists(results) else ""
    parts = re.split(r"(?m)^(?=## )", old)
    new = "\n".join([header] + lines).rstrip("\n") + "\n\n"
    for i, part in enumerate(parts):
        if part.split("\n", 1)[0] == header:
            parts[i] = new
            break
    else:
        if parts and parts[-1] and not parts[-1].endswith("\n\n"):
            parts[-1] = parts[-1].rstrip("\n") + "\n\n"
        parts.append(new)
    open(results, "w").write("".join(parts).rstrip("\n") + "\n")


def provenance(before, after):
    """What every generated section says of its run: the commit measured
    (marked when the tree had uncommitted changes) and the load average
    around the run, with a warning when the run was taken above the
    machine's core count (its times then say more of the machine than of
    the code)."""
    import subprocess
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

    def git(*args):
        try:
            return subprocess.run(["git", "-C", root] + list(args), capture_output=True, text=True,
                                  check=True).stdout.strip()
        except (OSError, subprocess.CalledProcessError):
            return ""

    commit = git("rev-parse", "--short=12", "HEAD") or "unknown"
    # The results file itself is what these scripts write, one section after
    # another: its own changes say nothing of the code measured.
    if git("status", "--porcelain", "--untracked-files=no", "--", ".", ":(exclude)bench/RESULTS.md"):
        commit += " with uncommitted changes"
    cores = os.cpu_count() or 1
    lines = [f"Commit {commit}; load average {before} before, {after} after, on {cores} cores."]

    def first(load):
        try:
            return float(str(load).split()[0])
        except (ValueError, IndexError):
            return 0.0

    peak = max(first(before), first(after))
    if peak > cores:
        lines.append(f"**Taken above the core count's load ({peak:g} on {cores} cores): other jobs shared the "
                     "machine, so times here are slower than the code's and ratios between them less sure; card "
                     "commands and transfers do not depend on the load.**")
    return lines
