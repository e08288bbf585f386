"""The terminal reporter seen through a real pseudo-terminal.

The test-only program `velmora_tty_demo` drives the run's reporter with a scripted sequence of
results (with short pauses, so the bar's timer ticks, and one log event from another thread while
the bar is shown). Its output is read from the terminal side and replayed on a small screen model
that applies carriage returns and line feeds the way a terminal does, so the checks see what a
user would see at the end, as well as the raw stream.
"""

from __future__ import annotations

import fcntl
import json
import os
import pty
import re
import select
import struct
import subprocess
import termios
import time
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("VELMORA_BUILD_DIR", REPO / "build" / "skbuild"))
DEMO = BUILD / "velmora_tty_demo"
COLUMNS = 100

SGR = re.compile(r"\x1b\[[0-9;]*m")
LOG_LINE = re.compile(
    r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z  WARN _velmora::demo: log event while the bar is shown worker=1$"
)
BAR = re.compile(r"^  (\d+)/10  ")


def run_in_terminal(*args: str, timeout: float = 60.0) -> tuple[int, str]:
    """Runs the demo with a pseudo-terminal as its standard streams; returns (status, output)."""
    assert DEMO.exists(), f"{DEMO} is missing: build with tests on (make build)"
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, COLUMNS, 0, 0))
    env = {k: v for k, v in os.environ.items() if k != "VELMORA_LOG"}
    proc = subprocess.Popen([str(DEMO), *args], stdin=slave, stdout=slave, stderr=slave, env=env, close_fds=True)
    os.close(slave)
    chunks = []
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.5)
            if not ready:
                continue
            try:
                data = os.read(master, 65536)
            except OSError:  # the terminal side is gone: the program has exited
                break
            if not data:
                break
            chunks.append(data)
        else:
            proc.kill()
            pytest.fail("the demo did not finish in time")
    finally:
        os.close(master)
    status = proc.wait(timeout=10)
    return status, b"".join(chunks).decode("utf-8")


def screen(raw: str) -> list[str]:
    """The lines left on screen: a carriage return goes back to the line's start and later
    characters overwrite earlier ones; style sequences take no room."""
    lines: list[list[str]] = [[]]
    col = 0
    for ch in SGR.sub("", raw):
        if ch == "\r":
            col = 0
        elif ch == "\n":
            lines.append([])
        else:
            line = lines[-1]
            line.extend(" " * (col + 1 - len(line)))
            line[col] = ch
            col += 1
    return ["".join(line).rstrip() for line in lines]


def drawn_counts(raw: str) -> list[int]:
    """The counter of every bar frame drawn, in order."""
    return [int(m.group(1)) for m in re.finditer(r"\r  (\d+)/10  ", SGR.sub("", raw))]


@pytest.fixture(scope="module")
def plain_run() -> tuple[int, str]:
    return run_in_terminal()


def test_collected_line_counter_and_exit_status(plain_run):
    status, raw = plain_run
    assert status == 1  # two failures and an error
    lines = screen(raw)
    assert lines[0] == "collected 10 items from 8 functions"
    assert lines[1] == ""
    counts = drawn_counts(raw)
    assert counts[0] == 0
    assert counts == sorted(counts), "the counter never goes back"
    assert counts[-1] == 10, "the counter reaches the total"


def test_no_escape_sequences_without_colour(plain_run):
    _, raw = plain_run
    assert "\x1b" not in raw


def test_failures_shown_after_the_run_and_the_bar_cleared(plain_run):
    _, raw = plain_run
    lines = screen(raw)
    assert not [line for line in lines if BAR.match(line)], "no bar left on screen"
    fail_div = lines.index(" FAIL   test_div                       2.5ms")
    assert lines[fail_div + 1 : fail_div + 10] == [
        "      ┌ tests/test_math.py:12",
        "      │",
        "      │  assert add(1, 2) == 4",
        "      │",
        "      │  - left:  3",
        "      │  + right: 4",
        "      │           ^",
        "      │",
        "      └ AssertionError: assert 3 == 4",
    ]
    fail_param = lines.index(" FAIL   test_param[ 9 ]                0.7ms")
    error = lines.index(" ERROR  test_connect                   3.0ms")
    assert lines[error + 1] == "  worker #2 | concurrent: tests/test_math.py::test_add"
    assert lines[error + 4 : error + 6] == [
        "      └ RuntimeError: connection refused",
        "      │  host = \"db\" <primary> & 'replica'",
    ]
    summary = lines.index("  2 failed · 1 error · 5 passed · 1 skipped · 1 warning")
    assert fail_div < fail_param < error < summary
    # Kept for the end: nothing about the failures is shown before the last result is in.
    text = SGR.sub("", raw)
    assert 0 <= text.find("\r  10/10  ") < text.find(" FAIL   test_div")
    # Passing and skipped tests get no line at normal verbosity.
    assert not [line for line in lines if "test_add" in line and "worker" not in line]
    assert not [line for line in lines if "test_skip" in line]


