"""Selecting what runs: node ids, globs, expressions and previous failures."""

from __future__ import annotations

import pytest
from e2e_support import write_project

FILES = {
    "pyproject.toml": '[tool.velmora]\nmarkers = ["slow: slow tests"]\n',
    "test_a.py": """
        import velmora
        vel_mark = [velmora.mark.slow]
        def test_one():
            assert True, "one"
        class TestGroup:
            def test_in_class(self):
                assert True, "in class"
            def test_other(self):
                assert True, "other"
    """,
    "test_b.py": """
        import os
        def test_fails():
            assert os.environ.get("FIXED") == "1", "needs FIXED"
        def test_passes():
            assert True, "passes"
    """,
}


def names(stdout: str) -> list[str]:
    return [line.split("::", 1)[1] for line in stdout.splitlines() if "::" in line and line.startswith(" ")]


@pytest.mark.parametrize(
    "args, summary",
    [
        (["test_a.py::TestGroup"], "2 passed"),
        (["test_a.py::*other"], "1 passed"),
        (["-E", "mark(slow)"], "3 passed"),
        (["-E", "name(in_class) | name(passes)"], "2 passed"),
    ],
)
def test_selectors(velmora, tmp_path, args, summary):
    root = write_project(tmp_path, FILES)
    result = velmora(*args, cwd=root)
    assert summary in result.stdout, result.stdout + result.stderr


def test_an_invalid_expression_ends_the_run_with_its_diagnostic(velmora, tmp_path):
    root = write_project(tmp_path, FILES)
    result = velmora("-E", "name(", cwd=root)
    assert result.returncode == 3
    assert "expected RParen, got end of input" in result.stdout
    assert "passed" not in result.stdout


def test_last_failed_and_failed_first(velmora, tmp_path):
    order = tmp_path / "order.txt"
    root = write_project(tmp_path / "p", {
        "test_b.py": f"""
            import os
            def log(name):
                with open({str(order)!r}, "a") as f:
                    f.write(name + "\\n")
            def test_passes():
                log("test_passes")
            def test_fails():
                log("test_fails")
                assert os.environ.get("FIXED") == "1", "needs FIXED"
        """,
    })
    assert velmora(cwd=root).returncode == 1
    only = velmora("--lf", cwd=root)
    assert "1 failed" in only.stdout and "passed" not in only.stdout
    order.write_text("")
    first = velmora("--ff", cwd=root, env={"FIXED": "1"})
    assert first.returncode == 0 and "2 passed" in first.stdout
    assert order.read_text().split() == ["test_fails", "test_passes"]
    assert "no recorded failures" in velmora("--lf", cwd=root, env={"VELMORA_LOG": "info"}).stderr
