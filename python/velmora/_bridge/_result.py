"""The result of one test: the record the runner reads, and how a failure is described in it."""

from __future__ import annotations

import os
import sys
from types import CodeType, TracebackType
from typing import Any

from velmora._bridge._assertion import MAX_LOCAL_REPR, VelmoraAssertionError, field_diffs, short_repr
from velmora._bridge._loading import is_internal_file
from velmora._bridge._text import utf8_safe

CAPTURE_HEADER = "----- captured output -----"


class RawFrame:
    __slots__ = ("file", "lineno", "name", "line", "locals")

    def __init__(self, file: str, lineno: int, name: str, line: str, locals: list[tuple[str, str]]):
        self.file = file
        self.lineno = lineno
        self.name = name
        self.line = line
        self.locals = locals

    def to_json(self) -> dict[str, Any]:
        return {"file": self.file, "lineno": self.lineno, "name": self.name, "line": self.line,
                "locals": [list(pair) for pair in self.locals]}

    def __repr__(self) -> str:
        return f"RawFrame({self.file}:{self.lineno} in {self.name})"


class TestResult:
    """What `run_test` returns. Every text is a `str` (empty when it does not apply)."""

    __test__ = False
    __slots__ = ("status", "message", "file", "lineno", "source_line", "no_message_lines", "left", "right",
                 "op", "strict", "exc_type", "frames", "field_diffs")

    def __init__(self, status: str, message: str = "", **fields: Any):
        self.status = status
        self.message = message
        self.file = ""
        self.lineno = 0
        self.source_line = ""
        self.no_message_lines: list[int] = []
        self.left = ""
        self.right = ""
        self.op = ""
        self.strict = False
        self.exc_type = ""
        self.frames: list[RawFrame] = []
        self.field_diffs: list[tuple[str, str, str]] = []
        for k, v in fields.items():
            setattr(self, k, v)

    def __repr__(self) -> str:
        return f"TestResult({self.status!r}, {self.message!r})"

    def utf8_safe(self) -> "TestResult":
        """This result with every lone surrogate of its texts escaped ("\\ud800"), so that no
        reader fails on it and serial and parallel runs show the same text."""
        if not self.message and not self.frames and self.status == "passed":
            return self  # nothing to escape
        for slot in ("message", "file", "source_line", "left", "right", "op", "exc_type"):
            text = getattr(self, slot)
            if not text.isascii():
                setattr(self, slot, utf8_safe(text))
        for frame in self.frames:
            frame.file, frame.name, frame.line = utf8_safe(frame.file), utf8_safe(frame.name), utf8_safe(frame.line)
            frame.locals = [(utf8_safe(k), utf8_safe(v)) for k, v in frame.locals]
        self.field_diffs = [tuple(utf8_safe(t) for t in diff) for diff in self.field_diffs]
        return self

    def to_wire(self, node_id: str, duration_ms: float) -> dict[str, Any]:
        """The worker's result line for this result."""
        in_failure_repr = self.status in ("skipped", "xfailed", "timeout")
        return {
            "node_id": node_id,
            "outcome": self.status,
            "duration_ms": duration_ms,
            "protocol_version": 1,
            "failure_repr": self.message if in_failure_repr else None,
            "message": self.message,
            "file": self.file,
            "lineno": self.lineno,
            "source_line": self.source_line,
            "no_message_lines": list(self.no_message_lines),
            "left": self.left,
            "right": self.right,
            "op": self.op,
            "strict": self.strict,
            "frames": [f.to_json() for f in self.frames],
            "field_diffs": [list(d) for d in self.field_diffs],
        }


def _library_prefixes() -> tuple[str, ...]:
    import sysconfig

    prefixes = set()
    for key in ("stdlib", "platstdlib", "purelib", "platlib"):
        try:
            prefixes.add(os.path.abspath(sysconfig.get_path(key)) + os.sep)
        except (KeyError, TypeError):
            pass
    return tuple(prefixes)


_LIBRARY_PREFIXES: tuple[str, ...] | None = None


