"""Every test found, selected and run on the first run and on every later one: module fixtures on
warm runs, conftests above a subdirectory root, edits the module cache must notice, typos that
must not pass, overlapping roots, and failures remembered across narrowed runs."""

from __future__ import annotations

import json
import os
import time

import pytest
from e2e_support import write_project

MODULE_FIXTURES = {
    "pyproject.toml": "[tool.velmora]\ntestpaths = ['tests']\n",
    "tests/conftest.py": """
        import velmora
        @velmora.fixture
        def top() -> int:
            return 1
    """,
    "tests/unit/test_u.py": "def test_u(top):\n    assert top == 1, 'top'\n",
    "tests/test_a.py": """
        import velmora
        @velmora.fixture
        def local() -> int:
            return 2
        class TestK:
            @velmora.fixture
            def kf(self) -> int:
                return 3
            def test_k(self, kf, local):
                assert kf + local == 5, 'sum'
        def test_one(local):
            assert local == 2, 'local'
    """,
    "tests/test_b.py": "def test_b():\n    assert True, 'b'\n",
}


@pytest.mark.parametrize("mode", [[], ["-n", "2"]], ids=["serial", "workers"])
def test_fixtures_of_a_cached_module_are_known_on_every_run(velmora, tmp_path, mode):
    root = write_project(tmp_path / "p", MODULE_FIXTURES)
    for run in ("cold", "warm", "after touching a sibling"):
        result = velmora(*mode, cwd=root)
        assert result.returncode == 0, f"{run}: {result.stdout}{result.stderr}"
        assert "4 passed" in result.stdout, run
        if run == "warm":
            modules = json.loads((root / ".velmora_cache/timings.json").read_text())["modules"]
            cached = modules[str((root / "tests/test_a.py").resolve())]
            assert sorted(cached["fixture_names"]) == ["kf", "local"]
        (root / "tests/test_b.py").write_text("def test_b():\n    assert True, 'changed'\n")


@pytest.mark.parametrize("args", [["tests/unit"], ["tests/unit/test_u.py"], []])
def test_conftests_above_a_subdirectory_root_count(velmora, tmp_path, args):
    root = write_project(tmp_path / "p", MODULE_FIXTURES)
    result = velmora(*args, cwd=root)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "passed" in result.stdout


def test_an_edit_within_the_same_second_is_seen(velmora, tmp_path):
    root = write_project(tmp_path / "p", {"test_e.py": "def test_a():\n    assert True, 'a'\n"})
    module = root / "test_e.py"
    for _ in range(2):  # the second run may serve the module from the cache
        assert "1 passed" in velmora(cwd=root).stdout
    # Two edits inside one second, each followed by a run: the second edit keeps the size and
    # the whole-second modification time of the first.
    stamp = int(time.time()) - 30
    module.write_text("def test_a():\n    assert True, 'a'\ndef test_b():\n    assert True, 'b'\n")
    os.utime(module, ns=(stamp * 10**9 + 100, stamp * 10**9 + 100))
    assert "2 passed" in velmora(cwd=root).stdout
    module.write_text("def test_a():\n    assert True, 'a'\ndef test_c():\n    assert 0, 'c'\n")
    os.utime(module, ns=(stamp * 10**9 + 200, stamp * 10**9 + 200))
    result = velmora(cwd=root)
    assert result.returncode == 1
    assert "1 failed" in result.stdout and "test_c" in result.stdout


def test_a_module_written_just_now_is_collected_again_next_time(velmora, tmp_path):
    root = write_project(tmp_path / "p", {"test_r.py": "def test_a():\n    assert True, 'a'\n"})
    module = root / "test_r.py"
    module.write_text("def test_a():\n    assert True, 'a'\n")  # fresh: within the racy window
    assert "1 passed" in velmora(cwd=root).stdout
    module.write_text("def test_z():\n    assert 0, 'z'\n")  # same size, maybe the same time
    result = velmora(cwd=root)
    assert result.returncode == 1 and "test_z" in result.stdout