def test_log_line_printed_whole_above_the_bar(plain_run):
    _, raw = plain_run
    lines = screen(raw)
    logged = [line for line in lines if "log event" in line]
    assert len(logged) == 1
    assert LOG_LINE.match(logged[0]), logged[0]
    assert lines.index(logged[0]) == 2, "right under the collected line, where the bar was"
    # In the raw stream: a bar frame, the bar erased, the whole log line, then the bar redrawn.
    at = raw.index(logged[0][:10])
    before, after = raw[:at], raw[at:]
    assert re.search(r"\r  \d+/10  [^\r]*\r +\r$", before), before[-80:]
    assert re.match(re.escape(logged[0]) + r"\r\n\r  \d+/10  ", after), after[:200]


def test_verbose_prints_one_line_per_test_as_it_arrives():
    status, raw = run_in_terminal("--verbose")
    assert status == 1
    lines = screen(raw)
    expected = [
        " ✓      test_add                       1.2ms",
        " ·      test_sub                       0.8ms",
        " FAIL   test_div                       2.5ms",
        " ✓      test_param                     0.5ms",
        " ✓      test_param                     0.5ms",
        " FAIL   test_param[ 9 ]                0.7ms",
        " SKIP   test_skip                      not on this platform",
        " ERROR  test_connect                   3.0ms",
        " WARN   test_warn                      1.0ms  UserWarning: deprecated call",
        " ✓      test_last                      4.0ms",
    ]
    test_lines = [line for line in lines if line in expected]
    assert test_lines == expected
    # Each line appears while the run is going: before the bar's final frame.
    text = SGR.sub("", raw)
    assert text.find(" ✓      test_add") < text.find("\r  5/10  ") < text.find(" ✓      test_last")
    assert text.count(" FAIL   test_div") == 1, "not repeated at the end"
    assert "\x1b" not in raw


def test_colour_styles_and_spinner():
    status, raw = run_in_terminal("--color", "--sleep-ms", "60")
    assert status == 1
    frames = set(re.findall(r"\x1b\[36m([⣾⣷⣯⣟⡿⢿⣻⣽])\x1b\[0m", raw))
    assert len(frames) >= 2, "the spinner turns on its own"
    assert "\x1b[1;31mFAIL \x1b[0m" in raw
    lines = screen(raw)
    assert lines[0] == "collected 10 items from 8 functions"
    assert " FAIL   test_div                       2.5ms" in lines
    assert not [line for line in lines if BAR.match(line)]
    assert len([line for line in lines if LOG_LINE.match(line)]) == 1


