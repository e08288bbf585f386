"""Whole-process benchmarks: velmora commands timed against anchor commands in the same run."""

from __future__ import annotations

import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

VENV_BIN = Path(sys.executable).parent


def command_env() -> dict[str, str]:
    """The environment of every timed command: bytecode caching on, as users' machines have it
    (these machines set PYTHONDONTWRITEBYTECODE), for velmora and peers alike."""
    env = dict(os.environ)
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    return env


def time_command(argv: list[str], repeat: int, cwd: Path | None = None) -> float:
    """Median wall time in milliseconds over `repeat` runs (after one warm-up run)."""
    env = command_env()
    subprocess.run(argv, cwd=cwd, env=env, capture_output=True)
    samples = []
    for _ in range(repeat):
        start = time.perf_counter()
        subprocess.run(argv, cwd=cwd, env=env, capture_output=True)
        samples.append((time.perf_counter() - start) * 1000.0)
    return statistics.median(samples)


def run_all(quick: bool = False, suite: Path | None = None) -> list[tuple[str, str, float]]:
    repeat = 5 if quick else 20
    velmora = str(VENV_BIN / "velmora")
    rows = [
        ("startup", "anchor:python -c pass", time_command([sys.executable, "-c", "pass"], repeat)),
        ("startup", "velmora --version", time_command([velmora, "--version"], repeat)),
        ("startup", "velmora env", time_command([velmora, "env"], repeat)),
    ]
    pytest = VENV_BIN / "pytest"
    if pytest.exists():  # the runner users come from, measured as a peer
        rows.append(("startup", "peer pytest --version", time_command([str(pytest), "--version"], repeat)))
    if suite is not None:
        shard_balance(velmora, suite)
        rows += collection_rows(velmora, suite, 3 if quick else 5)
        rows += terminal_rows(velmora, suite, 2 if quick else 5)
        rows += parallel_rows(velmora, suite.parent)
        rows += one_module_rows(velmora, suite.parent, 1 if quick else 3)
        if pytest.exists():
            rows += query_rows(velmora, str(pytest), suite, repeat)
    return rows


def shard_balance(velmora: str, suite: Path) -> None:
    """The slowest shard's estimated time over the ideal (total / N) on the generated suite, from a
    warm cache, as `query tests --shard 1/N --count` reports it. The target is at most 1.10x."""
    import re

    # Records the durations.
    subprocess.run([velmora, "--serial", "-q"], cwd=suite, capture_output=True, env=command_env())
    print("== shard balance (slowest shard / ideal, warm cache; target <= 1.10x)")
    for shards in (2, 4, 8):
        out = subprocess.run([velmora, "query", "tests", "--shard", f"1/{shards}", "--count"], cwd=suite,
                             capture_output=True, text=True, env=command_env()).stdout
        match = re.search(r"= ([0-9.]+)x the ideal", out)
        print(f"  shards/N={shards}: {match.group(1) + 'x' if match else 'no balance line: ' + out.strip()}")


