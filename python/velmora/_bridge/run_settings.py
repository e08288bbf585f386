"""Settings of the run that apply around every test, the same in the runner and in each worker:
output capture (-s turns it off), warning filters, strict xfail, doctest option flags, and the
`pythonpath` entries put in front of `sys.path`.

The runner calls `configure` once before opening the fixture session; a worker calls it with the
same settings before opening its own.
"""

from __future__ import annotations

import sys
import warnings
from typing import Any

CAPTURE = True
XFAIL_STRICT = False
DOCTEST_FLAGS: int | None = None  # None: the default (ELLIPSIS)
# (action, message, category, module, lineno), in the order given: the last one wins.
FILTERS: list[tuple[str, str, type[Warning], str, int]] = []

_ACTIONS = ("default", "error", "ignore", "always", "all", "module", "once")


def configure(settings: dict[str, Any]) -> list[str]:
    """Apply `settings`; one text per setting that could not be applied (it is left out)."""
    global CAPTURE, XFAIL_STRICT, DOCTEST_FLAGS, FILTERS
    problems: list[str] = []
    for path in reversed(settings.get("pythonpath") or []):
        if path not in sys.path:
            sys.path.insert(0, str(path))
    CAPTURE = bool(settings.get("capture", True))
    XFAIL_STRICT = bool(settings.get("xfail_strict", False))
    DOCTEST_FLAGS = None
    flags = settings.get("doctest_optionflags")
    if flags is not None:
        DOCTEST_FLAGS = _doctest_flags(flags, problems)
    filters = []
    for index, spec in enumerate(settings.get("filterwarnings") or []):
        try:
            filters.append(parse_filter(str(spec)))
        except ValueError as exc:
            problems.append(f"[tool.velmora] filterwarnings[{index}] {spec!r}: {exc}; this filter is left out")
    FILTERS = filters
    return problems


def parse_filter(spec: str) -> tuple[str, str, type[Warning], str, int]:
    """A filter written as Python's -W option is: action:message:category:module:lineno, every
    part after the action optional. The message and module are regular expressions."""
    parts = [p.strip() for p in spec.split(":")]
    if len(parts) > 5:
        raise ValueError("too many fields (expected action:message:category:module:lineno)")
    action, message, category_name, module, lineno_text = (parts + [""] * 5)[:5]
    if action not in _ACTIONS:
        raise ValueError(f"unknown action {action!r} (expected one of {', '.join(_ACTIONS)})")
    category: type[Warning] = Warning
    if category_name:
        category = _warning_category(category_name)
    lineno = 0
    if lineno_text:
        try:
            lineno = int(lineno_text)
        except ValueError:
            raise ValueError(f"line number {lineno_text!r} is not a number") from None
        if lineno < 0:
            raise ValueError(f"line number {lineno} is negative")
    import re

    for name, pattern in (("message", message), ("module", module)):
        try:
            re.compile(pattern)
        except re.error as exc:
            raise ValueError(f"the {name} {pattern!r} is not a regular expression: {exc}") from None
    return action, message, category, module, lineno


def _warning_category(name: str) -> type[Warning]:
    import builtins
    import importlib

    if "." in name:
        module_name, _, attr = name.rpartition(".")
        try:
            found = getattr(importlib.import_module(module_name), attr)
        except (ImportError, AttributeError) as exc:
            raise ValueError(f"unknown warning category {name!r} ({type(exc).__name__}: {exc})") from None
    else:
        found = getattr(builtins, name, None)
        if found is None:
            raise ValueError(f"unknown warning category {name!r} (a built-in category, or a dotted name "
                             "such as 'mypackage.MyWarning')")
    if not (isinstance(found, type) and issubclass(found, Warning)):
        raise ValueError(f"{name!r} is not a Warning class")
    return found


def apply_filters() -> None:
    """Put the configured filters in front (inside the test's own `catch_warnings`)."""
    for action, message, category, module, lineno in FILTERS:
        warnings.filterwarnings(action, message, category, module, lineno)


def _doctest_flags(names: Any, problems: list[str]) -> int:
    import doctest

    flags = 0
    for name in names:
        value = doctest.OPTIONFLAGS_BY_NAME.get(str(name))
        if value is None:
            known = ", ".join(sorted(doctest.OPTIONFLAGS_BY_NAME))
            problems.append(f"[tool.velmora] doctest_optionflags: unknown flag {name!r} (known: {known}); "
                            "it is left out")
            continue
        flags |= value
    return flags


def doctest_flags() -> int:
    import doctest

    return doctest.ELLIPSIS if DOCTEST_FLAGS is None else DOCTEST_FLAGS