def test_report_files_follow_ctrf_and_junit(tmp_path):
    json_path = tmp_path / "report.json"
    junit_path = tmp_path / "junit.xml"
    status, _ = run_in_terminal("--sleep-ms", "1", "--json", str(json_path), "--junit-xml", str(junit_path))
    assert status == 1

    # CTRF: results.tool.name, the summary counts, one entry per result with name, status and
    # duration, message only when there is one.
    report = json.loads(json_path.read_text(encoding="utf-8"))
    assert list(report) == ["results"]
    results = report["results"]
    assert list(results) == ["tool", "summary", "tests"]
    assert results["tool"] == {"name": "velmora"}
    summary = results["summary"]
    assert list(summary) == ["tests", "passed", "failed", "skipped", "other"]
    assert all(type(v) is int for v in summary.values())
    tests = results["tests"]
    assert isinstance(tests, list) and len(tests) == summary["tests"] == 10
    for test in tests:
        assert set(test) <= {"name", "status", "duration", "message"}
        assert isinstance(test["name"], str) and test["name"]
        assert test["status"] in {"passed", "failed", "skipped", "pending", "other"}
        assert isinstance(test["duration"], float)
        assert isinstance(test.get("message", ""), str)
        assert test.get("message") != ""
    for status_name in ("passed", "failed", "skipped"):
        assert summary[status_name] == sum(t["status"] == status_name for t in tests)
    assert summary == {"tests": 10, "passed": 6, "failed": 3, "skipped": 1, "other": 0}
    names = [t["name"] for t in tests]
    assert names == sorted(names)
    by_name = {t["name"]: t for t in tests}
    assert by_name["tests/test_math.py::test_div"] == {
        "name": "tests/test_math.py::test_div",
        "status": "failed",
        "duration": 2.5,
        "message": "AssertionError: assert 3 == 4",
    }

    # JUnit: testsuites > testsuite > testcase, with the counts agreeing with the cases.
    root = ET.parse(junit_path).getroot()
    assert root.tag == "testsuites"
    assert list(root.attrib) == ["tests", "failures", "errors", "time"]
    (suite,) = list(root)
    assert suite.tag == "testsuite"
    assert suite.attrib["name"] == "velmora"
    cases = list(suite)
    assert all(case.tag == "testcase" for case in cases)
    assert len(cases) == int(suite.attrib["tests"]) == int(root.attrib["tests"]) == 10

    def count(tag: str) -> int:
        return sum(1 for case in cases if case.find(tag) is not None)

    assert int(suite.attrib["failures"]) == int(root.attrib["failures"]) == count("failure") == 2
    assert int(suite.attrib["errors"]) == int(root.attrib["errors"]) == count("error") == 1
    assert int(suite.attrib["skipped"]) == count("skipped") == 1
    assert float(root.attrib["time"]) >= 0.0 and re.fullmatch(r"\d+\.\d{3}", root.attrib["time"])
    first = cases[0]
    assert first.attrib == {"classname": "tests.test_math", "name": "test_add", "time": "0.001"}
    param = next(c for c in cases if c.attrib["name"] == "test_param[9]")
    assert param.find("failure").attrib["message"] == "AssertionError: assert 9 < 5"
    assert [c.attrib["name"] for c in cases][:3] == ["test_add", "test_sub", "test_div"], "arrival order"
    # A multi-line message with markup characters reads back exactly, from both reports.
    message = "RuntimeError: connection refused\nhost = \"db\" <primary> & 'replica'"
    connect = next(c for c in cases if c.attrib["name"] == "test_connect")
    assert connect.find("error").attrib["message"] == message
    assert by_name["tests/test_net.py::test_connect"]["message"] == message
    assert not [p for p in tmp_path.iterdir() if p.name not in {"report.json", "junit.xml"}]


def test_unwritable_report_gives_status_4_after_the_summary(tmp_path):
    missing = tmp_path / "no-such-dir" / "report.json"
    status, raw = run_in_terminal("--sleep-ms", "1", "--json", str(missing))
    assert status == 4
    lines = screen(raw)
    error = lines.index(f"error: failed to write JSON report to {missing}: No such file or directory")
    assert lines.index("  2 failed · 1 error · 5 passed · 1 skipped · 1 warning") < error


@pytest.mark.parametrize("quiet, failure_lines", [
    ("1", [" FAIL   test_div                       2.5ms",
           "      ┌ tests/test_math.py:12",
           " FAIL   test_param[ 9 ]                0.7ms",
           " ERROR  test_connect                   3.0ms",
           "  worker #2 | concurrent: tests/test_math.py::test_add"]),
    ("2", [" FAIL   tests/test_math.py::test_div:12  AssertionError: assert 3 == 4",
           " FAIL   tests/test_math.py::test_param[9]:20  AssertionError: assert 9 < 5",
           " ERROR  tests/test_net.py::test_connect:7  RuntimeError: connection refused"]),
], ids=["q", "qq"])
def test_quiet_shows_no_progress_only_failures_and_summary(quiet, failure_lines):
    status, raw = run_in_terminal("--quiet", quiet, "--sleep-ms", "30")
    assert status == 1
    assert drawn_counts(raw) == [], "no bar is drawn"
    lines = [line for line in screen(raw) if line]
    assert not [line for line in lines if line.startswith("collected")]
    # The log event still gets through, on a line of its own.
    logged = [line for line in lines if LOG_LINE.match(line)]
    assert len(logged) == 1
    lines.remove(logged[0])
    shown = [line for line in lines if line in failure_lines]
    assert shown == failure_lines
    if quiet == "2":
        assert lines[:3] == failure_lines, "one line per failure and nothing else before the summary"
    summary = lines.index("  2 failed · 1 error · 5 passed · 1 skipped · 1 warning")
    assert lines.index(failure_lines[-1]) < summary
    assert not [line for line in lines if "test_add" in line and "worker" not in line]
