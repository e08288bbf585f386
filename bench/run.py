"""Runs every benchmark and prints each result as a ratio to its anchor from the same run.

Native benchmarks (bench/*.cpp) are named "group/case"; the case whose name starts with
"anchor:" is the group's anchor. Command-level benchmarks (bench/commands.py) time whole
processes against an anchor command, the same way; the parser benchmark (bench/parser_bench.py)
times the native parser against `ast.parse` over the standard library.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent


def native(build_dir: Path, min_time: str, suite: Path) -> list[tuple[str, str, float]]:
    exe = build_dir / "velmora_bench"
    import sysconfig

    env = dict(os.environ, VELMORA_BENCH_SUITE=str(suite), VELMORA_BENCH_STDLIB=sysconfig.get_paths()["stdlib"])
    out = subprocess.run(
        [str(exe), "--benchmark_format=json", f"--benchmark_min_time={min_time}"],
        check=True, capture_output=True, text=True, env=env,
    ).stdout
    rows = []
    for b in json.loads(out)["benchmarks"]:
        if b.get("error_occurred"):
            continue
        group, _, case = b["name"].partition("/")
        for counter in ("peak_rss_mb",):
            if counter in b:
                print(f"  {b['name']}: {counter} = {b[counter]:.1f}")
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
        rows.append((group, case, float(b["real_time"]) * scale))
    return rows


def print_ratios(title: str, rows: list[tuple[str, str, float]], unit: str) -> None:
    print(f"== {title}")
    groups: dict[str, list[tuple[str, float]]] = {}
    for group, case, t in rows:
        groups.setdefault(group, []).append((case, t))
    for group, cases in groups.items():
        anchor = next(((c, t) for c, t in cases if c.startswith("anchor:")), None)
        for case, t in cases:
            if anchor is None:
                print(f"  {group}/{case}: {t:.3f} {unit} (no anchor)")
            elif case != anchor[0]:
                ratio = t / anchor[1] if anchor[1] else float("inf")
                print(f"  {group}/{case}: {t:.3f} {unit} = {ratio:.2f}x {anchor[0][7:]} ({anchor[1]:.3f} {unit})")


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default="build/skbuild")
    parser.add_argument("--quick", action="store_true", help="shorter runs, noisier numbers")
    args = parser.parse_args()
    sys.path.insert(0, str(HERE))
    import commands
    import gen_suite

    with tempfile.TemporaryDirectory(prefix="velmora-bench-") as tmp:
        # The generated 250-file, 7,000-test suite that several benchmarks share.
        suite = gen_suite.generate(Path(tmp) / "suite")
        print_ratios("native (ns per iteration)",
                     native(Path(args.build_dir), "0.05" if args.quick else "0.3", suite), "ns")
        print_ratios("commands (ms per run)", commands.run_all(quick=args.quick, suite=suite), "ms")
        import speed

        print_ratios("speed targets (ms per run)", speed.run_all(suite, quick=args.quick), "ms")
    import parser_bench

    print_ratios("parser (ms per pass over the standard library)",
                 parser_bench.run_all(Path(args.build_dir), quick=args.quick), "ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
