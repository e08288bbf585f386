"""Worker process: `python -m velmora._bridge.worker`.

Reads one task per line from standard input (a module and its tests, as JSON) until the input
closes, runs the tests, and writes one JSON result line per test to standard output, flushed after
each. Standard output carries nothing else: before any user code runs, file descriptor 1 is pointed
at standard error, so a stray `print` or a C library writing to fd 1 cannot break the protocol.

One fixture session is opened per distinct list of conftest files and reused across tasks; the
plugins and async backend that every task names in its "session_settings" (the runner's own
configuration, wherever the worker was started) are loaded into it, as the runner does in its own
process.
"""

from __future__ import annotations

import json
import os
import sys
import time
from typing import Any, TextIO

PROTOCOL_VERSION = 1


def _protocol_stream() -> TextIO:
    """A private copy of fd 1 for results; fd 1 itself then points at standard error."""
    sys.stdout.flush()
    out = os.fdopen(os.dup(1), "w", encoding="utf-8", newline="\n")
    os.dup2(2, 1)
    return out


class Worker:
    def __init__(self, out: TextIO):
        self.out = out
        self.sessions: dict[tuple[tuple[str, ...], str], tuple[Any, str | None]] = {}

    def session_for(self, conftests: tuple[str, ...], settings: dict[str, Any]) -> tuple[Any, str | None]:
        key = (conftests, json.dumps(settings, sort_keys=True))
        found = self.sessions.get(key)
        if found is None:
            found = self.sessions[key] = self._open(conftests, settings)
        return found

    def _open(self, conftests: tuple[str, ...], settings: dict[str, Any]) -> tuple[Any, str | None]:
        from velmora._bridge import _async_backend, conftest_loader, plugin_loader, run_settings

        run_settings.configure(settings.get("run_settings") or {})  # the runner reported its problems
        try:
            session, _ = conftest_loader.create_session(list(conftests))
        except Exception as exc:
            return None, f"Failed to load conftest fixtures: {type(exc).__name__}: {exc}"
        plugins = settings.get("plugins") or []
        if plugins:
            try:
                session._plugin_registry = plugin_loader.load_plugins(
                    [str(p) for p in plugins], dict(settings.get("plugin_settings") or {}))
            except Exception as exc:
                return None, f"Plugin loading failed: {type(exc).__name__}: {exc}"
        try:
            session._async_backend = _async_backend.resolve_backend(
                str(settings.get("async_backend") or "asyncio"), session._plugin_registry)
        except Exception as exc:
            return None, f"Async backend init failed: {type(exc).__name__}: {exc}"
        return session, None

    def write(self, payload: dict[str, Any]) -> None:
        self.out.write(json.dumps(payload, ensure_ascii=False) + "\n")
        self.out.flush()

    def run_task(self, task: dict[str, Any]) -> None:
        from velmora._bridge import builtin_fixtures
        from velmora._bridge._result import TestResult
        from velmora._bridge._test_meta import TestMeta
        from velmora._bridge.executor import run_test

        module_path = str(task["module_path"])
        settings = task.get("session_settings")
        session, error = self.session_for(tuple(str(p) for p in task.get("conftest_paths") or ()),
                                          settings if isinstance(settings, dict) else {})
        timeout = task.get("timeout_secs")
        keep_tmp = task.get("keep_tmp")
        show_locals = bool(task.get("show_locals", False))
        show_internals = bool(task.get("show_internals", False))
        for item in task.get("items") or ():
            node_id = str(item.get("node_id", ""))
            start = time.perf_counter()
            if error is not None:
                result = TestResult("error", error)
            else:
                meta = TestMeta(module_path, str(item.get("fn_name", "")), node_id, item.get("param_id"),
                                frozenset(item.get("markers") or ()))
                try:
                    result = run_test(meta, session, timeout, None, keep_tmp, show_locals, show_internals)
                except KeyboardInterrupt:
                    self.write(TestResult("error", "interrupted (KeyboardInterrupt)").to_wire(
                        node_id, (time.perf_counter() - start) * 1000.0))
                    raise
                except Exception as exc:  # the runner itself failed: report it on the test
                    result = TestResult("error", f"{node_id} — {type(exc).__name__}: {exc}")
            payload = result.to_wire(node_id, (time.perf_counter() - start) * 1000.0)
            kept = builtin_fixtures.take_kept()
            if kept:
                payload["kept_tmp"] = kept
            self.write(payload)
        if session is not None:
            try:
                session.end_module(module_path)
            except Exception as exc:
                print(f"velmora worker: teardown error in end_module({module_path}): {exc}", file=sys.stderr)

    def close(self) -> None:
        for session, _ in self.sessions.values():
            if session is None:
                continue
            try:
                session.end_session()
            except Exception as exc:
                print(f"velmora worker: teardown error in end_session: {exc}", file=sys.stderr)


def main() -> int:
    out = _protocol_stream()
    from velmora._bridge import _coverage

    cov = _coverage.start_worker_coverage()
    try:
        return _serve(out)
    finally:
        _coverage.stop_worker_coverage(cov)


def _serve(out: TextIO) -> int:
    worker = Worker(out)
    try:
        for raw in sys.stdin:
            line = raw.strip()
            if not line:
                continue
            try:
                task = json.loads(line)
                if not isinstance(task, dict) or "module_path" not in task:
                    raise ValueError("a task is an object with \"module_path\" and \"items\"")
            except ValueError as exc:
                print(f"velmora worker: ignoring a malformed task line ({exc}): {line[:200]}", file=sys.stderr)
                continue
            worker.run_task(task)
    except KeyboardInterrupt:
        worker.close()
        return 130
    worker.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
