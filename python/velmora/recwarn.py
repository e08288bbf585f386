"""Warnings a test expects: the `recwarn` fixture, `warns(...)` and `deprecated_call(...)`."""

from __future__ import annotations

import re
import warnings
from collections.abc import Callable, Iterator
from types import TracebackType
from typing import Any

from velmora.outcomes import Failed


class WarningsRecorder(warnings.catch_warnings):
    """Records every warning raised while it is active (whatever the warning filters say)."""

    def __init__(self) -> None:
        super().__init__(record=True)
        self._list: list[warnings.WarningMessage] = []
        self._active = False

    @property
    def list(self) -> list[warnings.WarningMessage]:
        return self._list

    def __getitem__(self, index: int) -> warnings.WarningMessage:
        return self._list[index]

    def __iter__(self) -> Iterator[warnings.WarningMessage]:
        return iter(self._list)

    def __len__(self) -> int:
        return len(self._list)

    def pop(self, cls: type[Warning] = Warning) -> warnings.WarningMessage:
        """Remove and return the first warning of category `cls` (an exact match preferred)."""
        found = [i for i, w in enumerate(self._list) if issubclass(w.category, cls)]
        if not found:
            raise AssertionError(f"{cls.__name__} not found in the recorded warnings")
        exact = [i for i in found if self._list[i].category is cls]
        return self._list.pop((exact or found)[0])

    def clear(self) -> None:
        self._list[:] = []

    def __enter__(self) -> "WarningsRecorder":  # type: ignore[override]
        if self._active:
            raise RuntimeError(f"cannot enter {self!r} twice")
        self._active = True
        recorded = super().__enter__()
        self._list = recorded if recorded is not None else []
        warnings.simplefilter("always")
        return self

    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> None:  # type: ignore[override]
        super().__exit__(exc_type, exc, tb)
        self._active = False


def _names(expected: Any) -> str:
    if isinstance(expected, tuple):
        return ", ".join(e.__name__ for e in expected)
    return expected.__name__


class WarningsChecker(WarningsRecorder):
    """`warns(...)`: fails the test unless a warning of the expected category (with a message
    matching `match`) was raised inside the block. Other warnings are raised again on exit, so they
    are reported as usual."""

    def __init__(self, expected: type[Warning] | tuple[type[Warning], ...] = Warning,
                 match: str | re.Pattern[str] | None = None):
        super().__init__()
        types = expected if isinstance(expected, tuple) else (expected,)
        if not types or not all(isinstance(t, type) and issubclass(t, Warning) for t in types):
            raise TypeError(f"warns() needs a warning category or a tuple of them, got {expected!r}")
        self.expected = types
        self.match_expr = match

    def matches(self, w: warnings.WarningMessage) -> bool:
        return issubclass(w.category, self.expected) and (
            self.match_expr is None or re.search(self.match_expr, str(w.message)) is not None)

    def __exit__(self, exc_type: Any, exc: Any, tb: TracebackType | None) -> None:  # type: ignore[override]
        __tracebackhide__ = True
        super().__exit__(exc_type, exc, tb)
        if exc_type is not None:
            return  # the block raised: that is what the test reports
        if not any(self.matches(w) for w in self):
            emitted = [f"{w.category.__name__}({str(w.message)!r})" for w in self]
            pattern = "" if self.match_expr is None else f" matching {_pattern(self.match_expr)!r}"
            raise Failed(f"DID NOT WARN: no {_names(self.expected)} warning{pattern} was raised; "
                         f"warnings raised: [{', '.join(emitted)}]")
        for w in self:
            if not self.matches(w):
                warnings.warn_explicit(w.message, w.category, w.filename, w.lineno, source=w.source)


def _pattern(pattern: str | re.Pattern[str]) -> str:
    return pattern.pattern if isinstance(pattern, re.Pattern) else pattern


def warns(expected: Any = Warning, *args: Any, match: str | re.Pattern[str] | None = None,
          **kwargs: Any) -> Any:
    """Assert that a block raises a warning of category `expected` (message matching `match`).

    `with warns(UserWarning, match="deprecated"): ...` gives the recorded warnings;
    `warns(UserWarning, func, *args, **kwargs)` calls `func` and returns its result.
    """
    checker = WarningsChecker(expected, match)
    if not args:
        if kwargs:
            raise TypeError(f"warns() got unexpected keyword arguments: {', '.join(kwargs)}")
        return checker
    func, *rest = args
    if not callable(func):
        raise TypeError(f"warns(expected, func, ...) needs a callable, got {func!r}")
    __tracebackhide__ = True
    with checker:
        return func(*rest, **kwargs)


_DEPRECATIONS = (DeprecationWarning, PendingDeprecationWarning, FutureWarning)


def deprecated_call(func: Callable[..., Any] | None = None, *args: Any,
                    match: str | re.Pattern[str] | None = None, **kwargs: Any) -> Any:
    """Assert that a block (or `func(*args, **kwargs)`) raises a DeprecationWarning,
    PendingDeprecationWarning or FutureWarning."""
    __tracebackhide__ = True
    if func is None:
        return warns(_DEPRECATIONS, match=match)
    return warns(_DEPRECATIONS, func, *args, match=match, **kwargs)


def recwarn() -> Iterator[WarningsRecorder]:
    """Every warning the test raises, in `recwarn.list`; `recwarn.pop(Category)` takes one out."""
    with WarningsRecorder() as recorder:
        yield recorder
