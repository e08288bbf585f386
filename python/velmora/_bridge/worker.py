"""Worker process: `python -m velmora._bridge.worker`.

Reads one task per line from standard input (a module and its tests, as JSON) until the input
closes, runs the tests, and writes one JSON result line per test to standard output, flushed after
each, in the task's order, then `{"task_done": MODULE_PATH}`. Both streams are private copies made
before any user code runs: tests get /dev/null as standard input and standard error as file
descriptor 1, so a stray `print`, a C library writing to fd 1 or a test closing its standard
streams cannot break the protocol. Whatever a test raises, its own error included
(KeyboardInterrupt, SystemExit), is that test's outcome; the worker goes on.

One fixture session is opened per distinct list of conftest files and reused across tasks; the
plugins and async backend that every task names in its "session_settings" (the runner's own
configuration, wherever the worker was started) are loaded into it, as the runner does in its own
process.
"""

from __future__ import annotations

import fcntl
import json
import os
import sys
import time
from typing import Any, BinaryIO

from velmora._bridge import _text

PROTOCOL_VERSION = 1


def _private_fd(fd: int) -> int:
    """A close-on-exec copy of `fd`, numbered high so that code closing "its" low descriptors
    (`os.closerange(3, 64)` before a fork, say) leaves it alone."""
    try:
        return fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 256)
    except OSError:  # a low descriptor limit
        return os.dup(fd)


def _protocol_streams() -> tuple[BinaryIO, BinaryIO]:
    """Private copies of fd 0 (tasks) and fd 1 (results), made before any user code runs. Then fd 0
    reads /dev/null and fd 1 points at standard error: a test that reads, closes or writes its
    standard streams (`sys.stdin.close()`, `os.close(0)`, a C library printing to fd 1) touches
    neither the tasks nor the results."""
    sys.stdout.flush()
    tasks = os.fdopen(_private_fd(0), "rb")
    results = os.fdopen(_private_fd(1), "wb")
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, 0)
    os.close(null)
    os.dup2(2, 1)
    return tasks, results


_PASS_LINE: tuple[str, str, str] | None = None


def pass_line(node_id: str, duration: float) -> bytes:
    """The result line of a plain pass: the bytes `json.dumps` gives for its `to_wire` record,
    made from a template, as only the node id and the duration change from one to the next.
    ValueError for a duration that is not a float JSON writes as a number (never a measured one)."""
    global _PASS_LINE
    if _PASS_LINE is None:
        from velmora._bridge._result import TestResult

        template = json.dumps(TestResult("passed").to_wire("@node@", 0.5), ensure_ascii=False)
        before, _, rest = template.partition('"@node@"')
        middle, _, after = rest.partition("0.5")
        _PASS_LINE = (before, middle, after + "\n")
    if type(duration) is not float or not -1e300 < duration < 1e300:
        raise ValueError(f"no plain JSON number for {duration!r}")
    before, middle, after = _PASS_LINE
    return f"{before}{json.dumps(node_id, ensure_ascii=False)}{middle}{duration!r}{after}".encode("utf-8")


def _say(text: str) -> None:
    """A note on standard error, even when a test closed `sys.stderr` or fd 2."""
    try:
        os.write(2, (_text.utf8_safe(text) + "\n").encode("utf-8"))
    except OSError:
        pass


