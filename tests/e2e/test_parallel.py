"""Parallel runs with real worker processes."""

from __future__ import annotations

import os
import re

import pytest
from e2e_support import children_left, write_project


def worker_processes() -> list[str]:
    return [line for line in children_left() if "velmora._bridge.worker" in line]


@pytest.fixture(autouse=True)
def no_worker_outlives_a_test():
    yield
    assert worker_processes() == []


def suite(tmp_path, extra: dict[str, str] | None = None):
    files = {}
    for m in range(6):
        files[f"test_m{m}.py"] = (
            "import velmora\n"
            f"@velmora.parametrize('n', [1, 2, 3])\ndef test_p{m}(n):\n    assert n != 2 or {m} != 3, 'fails once'\n"
            f"def test_skip{m}():\n    velmora.skip('not today')\n"
        )
    files.update(extra or {})
    return write_project(tmp_path, files)


def outcomes(stdout: str) -> str:
    return re.findall(r"^\s+(\d+ \w+(?: · \d+ \w+)*)$", stdout, re.M)[-1]


def test_two_workers_give_the_outcomes_of_a_serial_run(velmora, tmp_path):
    root = suite(tmp_path)
    serial = velmora("--serial", cwd=root)
    parallel = velmora("-n", "2", "-v", cwd=root)
    assert serial.returncode == parallel.returncode == 1
    assert outcomes(serial.stdout) == outcomes(parallel.stdout) == "1 failed · 17 passed · 6 skipped"
    assert "scheduling: 2 workers (explicit --workers 2)" in parallel.stderr
    assert "worker #" in parallel.stdout  # the failure shows which worker ran it


def test_a_crashing_test_costs_only_its_group(velmora, tmp_path):
    root = suite(tmp_path, {"test_crash.py": "import os\ndef test_a():\n    pass\ndef test_dies():\n    os._exit(1)\ndef test_after():\n    pass\n"})
    result = velmora("-n", "2", cwd=root)
    assert result.returncode == 1
    assert result.stdout.count("Worker subprocess exited unexpectedly") == 2  # test_dies and test_after
    assert "18 passed" in result.stdout  # 17 from the suite and test_a; the other workers went on


def test_stray_output_on_the_workers_stdout_costs_nothing(velmora, tmp_path):
    root = suite(tmp_path, {"test_noise.py": "import os, sys\ndef test_noise():\n    print('hello')\n    os.write(1, b'not json\\n')\n    sys.stdout.flush()\n"})
    result = velmora("-n", "2", cwd=root)
    assert "1 failed · 18 passed · 6 skipped" in result.stdout


def test_exitfirst_stops_the_parallel_phase(velmora, tmp_path):
    root = suite(tmp_path)
    result = velmora("-n", "2", "-x", cwd=root)
    assert result.returncode == 2, result.stdout
    assert "1 failed" in result.stdout


def test_inprocess_tests_stay_in_the_main_process(velmora, tmp_path):
    main_pid = tmp_path / "main.pid"
    parent_pid = tmp_path / "parent.pid"
    root = suite(tmp_path / "p", {
        "test_where.py": (
            "import os, velmora\n"
            f"@velmora.mark.inprocess\ndef test_here():\n    open({str(main_pid)!r}, 'w').write(str(os.getpid()))\n"
            f"def test_there():\n    open({str(parent_pid)!r}, 'w').write(str(os.getppid()))\n"
        ),
    })
    result = velmora("-n", "2", "-v", cwd=root)
    assert "scheduling: 1 inprocess tests (main)" in result.stderr
    assert main_pid.read_text() == parent_pid.read_text()  # the worker's parent is the runner itself


def test_shared_fixtures_gather_their_tests_in_the_main_process(velmora, tmp_path):
    root = suite(tmp_path, {
        "conftest.py": "import velmora\n@velmora.fixture(shared=True)\ndef db() -> int:\n    return 1\n",
        "test_db.py": "def test_a(db):\n    assert db, 'db'\ndef test_b(db):\n    assert db, 'db'\n",
    })
    result = velmora("-n", "2", "-v", cwd=root)
    assert "scheduling: auto-arranged 2 tests by shared fixtures (db)" in result.stderr
    assert "1 failed · 19 passed · 6 skipped" in result.stdout


def test_a_worker_silent_past_the_watchdog_is_killed(velmora, tmp_path):
    # The test blocks the timer signal, so only the runner's watchdog (timeout + 30 s) ends it.
    root = suite(tmp_path, {
        "pyproject.toml": "[tool.velmora]\ntimeout = 1\n",
        "test_hang.py": "import signal, time\ndef test_hangs():\n    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGALRM})\n    time.sleep(120)\n",
    })
    result = velmora("-n", "2", cwd=root, timeout=180)
    assert result.returncode == 1
    assert "Worker subprocess unresponsive after 31s" in result.stdout
    assert "worker subprocess unresponsive; killing" in result.stderr


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two CPUs to prefer workers")
def test_a_cold_run_starts_workers_only_for_tests_that_take_time(velmora, tmp_path):
    # 300 quick tests: starting workers would cost more than it saves.
    quick = write_project(tmp_path / "quick", {f"test_q{m}.py": "".join(
        f"def test_{i}():\n    assert {i} >= 0\n" for i in range(30)) for m in range(10)})
    decided = velmora("-v", cwd=quick)
    assert decided.returncode == 0, decided.stderr
    assert "scheduling: serial (est. " in decided.stderr
    # Sleeps written in the tests tell the prescan they take time: two seconds' worth.
    sleepy = write_project(tmp_path / "sleepy", {f"test_s{m}.py": "import time\n" + "".join(
        f"def test_{i}():\n    time.sleep(0.2)\n" for i in range(5)) for m in range(2)})
    decided = velmora("-v", cwd=sleepy)
    assert decided.returncode == 0, decided.stderr
    assert "scheduling: parallel (est. " in decided.stderr
