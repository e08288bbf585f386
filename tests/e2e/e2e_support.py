"""Helpers of the end-to-end tests: run the installed `velmora` command, write sample projects,
and account for the processes a test started. The tests import them from here (conftest.py only
holds the fixtures), so this directory and tests/python can run in one pytest session."""

from __future__ import annotations

import os
import subprocess
import sys
import time
from collections.abc import Callable
from pathlib import Path

VELMORA = str(Path(sys.executable).parent / "velmora")


class Velmora:
    def __call__(self, *args: str, cwd: Path | None = None, env: dict[str, str] | None = None,
                 timeout: float = 120, preexec_fn: Callable[[], None] | None = None
                 ) -> subprocess.CompletedProcess[str]:
        full_env = dict(os.environ)
        full_env.pop("VELMORA_LOG", None)
        # Output must not depend on the CI system the tests themselves run on.
        for name in ("GITHUB_ACTIONS", "GITHUB_STEP_SUMMARY"):
            full_env.pop(name, None)
        if env:
            full_env.update(env)
        return subprocess.run([VELMORA, *args], cwd=cwd, env=full_env, capture_output=True, text=True,
                              timeout=timeout, preexec_fn=preexec_fn)


def without_override_of_file_modes() -> None:
    """For a child process (`preexec_fn`): the superuser's process gives up the capabilities that
    let it write and search where file modes forbid it (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH),
    for itself and for every program it runs, so that a read-only directory is read-only to it as
    to anyone. Another user's process has nothing to give up."""
    if os.geteuid() != 0:
        return
    import ctypes

    PR_CAPBSET_DROP = 24
    CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH = 1, 2
    libc = ctypes.CDLL(None, use_errno=True)
    for capability in (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH):
        # Dropped from the bounding set, a capability is not granted again when root runs a program.
        if libc.prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_CAPBSET_DROP) failed")


def _become_subreaper() -> None:
    """Orphans of the processes these tests start (a worker whose runner died) are re-parented to
    this process instead of init, so a test can see what it left behind without looking at any
    other process on the machine."""
    import ctypes

    PR_SET_CHILD_SUBREAPER = 36
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


_become_subreaper()


def children_left() -> list[str]:
    """Command lines of the live processes this test process started or inherited as orphans."""
    pids: list[str] = []
    for task in Path("/proc/self/task").iterdir():
        try:
            pids += (task / "children").read_text().split()
        except OSError:
            pass
    lines = []
    for pid in pids:
        try:
            args = Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace").strip()
            state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if state == "Z":  # exited, waiting to be reaped: reap it
            try:
                os.waitpid(int(pid), os.WNOHANG)
            except ChildProcessError:
                pass
            continue
        lines.append(f"{pid} {args}")
    return lines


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
