"""`velmora debug` driven the way a person drives it: pdb on a pseudo-terminal, commands typed at
its prompt. Quitting the debugger must end the run as interrupted, never turn the test it was
in into a pass."""

from __future__ import annotations

import os
import pty
import re
import select
import subprocess
import time
from pathlib import Path

import pytest
from e2e_support import VELMORA, write_project

PROMPT = b"(Pdb) "
SGR = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")


class Terminal:
    """One velmora process on a pseudo-terminal: standard input, output and error are the terminal."""

    def __init__(self, args: list[str], cwd: Path):
        master, slave = pty.openpty()
        env = {k: v for k, v in os.environ.items() if k != "VELMORA_LOG"}
        env["TERM"] = "dumb"
        self.proc = subprocess.Popen([VELMORA, *args], cwd=cwd, stdin=slave, stdout=slave, stderr=slave, env=env,
                                     close_fds=True, start_new_session=True)
        os.close(slave)
        self.master = master
        self.output = b""

    def _read(self, timeout: float) -> bool:
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return True
        try:
            data = os.read(self.master, 65536)
        except OSError:  # the process has exited and closed the terminal
            return False
        if not data:
            return False
        self.output += data
        return True

    def wait_for_prompt(self, count: int, timeout: float = 60.0) -> None:
        """Reads until pdb has shown its prompt `count` times in all."""
        deadline = time.monotonic() + timeout
        while self.output.count(PROMPT) < count:
            if time.monotonic() > deadline or not self._read(0.2):
                self.kill()
                pytest.fail(f"no pdb prompt #{count}; the terminal shows:\n{self.text()}")

    def type(self, keys: bytes) -> None:
        os.write(self.master, keys)

    def finish(self, timeout: float = 60.0) -> tuple[int, str]:
        """Reads until the program closes the terminal; returns its status and what it showed."""
        deadline = time.monotonic() + timeout
        while self._read(0.2):
            if time.monotonic() > deadline:
                self.kill()
                pytest.fail(f"velmora did not end; the terminal shows:\n{self.text()}")
        status = self.proc.wait(timeout=10)
        os.close(self.master)
        return status, self.text()

    def kill(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)

    def text(self) -> str:
        return SGR.sub("", self.output.decode("utf-8", "replace")).replace("\r\n", "\n")


@pytest.fixture
def project(tmp_path: Path) -> Path:
    return write_project(tmp_path, {
        "pyproject.toml": "[tool.velmora]\n",
        "test_steps.py": """
            import asyncio

            def test_first():
                value = 1
                assert value == 2

            def test_second():
                pass

            async def test_async():
                await asyncio.sleep(0)
                value = 1
                assert value == 2
        """,
    })


def summary_of(text: str) -> str:
    lines = [line.strip() for line in text.splitlines()]
    rules = [i for i, line in enumerate(lines) if line and set(line) == {"═"}]
    assert len(rules) >= 2, text
    return lines[rules[0] + 1]


@pytest.mark.parametrize("quit_keys", [b"q\n", b"\x04"], ids=["q", "end-of-input"])
def test_quitting_while_stepping_ends_the_run_without_a_pass(project, quit_keys):
    term = Terminal(["debug", "--always", "test_steps.py::test_first", "test_steps.py::test_second"], project)
    term.wait_for_prompt(1)
    assert "-> value = 1" in term.text(), "the debugger stops at the test's first line"
    term.type(quit_keys)
    status, text = term.finish()
    assert status == 2, text
    assert summary_of(text) == "no tests ran", text
    assert "passed" not in text
    assert "interrupted:" in text
    assert text.count("(Pdb) ") == 1, "the second test never started"


def test_quitting_at_the_post_mortem_prompt_reports_the_failure_and_stops(project):
    term = Terminal(["debug", "--always", "test_steps.py::test_first", "test_steps.py::test_second"], project)
    term.wait_for_prompt(1)
    term.type(b"c\n")  # run the test to its failure: the post-mortem prompt opens
    term.wait_for_prompt(2)
    assert "-> assert value == 2" in term.text()
    term.type(b"q\n")
    status, text = term.finish()
    assert status == 2, text
    assert summary_of(text) == "1 failed", text
    assert "FAILED" in text and "test_first" in text
    assert "interrupted:" in text
    assert text.count("(Pdb) ") == 2, "the second test never started"


def test_continuing_runs_every_test_to_its_real_outcome(project):
    term = Terminal(["debug", "--always", "test_steps.py::test_first", "test_steps.py::test_second"], project)
    for prompt, keys in enumerate([b"c\n", b"c\n", b"c\n"], start=1):
        term.wait_for_prompt(prompt)
        term.type(keys)
    status, text = term.finish()
    assert status == 1, text
    assert summary_of(text) == "1 failed · 1 passed", text
    assert "interrupted:" not in text


def test_an_async_test_is_entered_at_its_own_first_line_and_quitting_it_stops_the_run(project):
    term = Terminal(["debug", "--always", "test_steps.py::test_async"], project)
    term.wait_for_prompt(1)
    text = term.text()
    assert "-> await asyncio.sleep(0)" in text, text
    assert "asyncio" not in text.split("(Pdb)")[0].replace("asyncio.sleep", ""), "no stop inside the event loop"
    term.type(b"q\n")
    status, text = term.finish()
    assert status == 2, text
    assert summary_of(text) == "no tests ran", text


def test_post_mortem_debugging_quit_keeps_the_failure(project):
    term = Terminal(["debug", "test_steps.py::test_first", "test_steps.py::test_second"], project)
    term.wait_for_prompt(1)
    term.type(b"q\n")
    status, text = term.finish()
    assert status == 2, text
    assert summary_of(text) == "1 failed", text
