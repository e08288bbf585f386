"""`approx`: numbers equal within a tolerance, alone or inside sequences and mappings.

`0.1 + 0.2 == approx(0.3)`. A number x is close to the expected e when |x - e| <= tolerance, where
the tolerance is the larger of `rel * |e|` and `abs`, by default `rel=1e-6` and `abs=1e-12`.
Giving `abs` alone turns the relative tolerance off. Infinities equal only themselves; NaN equals
NaN only with `nan_ok=True`. Anything that is not a number (a string, None, a bool) must be equal
exactly. Sequences compare element by element (same length), mappings key by key (same keys),
nested as deep as they go.
"""

from __future__ import annotations

import math
from collections.abc import Mapping, Sequence
from decimal import Decimal
from fractions import Fraction
from numbers import Complex
from typing import Any

DEFAULT_REL = 1e-6
DEFAULT_ABS = 1e-12

_MISSING = object()


def _check_tolerance(name: str, value: Any) -> None:
    if value is None:
        return
    if isinstance(value, bool) or not isinstance(value, (int, float, Decimal, Fraction)):
        raise TypeError(f"approx({name}=...) must be a number, got {value!r}")
    if value < 0 or (isinstance(value, float) and math.isnan(value)):
        raise ValueError(f"approx({name}=...) must be a non-negative number, got {value!r}")


def _is_number(value: Any) -> bool:
    return isinstance(value, (Complex, Decimal)) and not isinstance(value, bool)


def _as_list(value: Any) -> Any:
    """Arrays (anything with `tolist` and `shape`, numpy's included) compare as nested lists."""
    if hasattr(value, "tolist") and hasattr(value, "shape") and not isinstance(value, (str, bytes)):
        try:
            return value.tolist()
        except Exception:
            return value
    return value


class ApproxBase:
    __slots__ = ("expected", "rel", "abs", "nan_ok", "top")

    def __init__(self, expected: Any, rel: Any, abs: Any, nan_ok: bool):
        self.expected = expected
        self.rel = rel
        self.abs = abs
        self.nan_ok = nan_ok
        self.top = False

    def __eq__(self, actual: Any) -> bool:
        return not self.mismatches(actual)

    def __ne__(self, actual: Any) -> bool:
        return not self.__eq__(actual)

    __hash__ = None  # type: ignore[assignment]

    def __bool__(self) -> bool:
        raise TypeError("approx() is for comparisons (`x == approx(y)`), not for truth tests")

    def __repr__(self) -> str:
        return f"approx({self.inner_repr()})" if self.top else self.inner_repr()

    def _child(self, expected: Any) -> "ApproxBase":
        return _build(expected, self.rel, self.abs, self.nan_ok)

    def mismatches(self, actual: Any) -> list[tuple[str, str, str]]:
        """(where, actual text, expected text) for each place where `actual` is not close."""
        raise NotImplementedError

    def inner_repr(self) -> str:
        raise NotImplementedError


class ApproxScalar(ApproxBase):
    __slots__ = ()

    def tolerance(self) -> Any:
        expected = self.expected
        decimal = isinstance(expected, Decimal)
        absolute = (Decimal(str(DEFAULT_ABS)) if decimal else DEFAULT_ABS) if self.abs is None else self.abs
        if self.rel is None and self.abs is not None:
            return absolute
        rel = (Decimal(str(DEFAULT_REL)) if decimal else DEFAULT_REL) if self.rel is None else self.rel
        try:
            relative = rel * abs(expected)
        except TypeError:  # a float tolerance for a Decimal, say
            relative = float(rel) * float(abs(expected))
        try:
            return max(relative, absolute)
        except TypeError:
            return max(float(relative), float(absolute))

    def _close(self, actual: Any) -> bool:
        expected = self.expected
        if isinstance(actual, bool) or isinstance(expected, bool):
            return type(actual) is type(expected) and actual == expected
        if not _is_number(expected):
            try:
                return bool(actual == expected)
            except Exception:
                return False
        if not _is_number(actual):
            return False
        if actual == expected:
            return True
        if _isnan(expected) or _isnan(actual):
            return self.nan_ok and _isnan(expected) and _isnan(actual)
        if _isinf(expected) or _isinf(actual):
            return False
        try:
            return abs(actual - expected) <= self.tolerance()
        except TypeError:  # Decimal against float
            return abs(complex(actual) - complex(expected)) <= float(self.tolerance())

    def mismatches(self, actual: Any) -> list[tuple[str, str, str]]:
        return [] if self._close(actual) else [("", repr(actual), self.inner_repr())]

    def inner_repr(self) -> str:
        expected = self.expected
        if not _is_number(expected) or isinstance(expected, complex) or _isinf(expected) or _isnan(expected):
            return repr(expected)
        try:
            tolerance = f"{float(self.tolerance()):.1e}"
        except (TypeError, ValueError, OverflowError):
            tolerance = "???"
        return f"{expected!r} ± {tolerance}"


