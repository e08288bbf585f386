"""The exception raised by rewritten assertions, and the value texts a failure report carries."""

from __future__ import annotations

from typing import Any

# Longest value text kept in a report; longer texts keep their head and tail around "...".
MAX_REPR = 600
MAX_LOCAL_REPR = 200


class _NoRhs:
    """Right-hand value of an assertion that is not a comparison (`assert x`)."""

    __slots__ = ()

    def __repr__(self) -> str:
        return "<no right-hand side>"


NO_RHS = _NoRhs()


def short_repr(value: Any, limit: int = MAX_REPR) -> str:
    try:
        text = repr(value)
    except Exception as exc:  # a broken __repr__ must not hide the real failure
        text = f"<{type(value).__name__} object; repr() raised {type(exc).__name__}: {exc}>"
    if len(text) > limit:
        head = (limit * 2) // 3
        tail = limit - head - 3
        text = f"{text[:head]}...{text[-tail:]}"
    return text


class VelmoraAssertionError(AssertionError):
    """A failed `assert`, carrying the compared values.

    Rewritten code calls `_VelmoraAssertionError(left, right, op, message)` and raises what it
    returns; calling the class builds the instance.
    """

    def __init__(self, left: Any, right: Any, op: str, message: Any = ""):
        self.left = left
        self.right = right
        self.op = op
        self.user_message = "" if message is None else str(message)
        super().__init__(self.user_message or self.describe())

    @property
    def has_right(self) -> bool:
        return self.right is not NO_RHS

    def describe(self) -> str:
        if not self.has_right:
            return f"assert {short_repr(self.left)}"
        return f"assert {short_repr(self.left)} {self.op} {short_repr(self.right)}"


def type_name(exc_type: type) -> str:
    """The name a failure shows for an exception type: a rewritten `assert` fails as the
    `AssertionError` the user wrote, never as the runner's own subclass."""
    return "AssertionError" if issubclass(exc_type, VelmoraAssertionError) else exc_type.__name__


def field_diffs(left: Any, right: Any) -> list[tuple[str, str, str]]:
    """One (field, left text, right text) per differing field of two dataclasses of one type, or
    per element that is not close enough when one side is a `velmora.approx(...)` of a sequence or
    mapping."""
    import dataclasses
    import sys

    approx = sys.modules.get("velmora.approx")
    if approx is not None:
        for actual, expected in ((left, right), (right, left)):
            if isinstance(expected, (approx.ApproxSequence, approx.ApproxMapping)):
                return [d for d in expected.mismatches(actual) if d[0]]

    from velmora._bridge._freeze import base_type

    if base_type(left) is not base_type(right) or not dataclasses.is_dataclass(left) \
            or isinstance(left, type):
        return []
    diffs = []
    for f in dataclasses.fields(left):
        lv, rv = getattr(left, f.name, None), getattr(right, f.name, None)
        try:
            same = bool(lv == rv)
        except Exception:
            same = False
        if not same:
            diffs.append((f.name, short_repr(lv), short_repr(rv)))
    return diffs
