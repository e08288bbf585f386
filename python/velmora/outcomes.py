"""Helpers a test calls to end itself (`skip`, `xfail`, `fail`) and `raises`.

The outcome exceptions derive from BaseException so that a broad `except Exception` in the code
under test does not swallow them.
"""

from __future__ import annotations

from collections.abc import Callable
from types import TracebackType
from typing import TYPE_CHECKING, Any, Generic, NoReturn, TypeVar, overload

if TYPE_CHECKING:
    import re

E = TypeVar("E", bound=BaseException)


class OutcomeException(BaseException):
    def __init__(self, message: str = ""):
        super().__init__(message)
        self.message = message


class Skipped(OutcomeException):
    """Raised by `velmora.skip(reason)`."""


class XFailed(OutcomeException):
    """Raised by `velmora.xfail(reason)`."""


class Failed(OutcomeException):
    """Raised by `velmora.fail(message)`."""


def skip(reason: str = "", *, allow_module_level: bool = True) -> NoReturn:
    """Stop the running test and report it as skipped. Called while a test module is imported,
    it skips every test of the module (`allow_module_level` is accepted for other runners'
    suites; a module-level skip is always allowed)."""
    del allow_module_level
    raise Skipped(str(reason))


def xfail(reason: str = "") -> NoReturn:
    """Stop the running test and report it as an expected failure."""
    raise XFailed(str(reason))


def fail(message: str = "") -> NoReturn:
    """Fail the running test with `message`."""
    raise Failed(str(message))


class TracebackEntry:
    """One frame of a caught exception's traceback (`lineno` is 1-based, as in Python's tracebacks)."""

    __slots__ = ("frame", "lineno", "path", "name")

    def __init__(self, tb: TracebackType):
        self.frame = tb.tb_frame
        self.lineno = tb.tb_lineno
        self.path = tb.tb_frame.f_code.co_filename
        self.name = tb.tb_frame.f_code.co_name

    @property
    def line(self) -> str:
        import linecache

        return linecache.getline(self.path, self.lineno).strip()

    def __repr__(self) -> str:
        return f"<TracebackEntry {self.path}:{self.lineno} in {self.name}>"


class ExceptionInfo(Generic[E]):
    """What `raises` caught: the exception (`value`), its `type` and `typename`, and its
    `traceback` as a list of frames (`tb` is the raw traceback object)."""

    # Typed as filled: they are read after the `with raises(...)` block, which fills them or fails.
    value: E

    def __init__(self) -> None:
        self.value = None  # type: ignore[assignment]
        self.type: type[E] = None  # type: ignore[assignment]
        self.tb: TracebackType | None = None

    def _fill(self, exc: E, tb: TracebackType | None) -> None:
        self.value, self.type, self.tb = exc, type(exc), tb

    @classmethod
    def from_exception(cls, exc: E) -> "ExceptionInfo[E]":
        info: ExceptionInfo[E] = cls()
        info._fill(exc, exc.__traceback__)
        return info

    def _caught(self) -> E:
        if self.value is None:
            raise AssertionError("raises() has not caught anything yet: read it after the `with` block")
        return self.value

    @property
    def typename(self) -> str:
        return type(self._caught()).__name__

    @property
    def traceback(self) -> list[TracebackEntry]:
        entries = []
        tb = self.tb
        while tb is not None:
            entries.append(TracebackEntry(tb))
            tb = tb.tb_next
        return entries

    def exconly(self, tryshort: bool = False) -> str:
        """The exception as the last line of a traceback shows it: "ValueError: bad value"."""
        import traceback

        exc = self._caught()
        text = "".join(traceback.format_exception_only(type(exc), exc)).rstrip("\n")
        if tryshort and text.startswith("AssertionError: "):
            text = text[len("AssertionError: "):]
        return text

    def errisinstance(self, exc: type[BaseException] | tuple[type[BaseException], ...]) -> bool:
        return isinstance(self._caught(), exc)

    def match(self, pattern: str | re.Pattern[str]) -> bool:
        """Assert that the exception's text matches `pattern` (re.search)."""
        __tracebackhide__ = True
        text = str(self._caught())
        if not _search(pattern, text):
            raise AssertionError(f"pattern {_pattern_text(pattern)!r} not found in {text!r}")
        return True

    def group_contains(self, expected: type[BaseException] | tuple[type[BaseException], ...], *,
                       match: str | re.Pattern[str] | None = None, depth: int | None = None) -> bool:
        """Whether the caught exception group holds an exception of type `expected` (its text
        matching `match`), at any depth, or exactly `depth` levels down (1: a direct member)."""
        group = self._caught()
        if not isinstance(group, BaseExceptionGroup):
            raise AssertionError(f"group_contains() needs an exception group, caught {type(group).__name__}")
        if depth is not None and depth < 1:
            raise ValueError(f"group_contains(depth=...) must be at least 1, got {depth}")
        return _group_holds(group, expected, match, depth, 1)

    def __repr__(self) -> str:
        if self.value is None:
            return "<ExceptionInfo (nothing caught yet)>"
        return f"<ExceptionInfo {self.exconly()!r} tblen={len(self.traceback)}>"