@pytest.mark.parametrize(("args", "message"), [
    (["tests/typo_dir"], "error: file or directory not found: tests/typo_dir\n"),
    (["tests/test_a.py", "nope.py"], "error: file or directory not found: nope.py\n"),
    (["tests/test_a.py::test_missing"], "error: no test matches tests/test_a.py::test_missing\n"),
    (["tests/test_a.py::TestK::test_gone"], "error: no test matches tests/test_a.py::TestK::test_gone\n"),
    (["--verbose", "full"], "error: file or directory not found: full\n"),
    (["help"], "error: file or directory not found: help\n"),
    (["debug", "tests/typo.py"], "error: file or directory not found: tests/typo.py\n"),
])
def test_paths_and_node_ids_that_match_nothing_are_usage_errors(velmora, tmp_path, args, message):
    root = write_project(tmp_path / "p", MODULE_FIXTURES)
    result = velmora(*args, cwd=root)
    assert (result.returncode, result.stderr) == (4, message)
    assert result.stdout == ""


def test_relative_paths_from_a_subdirectory(velmora, tmp_path):
    root = write_project(tmp_path / "p", MODULE_FIXTURES)
    from_cwd = velmora("unit/test_u.py", cwd=root / "tests")
    from_root = velmora("tests/unit/test_u.py", cwd=root / "tests")
    for result in (from_cwd, from_root):
        assert result.returncode == 0, result.stdout + result.stderr
        assert "1 passed" in result.stdout


def test_an_expression_that_selects_nothing_is_nothing_to_do(velmora, tmp_path):
    root = write_project(tmp_path / "p", MODULE_FIXTURES)
    result = velmora("-E", "name(nothing_like_this)", cwd=root)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize(("args", "count"), [
    (["tests", "tests/test_a.py"], 4),
    (["tests/test_a.py", "tests/test_a.py"], 2),
    (["tests/test_a.py::test_one", "tests/test_a.py::test_one"], 1),
    (["tests", "tests/test_a.py::test_one"], 3),  # the node id narrows its own file
])
def test_overlapping_roots_run_each_test_once(velmora, tmp_path, args, count):
    root = write_project(tmp_path / "p", MODULE_FIXTURES)
    result = velmora("--verbose=full", *args, cwd=root)
    assert result.returncode == 0, result.stdout + result.stderr
    assert f"collected {count} item" in result.stdout
    assert f"{count} passed" in result.stdout


def test_last_failed_survives_a_narrowed_run(velmora, tmp_path):
    root = write_project(tmp_path / "p", {
        "pyproject.toml": "",
        "tests/test_a.py": "def test_fails():\n    assert 0, 'a'\ndef test_passes():\n    assert 1, 'a'\n",
        "tests/test_b.py": "def test_b():\n    assert 1, 'b'\n",
    })
    assert velmora(cwd=root).returncode == 1
    assert velmora("tests/test_b.py", cwd=root).returncode == 0
    result = velmora("--lf", "--verbose=full", cwd=root)
    assert result.returncode == 1
    assert "collected 1 item" in result.stdout and "test_fails" in result.stdout
    # --lf over tests none of which failed runs them all, not nothing.
    result = velmora("--lf", "tests/test_b.py", cwd=root)
    assert result.returncode == 0 and "1 passed" in result.stdout


def test_trouble_with_plugin_reporters_is_reported_not_swallowed(velmora, tmp_path):
    root = write_project(tmp_path / "p", {
        "pyproject.toml": '[tool.velmora]\nplugins = ["broken"]\n',
        "broken.py": "def velmora_plugin(registry, settings):\n    registry.reporters = 5\n",
        "test_a.py": "def test_a():\n    assert True, 'a'\n",
    })
    result = velmora(cwd=root, env={"PYTHONPATH": str(root)})
    assert result.returncode == 0, result.stdout + result.stderr
    assert "1 passed" in result.stdout
    assert result.stderr.startswith("error: plugin reporters unavailable: ")
