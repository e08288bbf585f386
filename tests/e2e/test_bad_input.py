"""Awkward projects and tests: each is reported clearly, nothing is lost, the exit code is right."""

from __future__ import annotations

import json

import pytest

from conftest import write_project


@pytest.mark.parametrize(
    "files, code, stdout_has",
    [
        ({}, 0, "collected 0 items"),
        ({"test_a.py": "def test_a():\n    assert True, 'a'\n"}, 0, "1 passed"),
        ({"test_syntax.py": "def test_a(:\n    pass\n"}, 3, "SyntaxError"),
        ({"conftest.py": "raise RuntimeError('conftest is broken')\n", "test_a.py": "def test_a():\n    pass\n"}, 3,
         "Failed to load conftest fixtures: "),
        ({"test_del.py": "import os\ndef test_deletes_itself():\n    os.remove(__file__)\ndef test_after():\n    pass\n"},
         0, "2 passed"),
        ({"test_loud.py": "import sys\ndef test_loud():\n    sys.stdout.write('x' * 5_000_000)\n    assert False, 'loud'\n"},
         1, "captured output"),
        ({"test_moves.py": "import os, sys\ndef test_chdir():\n    os.chdir('/')\n    sys.path.insert(0, '/nowhere')\n"
                           "def test_after():\n    pass\n",
          "test_z.py": "def test_z():\n    pass\n"}, 0, "3 passed"),
        ({"test_spaced dir/test_ünïcode name.py": "def test_a():\n    assert True, 'a'\n"}, 0, "1 passed"),
    ],
)
def test_awkward_projects(velmora, tmp_path, files, code, stdout_has):
    root = write_project(tmp_path, files)
    result = velmora(cwd=root)
    assert result.returncode == code, result.stdout[-3000:] + result.stderr[-3000:]
    assert stdout_has in result.stdout


@pytest.mark.parametrize("text", ['{"version": 1, "timings": {"a": {"duration_ms": 1', "not json",
                                  '{"version": 2, "timings": {}}', '{"version": 1, "timings": {"x": {"duration_ms": 1}}}'])
def test_a_bad_cache_file_is_an_empty_cache_and_is_replaced(velmora, tmp_path, text):
    root = write_project(tmp_path, {"test_a.py": "def test_a():\n    assert True, 'a'\n"})
    cache = root / ".velmora_cache" / "timings.json"
    cache.parent.mkdir()
    cache.write_text(text)
    result = velmora(cwd=root)
    assert result.returncode == 0 and result.stderr == ""
    assert list(json.loads(cache.read_text())["timings"]) == [str(root / "test_a.py") + "::test_a"]


def test_a_read_only_project_runs_and_saves_nothing(velmora, tmp_path):
    import os

    if os.geteuid() == 0:
        pytest.skip("the superuser can write anywhere")
    root = write_project(tmp_path, {"test_a.py": "def test_a():\n    assert True, 'a'\n"})
    root.chmod(0o555)
    try:
        result = velmora(cwd=root)
    finally:
        root.chmod(0o755)
    assert result.returncode == 0 and result.stderr == ""
    assert not (root / ".velmora_cache").exists()
