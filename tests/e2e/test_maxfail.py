"""`--maxfail` is one count for the whole run. A run with workers is split into batches (tests
marked `inprocess`, tests gathered around a shared fixture in the main process, the worker
phase running beside them); however the failures fall among them, the run reports exactly
`maxfail` of them and ends with status 2."""

from __future__ import annotations

import re

import pytest
from e2e_support import write_project

FAILING_MODULE = """
    def test_first():
        assert False, "first"

    def test_second():
        assert False, "second"
"""


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    root = tmp_path_factory.mktemp("maxfail")
    files = {
        "pyproject.toml": "[tool.velmora]\n",
        "conftest.py": """
            import velmora

            @velmora.fixture(shared=True)
            def db() -> int:
                return 1
        """,
        # One batch in the main process before anything else...
        "tests/test_inprocess.py": """
            import velmora

            @velmora.mark.inprocess
            def test_in_main():
                assert False, "in main"
        """,
        # ...one gathered around the shared fixture, run in the main process beside the workers...
        "tests/test_shared.py": """
            def test_uses_db(db):
                assert False, "shared 1"

            def test_uses_db_too(db):
                assert False, "shared 2"

            def test_uses_db_again(db):
                assert False, "shared 3"
        """,
    }
    # ...and the rest for the workers.
    files.update({f"tests/test_worker_{i}.py": FAILING_MODULE for i in range(6)})
    return write_project(root, files)


TOTAL_FAILURES = 1 + 3 + 12


def failed_count(stdout: str) -> int:
    counts = re.findall(r"^\s+(\d+) failed\b", stdout, re.M)
    assert counts, stdout
    return int(counts[-1])


@pytest.mark.parametrize("maxfail", [1, 2, 3, 4, 7])
@pytest.mark.parametrize("mode", [["-n", "2"], ["--serial"]], ids=["workers", "serial"])
def test_the_run_stops_at_exactly_maxfail_failures(velmora, project, maxfail, mode):
    result = velmora("--maxfail", str(maxfail), *mode, cwd=project)
    assert failed_count(result.stdout) == maxfail, result.stdout
    assert result.stdout.count("FAILED  ") == maxfail, result.stdout
    assert result.returncode == 2, result.stdout + result.stderr


def test_without_a_limit_every_failure_is_reported(velmora, project):
    result = velmora("-n", "2", cwd=project)
    assert failed_count(result.stdout) == TOTAL_FAILURES, result.stdout
    assert result.returncode == 1
