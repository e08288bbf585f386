"""Whole-process benchmarks: velmora commands timed against anchor commands in the same run."""

from __future__ import annotations

import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

VENV_BIN = Path(sys.executable).parent


def time_command(argv: list[str], repeat: int, cwd: Path | None = None) -> float:
    """Median wall time in milliseconds over `repeat` runs (after one warm-up run)."""
    env = dict(os.environ)
    subprocess.run(argv, cwd=cwd, env=env, capture_output=True)
    samples = []
    for _ in range(repeat):
        start = time.perf_counter()
        subprocess.run(argv, cwd=cwd, env=env, capture_output=True)
        samples.append((time.perf_counter() - start) * 1000.0)
    return statistics.median(samples)


def run_all(quick: bool = False) -> list[tuple[str, str, float]]:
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
    return rows
