"""Shared helpers of the end-to-end tests: run the installed `velmora` command."""

from __future__ import annotations

import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

VELMORA = str(Path(sys.executable).parent / "velmora")


class Velmora:
    def __call__(self, *args: str, cwd: Path | None = None, env: dict[str, str] | None = None,
                 timeout: float = 120) -> subprocess.CompletedProcess[str]:
        full_env = dict(os.environ)
        full_env.pop("VELMORA_LOG", None)
        if env:
            full_env.update(env)
        return subprocess.run([VELMORA, *args], cwd=cwd, env=full_env, capture_output=True, text=True,
                              timeout=timeout)


@pytest.fixture
def velmora() -> Velmora:
    return Velmora()


def write_project(root: Path, files: dict[str, str]) -> Path:
    """Writes a sample project (dedented file texts) under `root`."""
    import textwrap

    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
        settle(path)
    return root


def settle(path: Path) -> None:
    """Dates a file an hour back, as files are in a real project: velmora does not cache what it
    collected from a file modified within the last moments, since it might change again unseen."""
    past = time.time() - 3600
    os.utime(path, (past, past))
