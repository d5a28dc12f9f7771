#!/usr/bin/env python3
"""Renders a vorl_bench JSON report as the Markdown tables of BENCHMARKS.md.

    build/bench/vorl_bench --benchmark_out=bench.json --benchmark_out_format=json
    python3 bench/to_markdown.py bench.json

Times are the CPU time of the benchmark thread, as Google Benchmark's rates
use it. Prints nothing but the tables; a report without a benchmark the
tables need is an error (exit status 1).
"""

import json
import sys


def si(seconds):
    """A duration in the unit that keeps three significant digits readable."""
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6), ("ns", 1e-9)):
        if seconds >= scale or unit == "ns":
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds} s"


def count(x):
    return f"{x:,.0f}" if x >= 100 else f"{x:.3g}"


def rate(x):
    return f"{x / 1e6:.2f} M/s" if x >= 1e6 else f"{x / 1e3:.0f} k/s"


def per(x):
    return "0" if x == 0 else f"{x:.3g}"


def main(argv):
    if len(argv) != 2:
        print("usage: to_markdown.py REPORT.json", file=sys.stderr)
        return 2
    try:
        with open(argv[1], encoding="utf-8") as f:
            report = json.load(f)
    except (OSError, ValueError) as e:
        print(f"to_markdown.py: cannot read {argv[1]}: {e}", file=sys.stderr)
        return 1
    by_name = {b["name"]: b for b in report.get("benchmarks", []) if b.get("run_type", "iteration") == "iteration"}

    def need(name):
        if name not in by_name:
            raise KeyError(name)
        return by_name[name]

    def cpu_seconds(b):
        return b["cpu_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]

    try:
        print("| Benchmark | time | figures |")
        print("| --- | --- | --- |")
        # The coroutine benchmarks (and any other plain one): one round trip
        # or cycle per iteration.
        model = ("BM_BranchPoint", "BM_Operation/", "BM_EmptyBody", "BM_Test/", "BM_Scale/")
        for name, b in by_name.items():
            if not name.startswith(model):
                print(f"| `{name}` | {si(cpu_seconds(b))} per iteration | |")
        for name in ("BM_BranchPointSwitch", "BM_BranchPointNoSwitch"):
            b = need(name)
            print(
                f"| `{name}` | {si(b['seconds_per_branch_point'])} per branch point | "
                f"{b['round_trips_per_branch_point']:.2f} coroutine round trips "
                f"(round trip {si(b['coroutine_round_trip_seconds'])} in the same run); "
                f"allocs_per_branch_point {per(b['allocs_per_branch_point'])}; "
                f"switches_per_branch_point {per(b['switches_per_branch_point'])} |"
            )
        for name in ("BM_Operation/fetch_add", "BM_Operation/mutex"):
            b = need(name)
            print(
                f"| `{name}` | {si(b['seconds_per_operation'])} per operation | "
                f"{b['round_trips_per_operation']:.2f} coroutine round trips; "
                f"allocs_per_operation {per(b['allocs_per_operation'])}; "
                f"branch_points_per_operation {per(b['branch_points_per_operation'])} |"
            )
        print()
        print(
            "| Benchmark | executions | branch points per execution | executions_per_s | branch_points_per_s "
            "| time per execution | time per branch point | allocs_per_execution | allocs_per_branch_point "
            "| page faults per execution |"
        )
        print("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
        rows = ["BM_EmptyBody"] + [n for n in by_name if n.startswith("BM_Test/")] + [
            n for n in by_name if n.startswith("BM_Scale/")
        ]
        for name in rows:
            b = need(name)
            bp = b.get("seconds_per_branch_point")
            print(
                f"| `{name}` | {count(b['executions'])} | {per(b['branch_points_per_execution'])} "
                f"| {rate(b['executions_per_s'])} | {rate(b['branch_points_per_s']) if bp else '-'} "
                f"| {si(b['seconds_per_execution'])} | {si(bp) if bp else '-'} "
                f"| {per(b['allocs_per_execution'])} | {per(b['allocs_per_branch_point']) if bp else '-'} "
                f"| {per(b['page_faults_per_execution'])} |"
            )
    except KeyError as e:
        print(f"to_markdown.py: the report has no {e} (run vorl_bench without a filter)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