class Worker:
    def __init__(self, out: BinaryIO):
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
        # User code: SystemExit and KeyboardInterrupt included.
        try:
            session, _ = conftest_loader.create_session(list(conftests))
        except BaseException as exc:  # noqa: BLE001
            return None, f"Failed to load conftest fixtures: {type(exc).__name__}: {exc}"
        plugins = settings.get("plugins") or []
        if plugins:
            try:
                session._plugin_registry = plugin_loader.load_plugins(
                    [str(p) for p in plugins], dict(settings.get("plugin_settings") or {}))
            except BaseException as exc:  # noqa: BLE001
                return None, f"Plugin loading failed: {type(exc).__name__}: {exc}"
        try:
            session._async_backend = _async_backend.resolve_backend(
                str(settings.get("async_backend") or "asyncio"), session._plugin_registry)
        except BaseException as exc:  # noqa: BLE001
            return None, f"Async backend init failed: {type(exc).__name__}: {exc}"
        return session, None

    def write(self, payload: dict[str, Any]) -> None:
        line = json.dumps(payload, ensure_ascii=False) + "\n"
        try:
            encoded = line.encode("utf-8")
        except UnicodeEncodeError:  # a lone surrogate somewhere: escaped, never a lost worker
            encoded = (json.dumps(_text.utf8_safe_tree(payload), ensure_ascii=False) + "\n").encode("utf-8")
        self._send(encoded)

    def write_pass(self, node_id: str, duration: float) -> None:
        """The line of a plain pass: the bytes `write` gives for it, made from a template."""
        try:
            encoded = pass_line(node_id, duration)
        except (UnicodeEncodeError, ValueError):
            from velmora._bridge._result import TestResult

            self.write(TestResult("passed").to_wire(node_id, duration))
            return
        self._send(encoded)

    def _send(self, encoded: bytes) -> None:
        self.out.write(encoded)
        self.out.flush()

    def run_task(self, task: dict[str, Any]) -> None:
        from velmora._bridge import builtin_fixtures
        from velmora._bridge._result import TestResult
        from velmora._bridge._test_meta import TestMeta
        from velmora._bridge.executor import Batch, run_test

        module_path = str(task["module_path"])
        settings = task.get("session_settings")
        session, error = self.session_for(tuple(str(p) for p in task.get("conftest_paths") or ()),
                                          settings if isinstance(settings, dict) else {})
        timeout = task.get("timeout_secs")
        keep_tmp = task.get("keep_tmp")
        show_locals = bool(task.get("show_locals", False))
        show_internals = bool(task.get("show_internals", False))
        # Without a timeout, the task's tests run as a serial batch runs them: under one output
        # capture and warnings record, plain calls without a scope.
        batch = Batch(session, keep_tmp, show_locals, show_internals) if session is not None and not timeout else None
        passed = TestResult("passed")  # every plain pass's result: written, never changed
        try:
            for item in task.get("items") or ():
                node_id = str(item.get("node_id", ""))
                start = time.perf_counter()
                duration: float | None = None
                if error is not None:
                    result = TestResult("error", error)
                else:
                    fn_name = str(item.get("fn_name", ""))
                    try:
                        if batch is not None:
                            entry = batch.run(module_path, fn_name, item.get("param_id"))
                            duration, result = entry if entry.__class__ is tuple else (entry, passed)
                        else:
                            meta = TestMeta(module_path, fn_name, node_id, item.get("param_id"),
                                            frozenset(item.get("markers") or ()))
                            result = run_test(meta, session, timeout, None, keep_tmp, show_locals, show_internals)
                    except BaseException as exc:  # noqa: BLE001
                        # What escapes is this test's error, and the worker goes on with the next
                        # one: KeyboardInterrupt and SystemExit raised by the test included (a real
                        # Ctrl-C is the runner's: it stops the workers itself).
                        if batch is not None:
                            batch.close()  # the next test starts with a fresh record
                        result = TestResult("error", f"{node_id} — {type(exc).__name__}: {exc}",
                                            exc_type=type(exc).__name__)
                        duration = None
                if duration is None:
                    duration = (time.perf_counter() - start) * 1000.0
                kept = builtin_fixtures.take_kept()
                if result is passed and not kept:
                    self.write_pass(node_id, duration)
                else:
                    payload = result.to_wire(node_id, duration)
                    if kept:
                        payload["kept_tmp"] = kept
                    self.write(payload)
        finally:
            if batch is not None:
                batch.close()
        # Every result is out: tests the runner still counts as owed had their lines garbled.
        self.write({"task_done": task["module_path"]})
        if session is not None:
            try:
                session.end_module(module_path)
            except BaseException as exc:  # noqa: BLE001
                _say(f"velmora worker: teardown error in end_module({module_path}): {type(exc).__name__}: {exc}")

    def close(self) -> None:
        for session, _ in self.sessions.values():
            if session is None:
                continue
            try:
                session.end_session()
            except BaseException as exc:  # noqa: BLE001
                _say(f"velmora worker: teardown error in end_session: {type(exc).__name__}: {exc}")


def main() -> int:
    tasks, results = _protocol_streams()
    from velmora._bridge import _coverage

    cov = _coverage.start_worker_coverage()
    try:
        return _serve(tasks, results)
    finally:
        _coverage.stop_worker_coverage(cov)


def _serve(tasks: BinaryIO, results: BinaryIO) -> int:
    worker = Worker(results)
    try:
        for raw in tasks:
            line = raw.strip()
            if not line:
                continue
            try:
                task = json.loads(line)
                if not isinstance(task, dict) or "module_path" not in task:
                    raise ValueError("a task is an object with \"module_path\" and \"items\"")
            except ValueError as exc:
                _say(f"velmora worker: ignoring a malformed task line ({exc}): {line[:200]!r}")
                continue
            worker.run_task(task)
    except KeyboardInterrupt:
        worker.close()
        return 130
    worker.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
