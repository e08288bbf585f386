"""Text that UTF-8 can always carry.

A `str` may hold lone surrogates (from `"\\ud800"` in a test, or from bytes decoded with
`surrogateescape`); encoding it as UTF-8 then fails. Text that leaves Python (a result line, a
case id the runner keeps, a report) goes through `utf8_safe` first: each lone surrogate becomes
its escape, the six characters `\\ud800`.
"""

from __future__ import annotations

from typing import Any


def utf8_safe(text: str) -> str:
    if text.isascii():
        return text
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return text.encode("utf-8", "backslashreplace").decode("utf-8")
    return text


def utf8_safe_tree(value: Any) -> Any:
    """`utf8_safe` applied to every str inside dicts, lists and tuples (keys included)."""
    if isinstance(value, str):
        return utf8_safe(value)
    if isinstance(value, dict):
        return {utf8_safe_tree(k): utf8_safe_tree(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [utf8_safe_tree(v) for v in value]
    return value
