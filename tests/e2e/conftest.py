"""Shared helpers of the end-to-end tests: run the installed `velmora` command."""

from __future__ import annotations

import os
import subprocess
import sys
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
    return root
