"""No thread of velmora's may exist while user code runs: a test that forks must not be told the
process is multi-threaded ("use of fork() may lead to deadlocks"), which an `error` warning filter
turns into a failure. Checked serially, with worker processes, and on a pseudo-terminal where the
progress bar's spinner is animated, over several modules (the thread pool of the static stages
has run by then) and with a test long enough for the spinner to turn while it runs."""

from __future__ import annotations

import fcntl
import os
import pty
import re
import select
import struct
import subprocess
import termios
import time
from pathlib import Path

import pytest
from e2e_support import VELMORA, write_project

FORKING_MODULE = """
    import multiprocessing
    import os
    import time
    import warnings


    def _child():
        pass


    def _threads():
        return sorted(os.listdir("/proc/self/task"))


    def test_os_fork():
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            pid = os.fork()
            if pid == 0:
                os._exit(0)
        _, status = os.waitpid(pid, 0)
        assert status == 0


    def test_multiprocessing_fork():
        process = multiprocessing.get_context("fork").Process(target=_child)
        process.start()
        process.join()
        assert process.exitcode == 0


    def test_one_thread():
        assert len(_threads()) == 1, _threads()


    def test_one_thread_while_running_long():
        time.sleep(0.4)  # the spinner turns meanwhile
        assert len(_threads()) == 1, _threads()
"""

SGR = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")
SPINNER = "⣾⣷⣯⣟⡿⢿⣻⣽"


@pytest.fixture
def project(tmp_path: Path) -> Path:
    return write_project(tmp_path, {
        "pyproject.toml": "[tool.velmora]\n",
        "conftest.py": "",
        "tests/test_first.py": FORKING_MODULE,
        "tests/test_second.py": FORKING_MODULE,
        "tests/deeper/test_third.py": FORKING_MODULE,
    })


def environment() -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if k != "VELMORA_LOG"}
    env["PYTHONWARNINGS"] = "error"  # as `python -W error`: a warning is an exception, in workers too
    return env


def run_on_terminal(args: list[str], cwd: Path, timeout: float = 120.0) -> tuple[int, str]:
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))
    proc = subprocess.Popen([VELMORA, *args], cwd=cwd, stdin=slave, stdout=slave, stderr=slave, env=environment(),
                            close_fds=True, start_new_session=True)
    os.close(slave)
    chunks = []
    deadline = time.monotonic() + timeout
    try:
        while True:
            if time.monotonic() > deadline:
                proc.kill()
                pytest.fail("velmora did not finish in time")
            ready, _, _ = select.select([master], [], [], 0.5)
            if not ready:
                continue
            try:
                data = os.read(master, 65536)
            except OSError:  # the program has exited and closed the terminal
                break
            if not data:
                break
            chunks.append(data)
    finally:
        os.close(master)
    return proc.wait(timeout=10), b"".join(chunks).decode("utf-8", "replace")


def summary(text: str) -> str:
    lines = [SGR.sub("", line).strip() for line in text.replace("\r", "\n").splitlines()]
    lines = [line for line in lines if line]
    rules = [i for i, line in enumerate(lines) if set(line) == {"═"}]
    assert len(rules) >= 2, text
    return lines[rules[0] + 1]


@pytest.mark.parametrize("args", [[], ["-n", "2"]], ids=["serial", "workers"])
def test_forking_tests_pass_under_an_error_filter(project, args):
    proc = subprocess.run([VELMORA, *args], cwd=project, env=environment(), capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert summary(proc.stdout) == "12 passed"
    assert "multi-threaded" not in proc.stdout + proc.stderr


@pytest.mark.parametrize("args", [[], ["-n", "2"]], ids=["serial", "workers"])
def test_forking_tests_pass_on_a_terminal_with_the_spinner_turning(project, args):
    status, raw = run_on_terminal(["--color", "always", *args], project)
    assert status == 0, raw
    assert summary(raw) == "12 passed", raw
    assert "multi-threaded" not in raw
    frames = {ch for ch in SGR.sub("", raw) if ch in SPINNER}
    assert len(frames) >= 3, "the spinner turns while the tests run"
