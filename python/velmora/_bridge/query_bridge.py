"""Fixture and plugin entries for `velmora query fixtures` and `velmora query plugins`."""

from __future__ import annotations

from typing import Any


def _flag(value: bool) -> str:
    return "true" if value else "false"


def fixture_entries(registry: Any) -> list[dict[str, str]]:
    return [{
        "name": d.name,
        "source": d.file,
        "description": d.description,
        "shared": _flag(d.shared),
        "autouse": _flag(d.autouse),
        "async": _flag(d.is_async),
        "origin": d.origin,
        "line": str(d.lineno),
    } for d in registry.defs]


_PROTOCOL_ORDER = ("reporter", "fixtures", "async_backend")


def plugin_entries(plugin_registry: Any) -> list[dict[str, str]]:
    plugins = getattr(plugin_registry, "plugins", {}) or {}
    return [{"name": name, "protocol": ",".join(p for p in _PROTOCOL_ORDER if p in provides)}
            for name, provides in plugins.items()]
