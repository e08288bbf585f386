"""Helpers a test calls to end itself (`skip`, `xfail`, `fail`) and `raises`.

The outcome exceptions derive from BaseException so that a broad `except Exception` in the code
under test does not swallow them.
"""

from __future__ import annotations

import re
from types import TracebackType
from typing import Any, Callable, Generic, TypeVar, overload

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


def skip(reason: str = "") -> "NoReturn":  # type: ignore[name-defined]
    """Stop the running test and report it as skipped."""
    raise Skipped(str(reason))


def xfail(reason: str = "") -> "NoReturn":  # type: ignore[name-defined]
    """Stop the running test and report it as an expected failure."""
    raise XFailed(str(reason))


def fail(message: str = "") -> "NoReturn":  # type: ignore[name-defined]
    """Fail the running test with `message`."""
    raise Failed(str(message))


class ExceptionInfo(Generic[E]):
    """What `raises` caught: `.value` (the exception), `.type` and `.traceback`."""

    def __init__(self) -> None:
        self.value: E | None = None
        self.type: type[E] | None = None
        self.traceback: TracebackType | None = None

    def match(self, pattern: str | re.Pattern[str]) -> bool:
        if self.value is None:
            raise AssertionError("raises() has not caught anything yet")
        if not re.search(pattern, str(self.value)):
            raise AssertionError(f"pattern {_pattern_text(pattern)!r} not found in {str(self.value)!r}")
        return True

    def __repr__(self) -> str:
        return f"<ExceptionInfo {self.value!r}>"


def _pattern_text(pattern: str | re.Pattern[str]) -> str:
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
        self.info.value, self.info.type, self.info.traceback = exc, exc_type, tb
        if self.match is not None and not re.search(self.match, str(exc)):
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
