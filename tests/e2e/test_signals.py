"""Signals to a running run: Ctrl-C at a terminal, SIGTERM and SIGHUP from a supervisor, SIGKILL.

Each test marks the moment to signal by files its hanging tests write once they run, and counts
the processes the run left behind among those it started (tracked_run.py).
"""

from __future__ import annotations

import subprocess

import pytest
from e2e_support import VELMORA, tracked_run, write_project

PASSING = 6


def hanging_project(root, modules: int):
    """`modules` modules of PASSING quick tests followed by one that hangs, each a parallel group."""
    markers = root / "running"
    markers.mkdir(parents=True)
    files = {"pyproject.toml": "[tool.velmora]\nmin_parallel_tests = 0\n"}
    for m in range(modules):
        quick = "".join(f"def test_{i}():\n    assert True, 'quick'\n" for i in range(PASSING))
        files[f"test_m{m}.py"] = quick + (
            "import os, time\n"
            "def test_zz_hang():\n"
            f"    open(os.path.join({str(markers)!r}, str(os.getpid())), 'w').close()\n"
            "    time.sleep(300)\n")
    write_project(root, files)
    return markers


RUNS = [pytest.param(["--serial"], 1, id="serial"), pytest.param(["-n", "2"], 2, id="parallel")]


def assert_ended_as_interrupted(run: dict, finished: int, cause: str, code: int, root) -> None:
    output = run["output"]
    assert run["exit"] == code, output[-3000:]
    assert f"{finished} passed" in output and "error" not in output.split("════")[-2], output[-3000:]
    assert f"interrupted: the run was stopped {cause}; results are partial and the cache was not updated" in output
    assert not (root / ".velmora_cache").exists()
    assert run["leftovers"] == []


@pytest.mark.parametrize("args, hanging", RUNS)
def test_ctrl_c_at_a_terminal_reaches_the_whole_group_and_only_the_runner_acts(tmp_path, args, hanging):
    markers = hanging_project(tmp_path, 2)
    run = tracked_run(["--color", "never", *args], tmp_path, use_pty=True, signal="INT", to="group",
                      wait_files=hanging, marker_dir=markers)
    assert_ended_as_interrupted(run, PASSING * hanging, "with Ctrl-C", 2, tmp_path)


@pytest.mark.parametrize("sig, cause, code", [("TERM", "by SIGTERM", 143), ("HUP", "by SIGHUP", 129)])
@pytest.mark.parametrize("args, hanging", RUNS)
def test_sigterm_and_sighup_end_the_run_like_an_interrupt(tmp_path, args, hanging, sig, cause, code):
    markers = hanging_project(tmp_path, 2)
    run = tracked_run(["--color", "never", *args], tmp_path, signal=sig, to="runner", wait_files=hanging,
                      marker_dir=markers)
    assert_ended_as_interrupted(run, PASSING * hanging, cause, code, tmp_path)


def test_workers_die_with_a_runner_killed_outright(tmp_path):
    markers = hanging_project(tmp_path, 2)
    run = tracked_run(["--color", "never", "-n", "2"], tmp_path, signal="KILL", to="runner", wait_files=2,
                      marker_dir=markers)
    assert run["exit"] == -9
    assert run["leftovers"] == []


def test_a_warm_run_stopped_inside_a_batch_reports_the_tests_before_it(tmp_path):
    """On a warm run quick tests run in batches; a signal in the middle of one ends the run as it
    ends any other: the tests that finished are reported, the cache stays as it was."""
    markers = tmp_path / "running"
    markers.mkdir()
    trigger = tmp_path / "hang-now"
    quick = "".join(f"def test_{i}():\n    assert True, 'quick'\n" for i in range(PASSING))
    root = write_project(tmp_path / "p", {"test_m0.py": quick + (
        "import os, time\n"
        "def test_zz_hangs_the_second_time():\n"
        f"    if os.path.exists({str(trigger)!r}):\n"
        f"        open(os.path.join({str(markers)!r}, str(os.getpid())), 'w').close()\n"
        "        time.sleep(300)\n")})
    first = subprocess.run([VELMORA, "--serial"], cwd=root, capture_output=True, text=True, timeout=120)
    assert first.returncode == 0, first.stdout
    cache = (root / ".velmora_cache" / "timings.json").read_bytes()
    trigger.touch()
    run = tracked_run(["--color", "never", "--serial"], root, signal="TERM", to="runner", wait_files=1,
                      marker_dir=markers)
    output = run["output"]
    assert run["exit"] == 143, output[-3000:]
    assert f"{PASSING} passed" in output, output[-3000:]
    assert "interrupted: the run was stopped by SIGTERM" in output
    assert (root / ".velmora_cache" / "timings.json").read_bytes() == cache
    assert run["leftovers"] == []