class ApproxSequence(ApproxBase):
    __slots__ = ()

    def mismatches(self, actual: Any) -> list[tuple[str, str, str]]:
        actual = _as_list(actual)
        if isinstance(actual, (str, bytes)) or not isinstance(actual, Sequence):
            return [("", repr(actual), self.inner_repr())]
        if len(actual) != len(self.expected):
            return [("len()", str(len(actual)), str(len(self.expected)))]
        out = []
        for index, (a, e) in enumerate(zip(actual, self.expected)):
            for where, got, want in self._child(e).mismatches(a):
                out.append((f"[{index}]{where}", got, want))
        return out

    def inner_repr(self) -> str:
        items = [self._child(e).inner_repr() for e in self.expected]
        if isinstance(self.expected, list):
            return f"[{', '.join(items)}]"
        return f"({', '.join(items)}{',' if len(items) == 1 else ''})"


class ApproxMapping(ApproxBase):
    __slots__ = ()

    def mismatches(self, actual: Any) -> list[tuple[str, str, str]]:
        if not isinstance(actual, Mapping):
            return [("", repr(actual), self.inner_repr())]
        if set(actual) != set(self.expected):
            return [("keys", repr(sorted(actual, key=repr)), repr(sorted(self.expected, key=repr)))]
        out = []
        for key, e in self.expected.items():
            for where, got, want in self._child(e).mismatches(actual[key]):
                out.append((f"[{key!r}]{where}", got, want))
        return out

    def inner_repr(self) -> str:
        return "{" + ", ".join(f"{k!r}: {self._child(v).inner_repr()}" for k, v in self.expected.items()) + "}"


def _isnan(value: Any) -> bool:
    try:
        if isinstance(value, complex):
            return math.isnan(value.real) or math.isnan(value.imag)
        return math.isnan(value)
    except (TypeError, ValueError, OverflowError):
        return False


def _isinf(value: Any) -> bool:
    try:
        if isinstance(value, complex):
            return math.isinf(value.real) or math.isinf(value.imag)
        return math.isinf(value)
    except (TypeError, ValueError, OverflowError):
        return False


def _build(expected: Any, rel: Any, abs: Any, nan_ok: bool) -> ApproxBase:
    expected = _as_list(expected)
    if isinstance(expected, Mapping):
        return ApproxMapping(expected, rel, abs, nan_ok)
    if isinstance(expected, Sequence) and not isinstance(expected, (str, bytes)):
        return ApproxSequence(expected, rel, abs, nan_ok)
    if isinstance(expected, (set, frozenset)):
        raise TypeError("approx() cannot compare sets: their elements have no order to pair them by")
    return ApproxScalar(expected, rel, abs, nan_ok)


def approx(expected: Any, rel: Any = None, abs: Any = None, nan_ok: bool = False) -> ApproxBase:
    """`actual == approx(expected)` is true when the numbers in `actual` are within the tolerance
    of those in `expected` (see the module's description)."""
    _check_tolerance("rel", rel)
    _check_tolerance("abs", abs)
    built = _build(expected, rel, abs, nan_ok)
    built.top = True
    return built
