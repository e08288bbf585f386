"""The helpers as a run shows them: approx failures with both values and the elements that differ,
and a module that skips itself while being imported."""

from __future__ import annotations

from conftest import write_project


def test_an_approx_failure_shows_both_sides_and_the_elements_not_close(velmora, tmp_path):
    root = write_project(tmp_path, {
        "pyproject.toml": "",
        "test_numbers.py": """
            import velmora

            def test_list():
                assert [1.0, 2.5, 3.0] == velmora.approx([1.0, 2.0, 3.0]), "close lists"

            def test_scalar():
                assert 0.1 + 0.2 == velmora.approx(0.4), "close numbers"
        """,
    })
    result = velmora("--color", "never", cwd=root)
    assert result.returncode == 1
    assert "+ right: approx([1.0 ± 1.0e-06, 2.0 ± 2.0e-06, 3.0 ± 3.0e-06])" in result.stdout
    assert "elements not within tolerance:\n      │    [1]  2.5 != 2.0 ± 2.0e-06" in result.stdout
    assert "- left:  0.30000000000000004" in result.stdout
    assert "+ right: approx(0.4 ± 4.0e-07)" in result.stdout


def test_a_module_that_skips_itself_at_import_is_one_skipped_entry(velmora, tmp_path):
    root = write_project(tmp_path, {
        "pyproject.toml": "",
        "test_optional.py": """
            import velmora

            numpy_like = velmora.importorskip("no_such_module_for_velmora")

            def test_uses_it():
                assert numpy_like, "never runs"
        """,
        "test_other.py": "def test_fine():\n    assert True, 'fine'\n",
    })
    result = velmora("--color", "never", "-n", "2", cwd=root)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "1 passed · 1 skipped" in result.stdout
    serial = velmora("--color", "never", cwd=root)
    assert (serial.returncode, "1 passed · 1 skipped" in serial.stdout) == (0, True)