def _group_holds(group: BaseExceptionGroup, expected: Any, match: Any, depth: int | None, level: int) -> bool:
    for member in group.exceptions:
        if isinstance(member, BaseExceptionGroup) and (depth is None or level < depth):
            if _group_holds(member, expected, match, depth, level + 1):
                return True
        if (depth is None or level == depth) and isinstance(member, expected) and (
                match is None or _search(match, str(member))):
            return True
    return False


def _search(pattern: str | re.Pattern[str], text: str) -> bool:
    import re  # here rather than at the top: most runs never match a message

    return re.search(pattern, text) is not None


def _pattern_text(pattern: str | re.Pattern[str]) -> str:
    import re

    return pattern.pattern if isinstance(pattern, re.Pattern) else pattern


class RaisesContext(Generic[E]):
    def __init__(self, expected: type[E] | tuple[type[E], ...], match: str | re.Pattern[str] | None):
        self.expected = expected
        self.match = match
        self.info: ExceptionInfo[E] = ExceptionInfo()

    def __enter__(self) -> ExceptionInfo[E]:
        return self.info

    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> bool:
        __tracebackhide__ = True
        if exc_type is None:
            raise Failed(f"DID NOT RAISE {_names(self.expected)}")
        if not issubclass(exc_type, self.expected):
            return False  # a different exception: let it propagate unchanged
        self.info._fill(exc, tb)
        if self.match is not None and not _search(self.match, str(exc)):
            raise AssertionError(
                f"raised {exc_type.__name__}, but its message {str(exc)!r} does not match "
                f"{_pattern_text(self.match)!r}") from None
        return True


def _names(expected: Any) -> str:
    if isinstance(expected, tuple):
        return " or ".join(e.__name__ for e in expected)
    return expected.__name__


@overload
def raises(expected: type[E] | tuple[type[E], ...], *,
           match: str | re.Pattern[str] | None = None) -> RaisesContext[E]: ...
@overload
def raises(expected: type[E] | tuple[type[E], ...], func: Callable[..., Any], *args: Any,
           **kwargs: Any) -> ExceptionInfo[E]: ...
def raises(expected: Any, *args: Any, match: str | re.Pattern[str] | None = None, **kwargs: Any) -> Any:
    """Context manager asserting that its block raises `expected` (message matching `match`).

    `raises(expected, func, *args, **kwargs)` calls `func` instead and returns what it caught.
    """
    types = expected if isinstance(expected, tuple) else (expected,)
    if not types or not all(isinstance(t, type) and issubclass(t, BaseException) for t in types):
        raise TypeError(f"raises() needs an exception type or a tuple of them, got {expected!r}")
    context = RaisesContext(expected, match)
    if not args:
        if kwargs:
            raise TypeError(f"raises() got unexpected keyword arguments: {', '.join(kwargs)}")
        return context
    func, *rest = args
    if not callable(func):
        raise TypeError(f"raises(expected, func, ...) needs a callable, got {func!r}")
    __tracebackhide__ = True
    with context as info:
        func(*rest, **kwargs)
    return info


def importorskip(modname: str, minversion: str | None = None, reason: str | None = None) -> Any:
    """Import and return the module `modname`, or skip the test (or, at module level, the whole
    module) when it cannot be imported or its `__version__` is older than `minversion`."""
    __tracebackhide__ = True
    import importlib
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # an import's own warnings are not the test's
        try:
            module = importlib.import_module(modname)
        except ImportError as exc:
            raise Skipped(reason or f"could not import {modname!r}: {exc}") from None
    if minversion is None:
        return module
    version = getattr(module, "__version__", None)
    if version is None:
        raise Skipped(reason or f"module {modname!r} has no __version__ to compare with {minversion!r}")
    if _version_key(str(version)) < _version_key(str(minversion)):
        raise Skipped(reason or f"module {modname!r} has __version__ {version!r}, required is {minversion!r}")
    return module


def _version_key(text: str) -> Any:
    """A comparable form of a version text: packaging's when it is installed, else its numbers."""
    try:
        from packaging.version import InvalidVersion, Version
    except ImportError:
        import re

        return tuple(int(part) for part in re.findall(r"\d+", text.split("+")[0]))
    try:
        return Version(text)
    except InvalidVersion:
        return Version("0")
