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
