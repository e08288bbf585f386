"""Fixtures every test can request without defining them."""

from __future__ import annotations

import os
from collections.abc import Iterator
from typing import TYPE_CHECKING, Any

from velmora._bridge import _context
from velmora.fixtures import make_fixture_def

if TYPE_CHECKING:  # imported by the fixtures that use them: most runs need none of them
    from pathlib import Path


def _base_dir(session) -> str:
    import tempfile

    if session is None:
        return tempfile.gettempdir()
    if session.tmp_base is None or not os.path.isdir(session.tmp_base):
        session.tmp_base = tempfile.mkdtemp(prefix=f"velmora-{os.getpid()}-")
    return session.tmp_base


def _dir_name(node_id: str) -> str:
    name = node_id.rsplit("::", 1)[-1]
    import re  # here: only a test that asks for a directory needs it

    return re.sub(r"[^A-Za-z0-9_.-]+", "_", name)[:60].strip("_") or "test"


def tmp_dir() -> Iterator[Path]:
    """A fresh empty directory for the test, removed afterwards unless --keep-tmp keeps it."""
    import shutil
    import tempfile
    from pathlib import Path

    running = _context.current
    session = running.session if running else None
    path = Path(tempfile.mkdtemp(prefix=_dir_name(running.node_id if running else "test") + "-",
                                 dir=_base_dir(session)))
    yield path
    keep = running is not None and (running.keep_tmp == "always"
                                    or (running.keep_tmp == "failed" and running.failed))
    if keep:
        remember_kept(running.node_id, str(path))
        return
    shutil.rmtree(path, ignore_errors=True)


# Directories kept by --keep-tmp, listed once when the process ends (after the run's report). A
# worker hands its own to the runner with each result instead (`take_kept`), so the runner lists
# them all, last, as in a serial run.
KEPT: list[tuple[str, str]] = []


def take_kept() -> list[str]:
    """The directories kept since the last call, no longer listed by this process."""
    paths = [path for _, path in KEPT]
    KEPT.clear()
    return paths


def remember_kept(node_id: str, path: str) -> None:
    if not KEPT:
        import atexit

        atexit.register(report_kept)
    KEPT.append((node_id, path))


def report_kept() -> None:
    if not KEPT:
        return
    import sys

    lines = ["kept temporary directories:", *(f"  {node_id}: {path}" for node_id, path in KEPT)]
    KEPT.clear()
    try:
        sys.stderr.write("\n".join(lines) + "\n")
        sys.stderr.flush()
    except (OSError, ValueError, AttributeError):
        pass


def tmp_path(tmp_dir: Path) -> Path:
    """The test's temporary directory (the same directory as `tmp_dir`)."""
    return tmp_dir


def monkeypatch() -> Iterator[Any]:
    """Temporary changes to attributes, mappings, the environment, sys.path and the working
    directory (`monkeypatch.setattr(...)`, `.setenv(...)`, ...), all undone after the test."""
    from velmora.monkeypatch import MonkeyPatch

    patch = MonkeyPatch()
    yield patch
    patch.undo()


def capsys() -> Iterator[Any]:
    """What the test writes to sys.stdout and sys.stderr: `capsys.readouterr()`."""
    from velmora.capture import capsys as capture

    yield from capture()


def capfd() -> Iterator[Any]:
    """What the test (and the processes it starts) write to file descriptors 1 and 2:
    `capfd.readouterr()`."""
    from velmora.capture import capfd as capture

    yield from capture()


def caplog() -> Iterator[Any]:
    """The log records the test emits: `caplog.records`, `.messages`, `.text`, `.set_level(...)`."""
    from velmora.logcapture import caplog as capture

    yield from capture()


def recwarn() -> Iterator[Any]:
    """Every warning the test raises: `recwarn.list`, `recwarn.pop(Category)`."""
    from velmora.recwarn import recwarn as record

    yield from record()


def request() -> Any:
    """The test being run, as a fixture sees it: `request.param` (in a fixture with params),
    `request.node`, `request.addfinalizer(fn)`, `request.getfixturevalue(name)`."""
    raise RuntimeError("the session provides `request` itself")  # never called: see Session._get


TEMPLATES = [make_fixture_def(f) for f in (tmp_dir, tmp_path, monkeypatch, capsys, capfd, caplog, recwarn)]
TEMPLATES.append(make_fixture_def(request).replace(kind="request"))
