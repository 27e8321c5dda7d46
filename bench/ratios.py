#!/usr/bin/env python3
"""Prints ours/OpenSSL speed ratios from a Google Benchmark JSON report.

Usage: bench_crypto_sym --benchmark_format=json [--benchmark_repetitions=3] | bench/ratios.py
"""
import json
import sys

speeds = {}
runs = json.load(sys.stdin)["benchmarks"]
# With repetitions, compare medians only.
repeated = any("aggregate_name" in b for b in runs)
for b in runs:
    if repeated and b.get("aggregate_name") != "median":
        continue
    side, _, case = b["run_name"].partition("/") if repeated else b["name"].partition("/")
    if "bytes_per_second" in b:
        speeds.setdefault(case, {})[side] = b["bytes_per_second"]
for case, s in speeds.items():
    if "Ours" in s and "Openssl" in s:
        print(f"{case:20s} ours {s['Ours'] / 1e6:9.1f} MB/s  openssl {s['Openssl'] / 1e6:9.1f} MB/s  "
              f"ratio {s['Ours'] / s['Openssl']:.2f}")
