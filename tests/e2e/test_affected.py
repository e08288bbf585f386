"""`--affected`: only the test files that git changes can influence."""

from __future__ import annotations

import subprocess

import pytest
from e2e_support import write_project


def git(root, *args):
    subprocess.run(["git", *args], cwd=root, check=True, capture_output=True,
                   env={"GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@t", "GIT_COMMITTER_NAME": "t",
                        "GIT_COMMITTER_EMAIL": "t@t", "PATH": "/usr/bin:/bin", "HOME": str(root)})


@pytest.fixture
def repo(tmp_path):
    root = write_project(tmp_path, {
        "pyproject.toml": "[tool.velmora]\n",
        "README.md": "hello\n",
        "app/__init__.py": "",
        "app/models.py": "X = 1\n",
        "app/views.py": "Y = 2\n",
        "tests/conftest.py": "",
        "tests/test_models.py": "from app.models import X\ndef test_m():\n    assert X == 1, 'x'\n",
        "tests/test_views.py": "def test_v():\n    import app.views\n    assert app.views.Y == 2, 'y'\n",
        "tests/unit/test_deep.py": "def test_d():\n    assert True, 'd'\n",
        "other/__init__.py": "",
        "other/util.py": "",
        "other/test_other.py": "from . import util\ndef test_o():\n    assert True, 'o'\n",
    })
    git(root, "init", "-q")
    git(root, "add", "-A")
    git(root, "commit", "-q", "-m", "start")
    return root


def ran(result) -> set[str]:
    return {line.split("::")[1] for line in result.stdout.splitlines() if "::" in line}


@pytest.mark.parametrize(
    "change, expected",
    [
        ("README.md", None),
        ("app/models.py", "2 passed"),            # from app.models import X; import app.views (shared package)
        ("tests/conftest.py", "3 passed"),        # everything under tests/
        ("app/__init__.py", "2 passed"),
        ("pyproject.toml", "4 passed"),
        ("other/test_other.py", "1 passed"),
    ],
)
def test_changes_select_their_tests(velmora, repo, change, expected):
    path = repo / change
    path.write_text(path.read_text() + "\n# changed\n")
    result = velmora("--affected", "-v", cwd=repo, env={"VELMORA_LOG": "info", "PYTHONPATH": str(repo)})
    assert result.returncode == 0, result.stdout + result.stderr
    if expected is None:
        assert result.stdout == "no changes detected \u2014 nothing to test\n"
        assert not (repo / ".velmora_cache").exists()
    else:
        assert expected in result.stdout


@pytest.mark.parametrize(
    "files, expected",
    [
        ({"tests/test_new.py": "def test_n():\n    assert True, 'n'\n"}, "1 passed"),
        # A new module of a package the tests import.
        ({"app/extra.py": "Z = 3\n"}, "passed"),
        ({"tests/ignored/test_i.py": "def test_i():\n    assert True, 'i'\n", ".gitignore": "ignored/\n"}, None),
    ],
)
def test_untracked_files_count_as_changed(velmora, repo, files, expected):
    for rel, text in files.items():
        (repo / rel).parent.mkdir(parents=True, exist_ok=True)
        (repo / rel).write_text(text)
    if ".gitignore" in files:
        git(repo, "add", ".gitignore")
        git(repo, "commit", "-q", "-m", "ignore")
    result = velmora("--affected", cwd=repo, env={"PYTHONPATH": str(repo)})
    assert result.returncode == 0, result.stdout + result.stderr
    if expected is None:
        assert result.stdout == "no changes detected \u2014 nothing to test\n"
    else:
        assert expected in result.stdout


def test_outside_git_every_test_runs_after_a_warning(velmora, tmp_path):
    root = write_project(tmp_path, {"test_a.py": "def test_a():\n    assert True, 'a'\n"})
    result = velmora("--affected", cwd=root)
    assert result.returncode == 0
    assert "--affected filtering failed (--affected requires a git repository), running all tests" in result.stderr
    assert "1 passed" in result.stdout


def test_an_early_end_writes_no_coverage_report(velmora, repo):
    (repo / "README.md").write_text("changed\n")
    result = velmora("--affected", "--cov", cwd=repo)
    assert result.returncode == 0
    assert result.stdout == "no changes detected \u2014 nothing to test\n"
