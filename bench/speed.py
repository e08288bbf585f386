"""The speed targets of a whole run, each printed with its figures and whether it is met.

- warm serial run of the generated suite against the bare import-and-call loop (at most 2x) and
  against pytest on the same tests (at least 10x faster);
- per-test overhead of the serial executor, from 10,000 trivial tests (at most 15 us);
- `query tests --count` against `python -c "import _velmora"` (at most 1.5x) and against
  `pytest --collect-only -q` (at least 50x faster);
- the default mode against the better of `--serial` and `-n 2`, cold and warm, on the generated
  suite, a sleep-bound one and a small one (never more than 5% slower);
- peak memory of the warm serial run against the bare loop's (at most 1.3x);
- `-n 2` on the sleep-bound suite against its own serial run (at least 1.9x).

Every command runs with bytecode caching on (`commands.command_env`).
"""

from __future__ import annotations

import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

from commands import command_env, time_command

HERE = Path(__file__).resolve().parent
VENV_BIN = Path(sys.executable).parent


def verdict(met: bool) -> str:
    return "met" if met else "NOT MET"


def wall_ms(argv: list[str], cwd: Path) -> float:
    """Wall milliseconds of one run of `argv`."""
    start = time.perf_counter()
    subprocess.run(argv, cwd=cwd, env=command_env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return (time.perf_counter() - start) * 1000.0


# The kernel carries a process's high-water mark of resident memory over fork and exec into the
# child, so a command started from this process (grown large by now) would report at least this
# process's size as its own peak. A small launcher starts it instead and reports its peak.
PEAK_LAUNCHER = """
import os, subprocess, sys
proc = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print(os.wait4(proc.pid, 0)[2].ru_maxrss)
"""


def peak_kb(argv: list[str], cwd: Path) -> int:
    """Peak resident kilobytes of one run of `argv`."""
    launched = subprocess.run([sys.executable, "-c", PEAK_LAUNCHER, *argv], cwd=cwd, env=command_env(),
                              capture_output=True, text=True, check=True)
    return int(launched.stdout)


def median_run(argv: list[str], cwd: Path, repeat: int) -> float:
    return interleaved_runs([argv], cwd, repeat)[0]


def interleaved_runs(commands: list[list[str]], cwd: Path, repeat: int) -> list[float]:
    """Median wall ms of each command, run in turn `repeat` times after one warm-up run each
    (caches filled, bytecode written). Taking turns keeps a ratio between them honest on a machine
    whose speed drifts while it measures."""
    for argv in commands:
        wall_ms(argv, cwd)
    samples: list[list[float]] = [[] for _ in commands]
    for _ in range(repeat):
        for argv, taken in zip(commands, samples):
            taken.append(wall_ms(argv, cwd))
    return [statistics.median(taken) for taken in samples]


def trivial_suite(root: Path, tests: int) -> Path:
    (root / "tests").mkdir(parents=True)
    (root / "pyproject.toml").write_text('[tool.velmora]\ntestpaths = ["tests"]\n')
    (root / "tests" / "test_trivial.py").write_text("".join(f"def test_{i}():\n    pass\n\n" for i in range(tests)))
    old = time.time() - 3600  # settled, so the collection cache keeps it
    os.utime(root / "tests" / "test_trivial.py", (old, old))
    return root


BARE_TRIVIAL = """
import importlib, sys
sys.path.insert(0, sys.argv[1])
module = importlib.import_module("test_trivial")
for name, fn in list(vars(module).items()):
    if name.startswith("test_"):
        fn()
"""


def warm_serial_rows(velmora: str, pytest: Path, suite: Path, pytest_suite: Path, repeat: int) -> list:
    commands = [[velmora, "--serial", "-q"], [sys.executable, str(HERE / "bare_loop.py"), str(suite)]]
    ours, bare = interleaved_runs(commands, suite, repeat)
    our_peak, bare_peak = (max(peak_kb(argv, suite) for _ in range(3)) for argv in commands)
    print("== warm serial run of the generated suite")
    print(f"  bare loop {bare:.0f} ms, velmora --serial {ours:.0f} ms", end="")
    rows = [("warm serial", "anchor:bare import-and-call loop", bare), ("warm serial", "velmora --serial", ours)]
    if pytest.exists():
        peer = median_run([str(pytest), "-q", "-p", "no:cacheprovider"], pytest_suite, max(2, repeat // 3))
        rows.append(("warm serial", "peer pytest", peer))
        print(f", pytest {peer:.0f} ms")
        print(f"  velmora / bare loop = {ours / bare:.2f}x (target <= 2x: {verdict(ours <= 2 * bare)}); "
              f"pytest / velmora = {peer / ours:.1f}x (target >= 10x: {verdict(peer >= 10 * ours)})")
    else:
        print(f"\n  velmora / bare loop = {ours / bare:.2f}x (target <= 2x: {verdict(ours <= 2 * bare)})")
    print(f"  peak memory: velmora {our_peak / 1024:.1f} MB, bare loop {bare_peak / 1024:.1f} MB = "
          f"{our_peak / bare_peak:.2f}x (target <= 1.3x: {verdict(our_peak <= 1.3 * bare_peak)})")
    return rows


def per_test_rows(velmora: str, workdir: Path, repeat: int) -> list:
    """Overhead per test: (velmora - bare loop) / tests, on 10,000 tests that do nothing."""
    tests = 10_000
    root = trivial_suite(workdir / "trivial", tests)
    ours, bare = interleaved_runs(
        [[velmora, "--serial", "-q"], [sys.executable, "-c", BARE_TRIVIAL, str(root / "tests")]], root, repeat)
    overhead_us = (ours - bare) * 1000.0 / tests
    print("== per-test overhead of the serial executor (10,000 trivial tests)")
    print(f"  velmora {ours:.0f} ms, bare loop {bare:.0f} ms: {overhead_us:.1f} us per test "
          f"(target <= 15 us: {verdict(overhead_us <= 15)})")
    return [("trivial tests", "anchor:bare loop", bare), ("trivial tests", "velmora --serial", ours)]


def query_rows(velmora: str, pytest: Path, suite: Path, repeat: int) -> list:
    ours, start = interleaved_runs(
        [[velmora, "query", "tests", "--count"], [sys.executable, "-c", "import _velmora"]], suite, repeat)
    print("== query tests --count on the warm generated suite")
    line = f"  {ours:.1f} ms = {ours / start:.2f}x importing _velmora ({start:.1f} ms; target <= 1.5x: " \
           f"{verdict(ours <= 1.5 * start)})"
    rows = [("query", "anchor:python -c 'import _velmora'", start), ("query", "velmora query tests --count", ours)]
    if pytest.exists():
        peer = time_command([str(pytest), "--collect-only", "-q"], max(3, repeat // 4), cwd=suite)
        rows.append(("query", "peer pytest --collect-only -q", peer))
        line += f"; pytest --collect-only {peer / ours:.0f}x slower (target >= 50x: {verdict(peer >= 50 * ours)})"
    print(line)
    return rows


def mode_times(velmora: str, root: Path, cold: bool, repeat: int) -> dict[str, float]:
    """Median wall ms of the default mode, --serial and -n 2; a cold run starts without
    velmora's cache (bytecode caches stay, as users have them)."""
    modes = {"default": [], "--serial": ["--serial"], "-n 2": ["-n", "2"]}
    samples: dict[str, list[float]] = {name: [] for name in modes}
    subprocess.run([velmora, "-q", "--serial"], cwd=root, env=command_env(), capture_output=True)
    # The modes take turns, so that a slower spell of the machine falls on all of them alike. A
    # warm run of a mode follows a serial run, whose durations it then plans with.
    for _ in range(repeat):
        for name, args in modes.items():
            if cold:
                shutil.rmtree(root / ".velmora_cache", ignore_errors=True)
            else:
                subprocess.run([velmora, "-q", "--serial"], cwd=root, env=command_env(), capture_output=True)
            samples[name].append(wall_ms([velmora, "-q", *args], root))
    return {name: statistics.median(times) for name, times in samples.items()}


def default_mode_rows(velmora: str, suites: dict[str, Path], repeat: int) -> list:
    print("== default mode against the better of --serial and -n 2 (target: at most 5% slower)")
    rows = []
    for label, root in suites.items():
        runs = 1 if label == "sleep-bound" else repeat
        for cold in (True, False):
            times = mode_times(velmora, root, cold, runs)
            best = min(times["--serial"], times["-n 2"])
            state = "cold" if cold else "warm"
            print(f"  {label}, {state}: default {times['default']:.0f} ms, --serial {times['--serial']:.0f} ms, "
                  f"-n 2 {times['-n 2']:.0f} ms = {times['default'] / best:.2f}x the better "
                  f"({verdict(times['default'] <= 1.05 * best)})")
            rows.append((f"default mode {label} {state}", "anchor:better of --serial and -n 2", best))
            rows.append((f"default mode {label} {state}", "default", times["default"]))
    return rows


def parallel_speedup(velmora: str, sleepy: Path) -> None:
    serial = wall_ms([velmora, "--serial", "-q"], sleepy)
    parallel = wall_ms([velmora, "-n", "2", "-q"], sleepy)
    print("== -n 2 on the sleep-bound suite")
    print(f"  --serial {serial:.0f} ms, -n 2 {parallel:.0f} ms: {serial / parallel:.2f}x "
          f"(target >= 1.9x: {verdict(serial >= 1.9 * parallel)})")


def run_all(suite: Path, quick: bool = False) -> list:
    import gen_suite

    velmora = str(VENV_BIN / "velmora")
    pytest = VENV_BIN / "pytest"
    workdir = suite.parent
    repeat = 3 if quick else 7
    pytest_suite = gen_suite.generate(workdir / "speed_pytest", flavour="pytest")
    small = gen_suite.generate(workdir / "speed_small", files=10, tests_per_file=10)
    sleepy = gen_suite.generate(workdir / "speed_sleepy", files=50, tests_per_file=28, sleep_ms=2)
    rows = warm_serial_rows(velmora, pytest, suite, pytest_suite, repeat)
    # Per-test overhead is a difference of two runs' times: more turns, so that one slow spell of
    # the machine does not decide it.
    rows += per_test_rows(velmora, workdir, 2 * repeat + 1)
    rows += query_rows(velmora, pytest, suite, 5 if quick else 20)
    rows += default_mode_rows(velmora, {"generated": suite, "sleep-bound": sleepy, "small": small}, repeat)
    parallel_speedup(velmora, sleepy)
    return rows
