"""Tests that misbehave on purpose, run serially and on two workers.

Each row is one hostile test between two well-behaved ones in its module, next to two innocent
modules. The row states what the run reports (the summary's counts), its exit code and anything
its output must show; every run must leave no process of ours behind. The innocent tests always
pass: a hostile test costs at most its own result, and in a worker that dies with it, the results
its module still owed.
"""

from __future__ import annotations

import re

import pytest
from e2e_support import tracked_run, write_project

# Finds the worker's private result descriptor the way a hostile test would: the highest pipe open
# for writing only. Serially there is none, and the test does nothing.
PROTOCOL_FD = """
import fcntl, os, sys

def protocol_fd():
    if getattr(sys.modules["__main__"].__spec__, "name", "") != "velmora._bridge.worker":
        return None
    for fd in range(1023, 2, -1):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
            flags = fcntl.fcntl(fd, fcntl.F_GETFL)
        except OSError:
            continue
        if target.startswith("pipe:") and flags & os.O_ACCMODE == os.O_WRONLY:
            return fd
    return None
"""

EIGHT_MB = 8 * 1024 * 1024


class Row:
    """`serial` and `parallel`: (exit code, the summary's counts or None for no summary, a text the
    output must show or "")."""

    def __init__(self, body: str, serial: tuple, parallel: tuple, header: str = "", decorator: str = "",
                 args: str = ""):
        self.body, self.header, self.decorator, self.args = body, header, decorator, args
        self.expected = {"serial": serial, "parallel": parallel}


LOST = "Worker subprocess exited unexpectedly"
ROWS = {
    # The runner's own process cannot outlive a test that ends it: serially the run ends with it.
    "os._exit": Row("import os\n    os._exit(3)", (3, None, ""), (1, "2 errors · 7 passed", LOST)),
    "segfault": Row("import ctypes\n    ctypes.string_at(0)", (-11, None, ""), (1, "2 errors · 7 passed", LOST)),
    "hang with a timeout mark": Row("import time\n    time.sleep(300)", (1, "1 timeout · 8 passed", ""),
                                    (1, "1 timeout · 8 passed", ""), decorator="@velmora.mark.timeout(1)\n"),
    "hang under the configured timeout": Row("import time\n    time.sleep(300)", (1, "1 timeout · 8 passed", ""),
                                             (1, "1 timeout · 8 passed", "")),
    "closes sys.stdin": Row("import sys\n    sys.stdin.close()", (0, "9 passed", ""), (0, "9 passed", "")),
    "closes sys.stdout": Row("import sys\n    sys.stdout.close()", (0, "9 passed", ""), (0, "9 passed", "")),
    "closes fd 0": Row("import os\n    os.close(0)", (0, "9 passed", ""), (0, "9 passed", "")),
    "closes fd 1": Row("import os\n    os.close(1)", (0, "9 passed", ""), (0, "9 passed", "")),
    # Serially KeyboardInterrupt stops the run as Ctrl-C does; in a worker it is the test's error.
    "raises KeyboardInterrupt": Row("raise KeyboardInterrupt", (2, "1 passed", "interrupted: "),
                                    (1, "1 error · 8 passed", "KeyboardInterrupt")),
    "raises SystemExit": Row("raise SystemExit(3)", (1, "1 failed · 8 passed", "SystemExit: 3"),
                             (1, "1 failed · 8 passed", "SystemExit: 3")),
    "surrogate in a message": Row("assert False, 'bad \\ud800 text'", (1, "1 failed · 8 passed", "bad \\ud800 text"),
                                  (1, "1 failed · 8 passed", "bad \\ud800 text")),
    "surrogate in an id": Row("assert s == 'ok', 'only ok'", (1, "1 failed · 9 passed", "x\\ud800y - test_b_hostile"),
                              (1, "1 failed · 9 passed", "x\\ud800y - test_b_hostile"),
                              decorator="@velmora.parametrize('s', ['ok', 'x\\ud800y'])\n", args="s"),
    "8 MB on each stream": Row(f"import sys\n    sys.stdout.write('o' * {EIGHT_MB})\n"
                               f"    sys.stderr.write('e' * {EIGHT_MB})\n    assert False, 'loud'",
                               (1, "1 failed · 8 passed", "captured output"),
                               (1, "1 failed · 8 passed", "captured output")),
    "malformed line on the protocol descriptor": Row(
        "fd = protocol_fd()\n    if fd is not None:\n"
        "        os.write(fd, b'{\"node_id\": ' + b'x' * 5_000_000 + b'\\n')",
        (0, "9 passed", ""), (0, "9 passed", "bad worker output"), header=PROTOCOL_FD),
}


def hostile_project(root, row: Row):
    hostile = (
        "import velmora\n" + row.header + "\n"
        "def test_a_before():\n    assert True, 'before'\n\n"
        f"{row.decorator}def test_b_hostile({row.args}):\n    {row.body}\n\n"
        "def test_c_after():\n    assert True, 'after'\n")
    innocent = "".join(f"def test_{i}():\n    assert True, 'innocent'\n" for i in range(3))
    write_project(root, {
        "pyproject.toml": "[tool.velmora]\nmin_parallel_tests = 0\ntimeout = 2\n",
        "test_hostile.py": hostile,
        "test_innocent1.py": innocent,
        "test_innocent2.py": innocent,
    })


def summary(output: str) -> str | None:
    found = re.findall(r"^\s+(\d+ \w+(?: · \d+ \w+)*)\s*$", output, re.M)
    return found[-1] if found else None


@pytest.mark.parametrize("mode, args", [("serial", ["--serial"]), ("parallel", ["-n", "2"])])
@pytest.mark.parametrize("name", list(ROWS))
def test_a_hostile_test_costs_only_its_own_result(tmp_path, name, mode, args):
    row = ROWS[name]
    hostile_project(tmp_path, row)
    run = tracked_run(["--color", "never", *args], tmp_path, timeout=90)
    output = run["output"]
    code, counts, shows = row.expected[mode]
    assert run["exit"] == code, output[-3000:]
    assert summary(output) == counts, output[-3000:]
    assert shows in output, output[-3000:]
    assert run["leftovers"] == []
    if counts is not None:
        # Whatever went wrong is said briefly: a 5 MB bad line is not echoed back.
        assert len(output) < 3 * EIGHT_MB
        assert "x" * 1000 not in output
