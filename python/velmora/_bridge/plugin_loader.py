"""Plugins: `[tool.velmora] plugins = ["mod"]` imports `mod` and calls
`mod.velmora_plugin(registry, settings)`, where the plugin adds reporters, fixtures and async
backends to the registry."""

from __future__ import annotations

import importlib
from collections.abc import Callable
from typing import Any


class PluginLoadError(Exception):
    """A configured plugin could not be imported or set up."""


class PluginRegistry:
    """What plugins added: `reporters`, fixtures and async backends, and who added what."""

    def __init__(self) -> None:
        self.reporters: list[Any] = []
        self.fixtures: list[Any] = []  # FixtureDef, with origin "plugin"
        self.async_backends: dict[str, Any] = {}
        self.plugins: dict[str, set[str]] = {}  # plugin name -> protocols it provides
        self._current: str | None = None

    def _note(self, protocol: str) -> None:
        if self._current is not None:
            self.plugins[self._current].add(protocol)

    def add_reporter(self, reporter: Any) -> None:
        """Receive `test_started(node_id)`, `test_completed(node_id, outcome, duration_ms)` and
        `finish(error_count, stopped_early)` calls."""
        self.reporters.append(reporter)
        self._note("reporter")

    def add_fixture(self, fn: Callable[..., Any]) -> None:
        """Offer a fixture to every test; `fn` may be decorated with `velmora.fixture` or plain."""
        from velmora.fixtures import fixture_def_of, make_fixture_def

        fdef = fixture_def_of(fn) or make_fixture_def(fn)
        self.fixtures.append(fdef)
        self._note("fixtures")

    def add_async_backend(self, name: str, runner: Any) -> None:
        """Make `async_backend = name` available; `runner` has `run(coroutine)` or is callable."""
        if not isinstance(name, str) or not name:
            raise TypeError(f"async backend name must be a non-empty str, got {name!r}")
        if not (callable(runner) or callable(getattr(runner, "run", None))):
            raise TypeError(f"async backend {name!r} needs a callable or an object with run(coroutine)")
        self.async_backends[name] = runner
        self._note("async_backend")


def load_plugins(names: list[str], settings: Any) -> PluginRegistry:
    registry = PluginRegistry()
    for name in names:
        load_one(registry, name, settings)
    return registry


def load_one(registry: PluginRegistry, name: str, settings: Any) -> None:
    try:
        module = importlib.import_module(name)
    except Exception as exc:
        raise PluginLoadError(f"cannot import plugin {name!r}: {type(exc).__name__}: {exc}") from None
    hook = getattr(module, "velmora_plugin", None)
    if not callable(hook):
        raise PluginLoadError(
            f"plugin {name!r} ({getattr(module, '__file__', '?')}) has no velmora_plugin(registry, settings) function")
    registry.plugins.setdefault(name, set())
    registry._current = name
    try:
        hook(registry, dict(settings) if isinstance(settings, dict) else {})
    except Exception as exc:
        raise PluginLoadError(f"plugin {name!r} failed in velmora_plugin: {type(exc).__name__}: {exc}") from None
    finally:
        registry._current = None