def query_rows(velmora: str, pytest: str, suite: Path, repeat: int) -> list[tuple[str, str, float]]:
    """Listing the suite's tests without importing them, against pytest's collection, which imports
    every module. pytest runs fewer times: each run takes seconds."""
    peer = time_command([pytest, "--collect-only", "-q"], max(3, repeat // 4), cwd=suite)
    ours = time_command([velmora, "query", "tests", "--count"], repeat, cwd=suite)
    return [("query", "anchor:pytest --collect-only -q", peer), ("query", "velmora query tests --count", ours)]


def collection_ms(velmora: str, suite: Path, cold: bool) -> float:
    """Milliseconds spent collecting (importing or reading the module cache), from the profile."""
    import re
    import shutil

    if cold:
        shutil.rmtree(suite / ".velmora_cache", ignore_errors=True)
    result = subprocess.run([velmora, "--serial", "--collection-profile"], cwd=suite, capture_output=True, text=True,
                            env=command_env())
    match = re.search(r"collection: (\d+)ms", result.stderr)
    if not match:
        raise RuntimeError(f"no collection profile in the output:\n{result.stdout}\n{result.stderr}")
    return float(match.group(1))


def collection_rows(velmora: str, suite: Path, repeat: int) -> list[tuple[str, str, float]]:
    """Collection of the generated suite: cold (imports every module) against warm (module cache)."""
    cold = statistics.median(collection_ms(velmora, suite, cold=True) for _ in range(repeat))
    collection_ms(velmora, suite, cold=False)  # fills the cache after the last cold run
    warm = statistics.median(collection_ms(velmora, suite, cold=False) for _ in range(repeat))
    return [("collection", "anchor:cold (imports)", cold), ("collection", "warm (module cache)", max(warm, 0.5))]


def parallel_rows(velmora: str, workdir: Path) -> list[tuple[str, str, float]]:
    """The generated suite with a 2 ms sleep in every test (about 14 s of test time): velmora with
    two workers against velmora serial (the anchor) and pytest with pytest-xdist's two workers."""
    import gen_suite

    ours = gen_suite.generate(workdir / "sleepy_velmora", sleep_ms=2)
    theirs = gen_suite.generate(workdir / "sleepy_pytest", flavour="pytest", sleep_ms=2)
    rows = [
        ("parallel", "anchor:velmora --serial", time_command([velmora, "--serial", "-q"], 1, cwd=ours)),
        ("parallel", "velmora -n 2", time_command([velmora, "-n", "2", "-q"], 1, cwd=ours)),
    ]
    try:
        import xdist  # noqa: F401
    except ImportError:
        print("  (pytest-xdist is not installed: pip install pytest-xdist to measure pytest -n 2)")
        return rows
    peer = [sys.executable, "-m", "pytest", "-q", "-n", "2", "-p", "no:cacheprovider"]
    rows.append(("parallel", "peer pytest -n 2", time_command(peer, 1, cwd=theirs)))
    return rows


def one_module_rows(velmora: str, workdir: Path, repeat: int) -> list[tuple[str, str, float]]:
    """One module of 30,000 trivial tests: a single group, so `-n 2` runs it all on one worker and
    the run measures what the parallel bookkeeping costs per result (target: at most 1.2x serial)."""
    root = workdir / "one_module"
    root.mkdir()
    (root / "pyproject.toml").write_text("[tool.velmora]\n")
    (root / "test_many.py").write_text("".join(f"def test_{i}():\n    pass\n\n" for i in range(30_000)))
    return [
        ("one module", "anchor:velmora --serial", time_command([velmora, "--serial", "-q"], repeat, cwd=root)),
        ("one module", "velmora -n 2", time_command([velmora, "-n", "2", "-q"], repeat, cwd=root)),
    ]


def time_on_terminal(argv: list[str], cwd: Path) -> float:
    """Wall time in ms of one run whose standard output is a pseudo-terminal (read as it comes)."""
    import pty

    start = time.perf_counter()
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(cwd)
        os.execv(argv[0], argv)
    try:
        while os.read(fd, 65536):
            pass
    except OSError:
        pass  # the terminal closes when the child ends
    os.waitpid(pid, 0)
    return (time.perf_counter() - start) * 1000.0


def terminal_rows(velmora: str, suite: Path, repeat: int) -> list[tuple[str, str, float]]:
    """The 7,000-test suite with the live terminal display against output redirected to a file."""
    argv = [velmora, "--serial"]
    time_on_terminal(argv, suite)
    on_terminal = statistics.median(time_on_terminal(argv, suite) for _ in range(repeat))
    to_file = time_command(argv, repeat, cwd=suite)
    return [("terminal", "anchor:stdout to a file", to_file), ("terminal", "stdout on a terminal", on_terminal)]
