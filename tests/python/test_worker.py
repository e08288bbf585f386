"""The worker process driven through real pipes: tasks in, one result line per test out."""

from __future__ import annotations

import json
import os
import selectors
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

WIRE_KEYS = {"node_id", "outcome", "duration_ms", "protocol_version", "failure_repr", "message", "file", "lineno",
             "source_line", "no_message_lines", "left", "right", "op", "strict", "frames", "field_diffs"}


class WorkerProcess:
    def __init__(self, cwd: Path):
        self.proc = subprocess.Popen([sys.executable, "-m", "velmora._bridge.worker"], cwd=cwd,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.selector = selectors.DefaultSelector()
        self.selector.register(self.proc.stdout, selectors.EVENT_READ)
        self._pending = b""
        self.done: list[str] = []  # module paths of the tasks the worker said it finished

    def send(self, task: dict) -> None:
        self.proc.stdin.write((json.dumps(task) + "\n").encode())
        self.proc.stdin.flush()

    def read_line(self, timeout: float = 30) -> dict | None:
        """The next result line, or None when none arrives within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self._pending:
            left = deadline - time.monotonic()
            if left <= 0 or not self.selector.select(left):
                return None
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                return None
            self._pending += chunk
        line, self._pending = self._pending.split(b"\n", 1)
        parsed = json.loads(line)
        if set(parsed) == {"task_done"}:  # the end of a task: recorded, then the next line
            self.done.append(parsed["task_done"])
            return self.read_line(max(deadline - time.monotonic(), 0.01))
        return parsed

    def close_input(self, timeout: float = 30) -> tuple[int, bytes, bytes]:
        self.proc.stdin.close()
        rc = self.proc.wait(timeout)
        return rc, self._pending + self.proc.stdout.read(), self.proc.stderr.read()

    def kill(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


@pytest.fixture
def sample(tmp_path):
    files = {
        "conftest.py": """
            import velmora
            @velmora.fixture(shared=True)
            def counter() -> list:
                return []
        """,
        "test_w.py": """
            import os, sys, time
            import velmora
            def test_pass():
                print("printed by a test")
                os.write(1, b"written to fd 1\\n")
            def test_fail():
                assert 1 == 2, "one is not two"
            @velmora.mark.skip(reason="later")
            def test_skip():
                pass
            @velmora.parametrize("n", [1, 2])
            def test_param(n):
                assert n
            def test_exit():
                os._exit(7)
            def test_forever():
                while True:
                    time.sleep(0.05)
        """,
    }
    for rel, text in files.items():
        (tmp_path / rel).write_text(textwrap.dedent(text))
    return tmp_path


def _task(root: Path, names: list[tuple[str, str | None]], **extra) -> dict:
    module = str(root / "test_w.py")
    items = [{"fn_name": fn, "param_id": pid, "node_id": f"{module}::{fn}" + (f"[{pid}]" if pid else ""),
              "markers": []} for fn, pid in names]
    return {"module_path": module, "items": items, "conftest_paths": [str(root / "conftest.py")],
            "timeout_secs": None, **extra}


@pytest.fixture
def worker(sample):
    w = WorkerProcess(sample)
    yield w
    w.kill()


def test_results_in_wire_format_and_clean_exit(worker, sample):
    worker.send(_task(sample, [("test_pass", None), ("test_fail", None), ("test_skip", None),
                               ("test_param", "1"), ("test_param", "2")]))
    results = [worker.read_line() for _ in range(5)]
    assert all(r is not None and set(r) == WIRE_KEYS and r["protocol_version"] == 1 for r in results)
    by_id = {r["node_id"].split("::", 1)[1]: r for r in results}
    assert {k: r["outcome"] for k, r in by_id.items()} == {
        "test_pass": "passed", "test_fail": "failed", "test_skip": "skipped",
        "test_param[1]": "passed", "test_param[2]": "passed"}
    assert by_id["test_skip"]["failure_repr"] == "later"
    assert by_id["test_fail"]["message"].startswith("AssertionError: one is not two")
    assert by_id["test_fail"]["frames"][0]["name"] == "test_fail"
    assert isinstance(by_id["test_pass"]["duration_ms"], float)
    # A second task reuses the session; each ends with its marker; closing the input ends the
    # worker with status 0.
    worker.send(_task(sample, [("test_pass", None)]))
    assert worker.read_line()["outcome"] == "passed"
    assert worker.done == [str(sample / "test_w.py")]
    rc, rest, err = worker.close_input()
    assert (rc, rest) == (0, json.dumps({"task_done": str(sample / "test_w.py")}).encode() + b"\n")
    assert b"written to fd 1" in err  # fd 1 writes went to standard error, not into the protocol


@pytest.mark.parametrize("node_id", ["/p/test_a.py::test_x", '/p/t.py::test[é-"q"-\\\\]', "/p/t.py::t[\u2603\t\n]",
                                     "/p/t.py::t[\U0001F600]"])
@pytest.mark.parametrize("duration", [0.0421, 12.0, 1e-07, 123456.789, 0.0])
def test_a_plain_pass_line_is_what_its_record_gives(node_id, duration):
    from velmora._bridge._result import TestResult
    from velmora._bridge.worker import pass_line

    record = TestResult("passed").to_wire(node_id, duration)
    assert pass_line(node_id, duration) == (json.dumps(record, ensure_ascii=False) + "\n").encode("utf-8")


def test_each_result_is_flushed_before_the_next_test_runs(worker, sample):
    worker.send(_task(sample, [("test_pass", None), ("test_forever", None)]))
    first = worker.read_line(timeout=20)
    assert first is not None and first["outcome"] == "passed"
    assert worker.read_line(timeout=1) is None  # the endless test is still running: no line
    assert worker.proc.poll() is None


def test_timeout_secs_interrupts_an_endless_test(worker, sample):
    worker.send(_task(sample, [("test_forever", None), ("test_pass", None)], timeout_secs=1))
    timed_out = worker.read_line()
    assert timed_out["outcome"] == "timeout"
    assert timed_out["failure_repr"] == "test exceeded its timeout of 1s (interrupted during call)"
    assert worker.read_line()["outcome"] == "passed"


def test_a_test_calling_os_exit_ends_the_worker_after_earlier_results(worker, sample):
    worker.send(_task(sample, [("test_pass", None), ("test_exit", None), ("test_fail", None)]))
    assert worker.read_line()["outcome"] == "passed"
    assert worker.read_line(timeout=20) is None
    assert worker.proc.wait(20) == 7


def test_broken_conftest_makes_every_item_an_error(tmp_path):
    (tmp_path / "conftest.py").write_text("raise ImportError('cannot load settings')\n")
    (tmp_path / "test_w.py").write_text("def test_a(): pass\n")
    w = WorkerProcess(tmp_path)
    try:
        w.send(_task(tmp_path, [("test_a", None), ("test_b", None)]))
        results = [w.read_line(), w.read_line()]
        assert [r["outcome"] for r in results] == ["error", "error"]
        assert results[0]["message"].startswith(
            f"Failed to load conftest fixtures: ImportError: error in conftest {tmp_path / 'conftest.py'}")
        rc, _, _ = w.close_input()
        assert rc == 0
    finally:
        w.kill()


def test_malformed_task_lines_are_reported_on_stderr_and_skipped(worker, sample):
    worker.proc.stdin.write(b"this is not json\n\n")
    worker.send(_task(sample, [("test_pass", None)]))
    assert worker.read_line()["outcome"] == "passed"
    rc, rest, err = worker.close_input()
    assert rc == 0 and json.loads(rest) == {"task_done": str(sample / "test_w.py")}
    assert b"ignoring a malformed task line" in err


def test_worker_loads_the_plugins_its_task_names_wherever_it_runs(tmp_path):
    # The worker's own directory has a pyproject.toml of another project: only the task counts.
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "pyproject.toml").write_text('[tool.velmora]\nplugins = ["missing_plugin"]\n')
    (tmp_path / "myplugin.py").write_text(textwrap.dedent("""
        def velmora_plugin(registry, settings):
            def greeting() -> str:
                return settings["greeting"]
            registry.add_fixture(greeting)
            registry.add_async_backend("mine", lambda coroutine: __import__("asyncio").run(coroutine))
    """))
    (tmp_path / "test_w.py").write_text(textwrap.dedent("""
        import asyncio
        def test_a(greeting):
            assert greeting == 'hi'
        async def test_b():
            assert asyncio.get_running_loop() is not None
    """))
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    items = [{"fn_name": name, "param_id": None, "node_id": name, "markers": []} for name in ("test_a", "test_b")]
    task = {"module_path": str(tmp_path / "test_w.py"), "items": items, "conftest_paths": [], "timeout_secs": None,
            "session_settings": {"plugins": ["myplugin"], "plugin_settings": {"greeting": "hi"},
                                 "async_backend": "mine"}}
    proc = subprocess.run([sys.executable, "-m", "velmora._bridge.worker"], cwd=elsewhere, env=env,
                          input=json.dumps(task) + "\n", capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    results = [json.loads(line) for line in proc.stdout.splitlines()]
    assert results[-1] == {"task_done": str(tmp_path / "test_w.py")}
    results = results[:-1]
    assert [(r["node_id"], r["outcome"]) for r in results] == [("test_a", "passed"), ("test_b", "passed")], results

    # An unknown backend is the error the main process would report, for every test of the task.
    task["session_settings"]["async_backend"] = "nope"
    proc = subprocess.run([sys.executable, "-m", "velmora._bridge.worker"], cwd=elsewhere, env=env,
                          input=json.dumps(task) + "\n", capture_output=True, text=True, timeout=60)
    results = [json.loads(line) for line in proc.stdout.splitlines()][:-1]
    assert [r["outcome"] for r in results] == ["error", "error"]
    assert results[0]["message"].startswith("Async backend init failed: ")
