"""Details of a report that must be true: the exception a failing `assert` in a fixture raised,
where the list of kept temporary directories is printed, which test a ResourceWarning belongs to,
and what a fixture that requests itself is told. Serial and with workers alike."""

from __future__ import annotations

import re

import pytest
from e2e_support import write_project

MODES = pytest.mark.parametrize("mode", [["--serial"], ["-n", "2"]], ids=["serial", "workers"])


@MODES
def test_an_assert_in_a_fixture_is_an_assertion_error(velmora, tmp_path, mode):
    root = write_project(tmp_path, {
        "conftest.py": """
            import velmora

            @velmora.fixture
            def checked_setup() -> int:
                value = 1
                assert value == 2, "setup check"
                return value

            @velmora.fixture
            def checked_teardown() -> int:
                yield 1
                assert 1 == 3
        """,
        "test_a.py": "def test_setup(checked_setup):\n    pass\n",
        "test_b.py": "def test_teardown(checked_teardown):\n    pass\n",
        "test_c.py": "value = 1\nassert value == 2, 'at import'\n\ndef test_never():\n    pass\n",
    })
    result = velmora(*mode, "test_a.py", "test_b.py", cwd=root)
    out = result.stdout
    assert "fixture 'checked_setup' failed during setup: AssertionError: setup check" in out, out
    assert "fixture 'checked_teardown' failed during teardown: AssertionError: assert 1 == 3" in out, out
    assert "VelmoraAssertionError" not in out + result.stderr
    collection = velmora(*mode, "test_c.py", cwd=root)
    assert collection.returncode == 3
    assert "AssertionError: at import" in collection.stdout, collection.stdout
    assert "VelmoraAssertionError" not in collection.stdout + collection.stderr


@MODES
def test_kept_temporary_directories_are_listed_last(velmora, tmp_path, mode):
    files = {"pyproject.toml": "[tool.velmora]\n"}
    for i in range(4):
        files[f"test_k{i}.py"] = f"""
            def test_keeps_{i}(tmp_dir):
                (tmp_dir / "evidence").write_text("{i}")
                assert False, "keep it"

            def test_passes_{i}(tmp_dir):
                pass
        """
    root = write_project(tmp_path, files)
    result = velmora("--keep-tmp=failed", *mode, cwd=root)
    lines = (result.stdout + result.stderr).splitlines()
    heading = [i for i, line in enumerate(lines) if line == "kept temporary directories:"]
    assert len(heading) == 1, "one list for the whole run"
    listed = lines[heading[0] + 1:]
    assert len(listed) == 4 and all(line.startswith("  ") for line in listed), lines[heading[0]:]
    assert "4 failed · 4 passed" in "\n".join(lines[:heading[0]]), "the list comes after the summary"
    kept = {}
    for line in listed:
        node_id, path = line.strip().rsplit(": ", 1)
        kept[node_id.rsplit("::", 1)[1]] = path
    assert sorted(kept) == [f"test_keeps_{i}" for i in range(4)]
    for name, path in kept.items():
        assert open(f"{path}/evidence").read() == name[-1], "the directory is kept with its files"


@MODES
def test_resource_warnings_belong_to_the_test_that_left_the_resource(velmora, tmp_path, mode):
    root = write_project(tmp_path, {
        "pyproject.toml": "[tool.velmora]\n",
        "test_rw.py": """
            import gc


            class Holder:
                pass


            def test_leaks_in_a_cycle():
                holder = Holder()
                holder.itself = holder
                holder.file = open(__file__)


            def test_collects_garbage():
                gc.collect()


            def test_leaves_a_file_open():
                handle = open(__file__)


            def test_clean():
                pass
        """,
    })
    result = velmora(*mode, "--warnings", "test_rw.py", cwd=root)
    out = result.stdout
    assert result.returncode == 0, out + result.stderr
    assert "3 passed · 1 warning" in out, out
    warned = re.findall(r"┌─ (\w+)", out)
    assert warned == ["test_leaves_a_file_open"], out
    def_line = (root / "test_rw.py").read_text().splitlines().index("def test_leaves_a_file_open():") + 1
    assert f"test_rw.py:{def_line}: ResourceWarning: unclosed file" in out, "shown at the test's def line"
    assert "velmora/_bridge" not in out


def test_a_fixture_that_requests_itself_says_so(velmora, tmp_path):
    root = write_project(tmp_path, {
        "test_self.py": """
            import velmora

            @velmora.fixture
            def s(s) -> int:
                return s + 1

            def test_s(s):
                pass
        """,
        "conftest.py": """
            import velmora

            @velmora.fixture
            def base() -> int:
                return 1
        """,
        "sub/test_override.py": """
            import velmora

            @velmora.fixture
            def base(base) -> int:
                return base + 1

            def test_base(base):
                assert base == 2, "an override builds on the outer definition"
        """,
    })
    result = velmora(cwd=root)
    assert "fixture 's' requests itself" in result.stdout, result.stdout
    assert "did you mean" not in result.stdout
    assert "1 error · 1 passed" in result.stdout
