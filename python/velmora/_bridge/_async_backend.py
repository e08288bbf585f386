"""Async backends: how coroutine tests and fixtures are run.

A backend runs a coroutine to completion and returns its result. The built-in `asyncio` backend
keeps one event loop for the session, so shared async fixtures and the tests using them live on the
same loop; `close()` ends it (the session opens a new one when it is used again).
"""

from __future__ import annotations

from collections.abc import Coroutine
from typing import Any


class AsyncioBackend:
    name = "asyncio"

    def __init__(self) -> None:
        self._runner: Any = None

    def run(self, coro: Coroutine[Any, Any, Any]) -> Any:
        import asyncio

        if self._runner is None:
            self._runner = asyncio.Runner()
        loop = self._runner.get_loop()
        task = loop.create_task(coro)
        try:
            return loop.run_until_complete(task)
        except BaseException:
            # Interrupted from outside the task (a timeout signal, Ctrl-C): cancel it so the loop
            # is clean for the next test.
            if not task.done():
                task.cancel()
                try:
                    loop.run_until_complete(task)
                except BaseException:
                    pass
            raise

    def close(self) -> None:
        runner, self._runner = self._runner, None
        if runner is not None:
            runner.close()


class PluginBackend:
    """A backend a plugin registered: an object with `run(coro)` (and maybe `close()`) or a callable."""

    def __init__(self, name: str, runner: Any):
        self.name = name
        self._runner = runner

    def run(self, coro: Coroutine[Any, Any, Any]) -> Any:
        run = getattr(self._runner, "run", None)
        return run(coro) if callable(run) else self._runner(coro)

    def close(self) -> None:
        close = getattr(self._runner, "close", None)
        if callable(close):
            close()


class UnknownBackendError(ValueError):
    pass


def resolve_backend(name: str, registry: Any) -> Any:
    if name in ("", "asyncio"):
        return AsyncioBackend()
    backends = getattr(registry, "async_backends", {}) or {}
    if name in backends:
        return PluginBackend(name, backends[name])
    available = ", ".join(["asyncio", *sorted(backends)])
    raise UnknownBackendError(
        f"unknown async backend {name!r} (available: {available}); a plugin can add one with "
        "registry.add_async_backend(name, runner)")
