"""Reading what a test writes: the `capsys` (sys.stdout/sys.stderr) and `capfd` (file descriptors
1 and 2) fixtures.

Both capture from set-up to teardown; `readouterr()` returns what was written since the last call
and starts afresh; `disabled()` lets writes through to the real terminal for a `with` block. What a
test wrote but never read is handed on at teardown to the runner's own capture, so it still shows
under a failure.
"""

from __future__ import annotations

import contextlib
import io
import os
import sys
import tempfile
from collections.abc import Iterator
from typing import Any, NamedTuple


# Generic as other runners' are, so `CaptureFixture[str]` and `CaptureResult[str]` annotations of
# suites moved to velmora import and type-check; the capture itself is always text.
class CaptureResult[T: (str, bytes)](NamedTuple):
    out: T
    err: T


class _Stream(io.StringIO):
    encoding = "utf-8"

    def isatty(self) -> bool:
        return False


class CaptureFixture[T: (str, bytes)]:
    """`capsys`: replaces sys.stdout and sys.stderr while it is active."""

    def __init__(self) -> None:
        self._out = _Stream()
        self._err = _Stream()
        self._saved: tuple[Any, Any] | None = None

    def _start(self) -> None:
        self._saved = (sys.stdout, sys.stderr)
        sys.stdout, sys.stderr = self._out, self._err

    def _take(self) -> CaptureResult[str]:
        out, err = self._out.getvalue(), self._err.getvalue()
        for stream in (self._out, self._err):
            stream.seek(0)
            stream.truncate()
        return CaptureResult(out, err)

    def readouterr(self) -> CaptureResult[str]:
        """What was written since the start or the last call."""
        return self._take()

    @contextlib.contextmanager
    def disabled(self) -> Iterator[None]:
        """Writes inside the block go to the terminal, not to the capture."""
        inside = (sys.stdout, sys.stderr)
        sys.stdout, sys.stderr = sys.__stdout__, sys.__stderr__
        try:
            yield
        finally:
            sys.stdout, sys.stderr = inside

    def _stop(self) -> None:
        if self._saved is None:
            return
        left = self._take()
        sys.stdout, sys.stderr = self._saved
        self._saved = None
        _hand_on(left)


class FDCaptureFixture:
    """`capfd`: points file descriptors 1 and 2 at temporary files while it is active, and
    sys.stdout/sys.stderr at those descriptors, so output of subprocesses and C code is read too."""

    def __init__(self) -> None:
        self._files: list[Any] = []
        self._saved_fds: list[int] = []
        self._saved_streams: tuple[Any, Any] | None = None
        self._streams: list[Any] = []

    def _start(self) -> None:
        for fd in (1, 2):
            self._saved_fds.append(os.dup(fd))
            target = tempfile.TemporaryFile(buffering=0)
            os.dup2(target.fileno(), fd)
            self._files.append(target)
        self._saved_streams = (sys.stdout, sys.stderr)
        self._streams = [io.TextIOWrapper(os.fdopen(os.dup(fd), "wb", buffering=0), encoding="utf-8",
                                          errors="replace", write_through=True) for fd in (1, 2)]
        sys.stdout, sys.stderr = self._streams

    def _take(self) -> CaptureResult[str]:
        for stream in self._streams:
            stream.flush()
        texts = []
        for target in self._files:
            target.seek(0)
            texts.append(target.read().decode("utf-8", errors="replace"))
            target.seek(0)
            target.truncate()
        return CaptureResult(*texts)

    def readouterr(self) -> CaptureResult[str]:
        """What was written since the start or the last call."""
        return self._take()

    @contextlib.contextmanager
    def disabled(self) -> Iterator[None]:
        """Writes inside the block (to sys.stdout/sys.stderr and to the descriptors) go to the
        terminal, not to the capture."""
        for stream in self._streams:
            stream.flush()
        captured = [os.dup(fd) for fd in (1, 2)]
        inside = (sys.stdout, sys.stderr)
        for fd, saved in zip((1, 2), self._saved_fds):
            os.dup2(saved, fd)
        sys.stdout, sys.stderr = sys.__stdout__, sys.__stderr__
        try:
            yield
        finally:
            for stream in (sys.__stdout__, sys.__stderr__):
                try:
                    stream.flush()
                except (OSError, ValueError, AttributeError):
                    pass
            sys.stdout, sys.stderr = inside
            for fd, dup in zip((1, 2), captured):
                os.dup2(dup, fd)
                os.close(dup)

    def _stop(self) -> None:
        if self._saved_streams is None:
            return
        left = self._take()
        sys.stdout, sys.stderr = self._saved_streams
        self._saved_streams = None
        for fd, saved in zip((1, 2), self._saved_fds):
            os.dup2(saved, fd)
            os.close(saved)
        for stream in self._streams:
            stream.close()
        for target in self._files:
            target.close()
        self._saved_fds, self._streams, self._files = [], [], []
        _hand_on(left)


def _hand_on(left: CaptureResult[str]) -> None:
    """Unread output goes to the streams the capture replaced (the runner's capture, usually)."""
    for text, stream in ((left.out, sys.stdout), (left.err, sys.stderr)):
        if text:
            try:
                stream.write(text)
            except (OSError, ValueError):
                pass


def capsys() -> Iterator[CaptureFixture[str]]:
    """Captures writes to sys.stdout and sys.stderr; read them with `capsys.readouterr()`."""
    capture = CaptureFixture[str]()
    capture._start()
    try:
        yield capture
    finally:
        capture._stop()


def capfd() -> Iterator[FDCaptureFixture]:
    """Captures writes to file descriptors 1 and 2; read them with `capfd.readouterr()`."""
    capture = FDCaptureFixture()
    capture._start()
    try:
        yield capture
    finally:
        capture._stop()
