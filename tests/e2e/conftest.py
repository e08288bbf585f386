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


TRACKED_RUN = str(Path(__file__).with_name("tracked_run.py"))


def tracked_run(args: list[str], cwd: Path, *, use_pty: bool = False, signal: str | None = None,
                to: str = "runner", wait_files: int = 0, marker_dir: Path | None = None,
                timeout: float = 120) -> dict:
    """Runs velmora through tracked_run.py: its exit code, its output, and the processes it left
    behind (see that file)."""
    import json

    helper = [sys.executable, TRACKED_RUN, "--timeout", str(timeout)]
    if use_pty:
        helper.append("--pty")
    if signal:
        helper += ["--signal", signal, "--to", to, "--wait-files", str(wait_files), "--marker-dir", str(marker_dir)]
    env = dict(os.environ)
    env.pop("VELMORA_LOG", None)
    done = subprocess.run([*helper, "--", VELMORA, *args], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=timeout + 30)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


class Leftovers:
    """While alive, this test process is a child subreaper: whatever the commands it starts leave
    behind is re-parented here, so `alive()` names exactly those processes, without looking at the
    rest of the machine. On exit it kills and reaps them."""

    PR_SET_CHILD_SUBREAPER = 36

    def __enter__(self) -> "Leftovers":
        self._subreaper(1)
        return self

    def __exit__(self, *exc: object) -> None:
        for pid in self._children():
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
        self._reap()
        self._subreaper(0)

    def alive(self, settle: float = 5.0) -> list[str]:
        """Command lines of the processes still running (given `settle` seconds to go)."""
        import time

        deadline = time.monotonic() + settle
        while True:
            self._reap()
            pids = [p for p in self._children() if self._running(p)]
            if not pids or time.monotonic() > deadline:
                return [self._cmdline(p) for p in pids]
            time.sleep(0.05)

    def _subreaper(self, on: int) -> None:
        import ctypes

        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(self.PR_SET_CHILD_SUBREAPER, on, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")

    @staticmethod
    def _children() -> set[int]:
        pids: set[int] = set()
        for task in Path("/proc/self/task").iterdir():
            try:
                pids.update(int(p) for p in (task / "children").read_text().split())
            except OSError:
                pass
        return pids

    @staticmethod
    def _running(pid: int) -> bool:
        try:
            return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
        except (OSError, IndexError):
            return False

    @staticmethod
    def _cmdline(pid: int) -> str:
        try:
            return Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            return f"pid {pid}"

    def _reap(self) -> None:
        # Only the leftovers re-parented here: pytest's own children (none while a test body
        # runs a command to completion) would not be running commands of ours.
        for pid in self._children():
            if not self._running(pid):
                try:
                    os.waitpid(pid, os.WNOHANG)
                except ChildProcessError:
                    pass


@pytest.fixture
def leftovers():
    with Leftovers() as tracked:
        yield tracked