def is_library_file(filename: str) -> bool:
    global _LIBRARY_PREFIXES
    if _LIBRARY_PREFIXES is None:
        _LIBRARY_PREFIXES = _library_prefixes()
    return filename.startswith(_LIBRARY_PREFIXES) or filename.startswith("<")


def _hidden(frame: Any) -> bool:
    # `__unittest` marks unittest's own modules: their assert* helpers are not where a test failed.
    return (is_internal_file(frame.f_code.co_filename) or bool(frame.f_locals.get("__tracebackhide__"))
            or "__unittest" in frame.f_globals)


def _locals_of(frame: Any) -> list[tuple[str, str]]:
    out = []
    for name, value in frame.f_locals.items():
        if name.startswith("_velmora_") or name.startswith("@") or name == "__tracebackhide__":
            continue
        out.append((name, short_repr(value, MAX_LOCAL_REPR)))
    return out


def build_frames(tb: TracebackType | None, start: CodeType | None, show_locals: bool,
                 show_internals: bool) -> list[RawFrame]:
    """Frames of a traceback from the frame running `start` (the test or fixture function) inward;
    velmora's own frames left out unless `show_internals`."""
    entries = []
    while tb is not None:
        entries.append((tb.tb_frame, tb.tb_lineno))
        tb = tb.tb_next
    if not show_internals:
        first = next((i for i, (f, _) in enumerate(entries) if f.f_code is start), None)
        if first is None:
            first = next((i for i, (f, _) in enumerate(entries) if not _hidden(f)), len(entries))
        entries = [(f, n) for f, n in entries[first:] if not _hidden(f)]
    import linecache  # (and tokenize with it) only once a test fails

    frames = []
    for frame, lineno in entries:
        filename = frame.f_code.co_filename
        line = linecache.getline(filename, lineno).strip()
        frames.append(RawFrame(filename, lineno, frame.f_code.co_name, line,
                               _locals_of(frame) if show_locals else []))
    return frames


def locate(frames: list[RawFrame]) -> RawFrame | None:
    """Where a failure happened: the innermost frame in the project's own code, else the innermost."""
    for frame in reversed(frames):
        if not is_library_file(frame.file):
            return frame
    return frames[-1] if frames else None


def exception_text(exc: BaseException, source_line: str = "") -> str:
    from velmora.outcomes import Failed

    if isinstance(exc, VelmoraAssertionError):
        return f"AssertionError: {exc.user_message or exc.describe()}"
    if isinstance(exc, Failed):
        return exc.message or "failed"
    if isinstance(exc, AssertionError):
        text = str(exc)
        if not text and source_line.startswith("assert"):
            text = source_line
        text = f"AssertionError: {text}" if text else "AssertionError"
    else:
        name = exception_name(type(exc))
        text = f"{name}: {exc}" if str(exc) else name
    cause = exc.__cause__ or (None if exc.__suppress_context__ else exc.__context__)
    if cause is not None:
        text += f"\n(caused by {exception_name(type(cause))}: {cause})"
    return text


def exception_name(exc_type: type) -> str:
    """Short names for builtins and the project's own exceptions; dotted ones for libraries."""
    if issubclass(exc_type, VelmoraAssertionError):
        return "AssertionError"
    name = exc_type.__qualname__
    module_name = exc_type.__module__
    if module_name in ("builtins", "__main__"):
        return name
    module = sys.modules.get(module_name)
    if is_library_file(getattr(module, "__file__", "") or ""):
        return f"{module_name}.{name}"
    return name


def fill_failure(result: TestResult, exc: BaseException, start: CodeType | None, show_locals: bool,
                 show_internals: bool) -> None:
    """Location, frames, message and compared values of a failed or errored test."""
    result.exc_type = type(exc).__qualname__
    result.frames = build_frames(exc.__traceback__, start, show_locals, show_internals)
    where = locate(result.frames)
    if where is not None:
        result.file, result.lineno, result.source_line = where.file, where.lineno, where.line
    result.message = exception_text(exc, result.source_line)
    if isinstance(exc, VelmoraAssertionError):
        result.left = short_repr(exc.left)
        if exc.has_right:
            result.right = short_repr(exc.right)
            result.op = exc.op
            if exc.op == "==":
                result.field_diffs = field_diffs(exc.left, exc.right)
