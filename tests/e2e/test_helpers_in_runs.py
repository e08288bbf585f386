"""The helpers as a run shows them: approx failures with both values and the elements that differ,
and a module that skips itself while being imported."""

from __future__ import annotations

from e2e_support import write_project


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


def test_string_conditions_of_skip_and_xfail_are_evaluated_in_the_module(velmora, tmp_path):
    root = write_project(tmp_path, {
        "pyproject.toml": "",
        "test_conditions.py": """
            import velmora

            LIMIT = 3

            @velmora.mark.skip("sys.version_info < (3, 0)")
            def test_runs():
                pass

            @velmora.mark.skip("LIMIT > 2 and os.sep == '/'")
            def test_skipped():
                pass

            @velmora.mark.xfail("platform.system() != 'NoSuchSystem'", reason="known")
            def test_expected():
                assert False, "fails"

            @velmora.mark.skip("no_such_name > 1")
            def test_bad_condition():
                pass
        """,
    })
    result = velmora("--color", "never", "--json", "r.json", cwd=root)
    import json

    tests = {t["name"].rsplit("::", 1)[1]: t for t in json.loads((root / "r.json").read_text())["results"]["tests"]}
    assert tests["test_runs"]["status"] == "passed"
    assert tests["test_skipped"]["status"] == "skipped"
    assert tests["test_skipped"]["message"] == "condition: LIMIT > 2 and os.sep == '/'"
    assert tests["test_expected"]["status"] == "skipped"  # xfailed, as CTRF writes it
    assert tests["test_bad_condition"]["status"] == "failed"
    assert ("cannot evaluate the condition 'no_such_name > 1' of mark skip: NameError: name 'no_such_name' is "
            "not defined") in result.stdout
