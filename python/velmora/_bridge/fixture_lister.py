"""The fixture dependency tree of `velmora query fixtures --tree`.

Fixtures are grouped by where they are defined; each one lists the fixtures it requests, indented
below it. Verbosity 1 adds each fixture's one-line description, verbosity 2 also the full path of
definitions.
"""

from __future__ import annotations

import os
from typing import Any

_RESET = "\033[0m"
_STYLES = {"heading": "\033[1m", "name": "\033[32m", "shared": "\033[35m", "dim": "\033[2m",
           "missing": "\033[31m"}


def _paint(text: str, style: str, color: bool) -> str:
    return f"{_STYLES[style]}{text}{_RESET}" if color else text


def _display_path(path: str) -> str:
    """Relative to the working directory when the file lies below it."""
    if os.path.isabs(path):
        rel = os.path.relpath(path)
        if not rel.startswith(os.pardir + os.sep) and rel != os.pardir:
            return rel
    return path


def _group_of(fdef: Any) -> str:
    if fdef.origin == "builtin":
        return "built-in"
    if fdef.origin == "plugin":
        return "plugins"
    return _display_path(fdef.file) if fdef.file else "?"


def _probe_path(fdef: Any) -> str:
    if fdef.scope_module:
        return fdef.scope_module
    if fdef.scope_dir:
        return os.path.join(fdef.scope_dir, "__probe__.py")
    return os.path.join(os.sep, "__probe__.py")


def _where(fdef: Any, verbosity: int) -> str:
    if not fdef.file or (fdef.origin == "builtin" and verbosity < 2):
        return ""
    path = fdef.file if verbosity >= 2 else _display_path(fdef.file)
    return f"{path}:{fdef.lineno}"


def _label(fdef: Any, verbosity: int, color: bool) -> str:
    flags = [f for f, on in (("shared", fdef.shared), ("autouse", fdef.autouse), ("async", fdef.is_async)) if on]
    text = _paint(fdef.name, "name", color)
    if flags:
        text += " " + _paint("[" + ", ".join(flags) + "]", "shared", color)
    where = _where(fdef, verbosity)
    if where:
        text += "  " + _paint(where, "dim", color)
    if verbosity >= 1 and fdef.description:
        text += "  " + _paint("— " + fdef.description, "dim", color)
    return text


def _children(registry: Any, fdef: Any, verbosity: int, color: bool, prefix: str, seen: tuple) -> list[str]:
    lines = []
    args = list(fdef.argnames)
    for i, arg in enumerate(args):
        last = i == len(args) - 1
        branch = "└── " if last else "├── "
        below = fdef if arg == fdef.name else None
        dep = registry.resolve(arg, _probe_path(fdef), below)
        if dep is None:
            lines.append(prefix + branch + _paint(f"{arg} (not found)", "missing", color))
            continue
        if dep in seen:
            lines.append(prefix + branch + _paint(f"{arg} (cycle)", "missing", color))
            continue
        lines.append(prefix + branch + _label(dep, verbosity, color))
        lines += _children(registry, dep, verbosity, color, prefix + ("    " if last else "│   "), seen + (dep,))
    return lines


def tree_fixtures_from_registry(registry: Any, verbosity: int = 0, filter: str | None = None,
                                color: bool = False) -> str:
    verbosity = int(verbosity or 0)
    defs = [d for d in registry.defs if not filter or filter in d.name]
    if not defs:
        return f"error: no fixture matches {filter!r}" if filter else "no fixtures"
    groups: dict[str, list[Any]] = {}
    for d in defs:
        groups.setdefault(_group_of(d), []).append(d)
    lines: list[str] = []
    for group, members in groups.items():
        if lines:
            lines.append("")
        lines.append(_paint(group, "heading", color))
        for d in members:
            lines.append("  " + _label(d, verbosity, color))
            lines += _children(registry, d, verbosity, color, "    ", (d,))
    return "\n".join(lines)
