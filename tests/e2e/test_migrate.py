"""`velmora migrate` on small pytest projects: the dry run leaves every byte, the diff applies, the
migrated suite gets pytest's outcomes, bad files are reported and left whole, exit codes."""

from __future__ import annotations

import os
import shutil
import stat
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest
from e2e_support import settle, write_project

SUITE = {
    "setup.cfg": """\
        [metadata]
        name = demo

        [tool:pytest]
        testpaths = tests
        markers =
            slow: slow tests
        xfail_strict = true
        addopts = -ra -p no:cacheprovider
    """,
    "tests/conftest.py": """\
        import pytest


        @pytest.fixture(scope="session")
        def settings():
            return {"mode": "test"}


        @pytest.fixture(params=[1, 2], ids=["one", "two"])
        def number(request):
            return request.param
    """,
    "tests/test_suite.py": """\
        import sys
        import warnings

        import pytest
        from pytest import approx

        pytestmark = pytest.mark.suite


        @pytest.fixture
        def items():
            yield [1, 2, 3]


        def test_session_fixture(settings):
            assert settings["mode"] == "test"


        def test_param_fixture(number):
            assert number in (1, 2)


        @pytest.mark.parametrize("a, b", [(1, 2), pytest.param(2, 3, id="two-three"),
                                          pytest.param(0, 0, marks=pytest.mark.xfail(reason="zero"))])
        def test_less(a, b):
            assert a < b


        @pytest.mark.skipif(sys.version_info < (3, 0), reason="py3 only")
        def test_skipif_false():
            pass


        @pytest.mark.skipif(sys.platform != "no-such-os",  # skips everywhere
                            reason="never here")
        def test_skipif_true():
            raise AssertionError("must not run")


        @pytest.mark.skip("not ready")
        def test_skip_positional():
            raise AssertionError("must not run")


        @pytest.mark.xfail(raises=ZeroDivisionError)
        def test_xfail():
            1 / 0


        @pytest.mark.slow
        def test_custom_mark(items):
            assert sum(items) == approx(6.0)


        def test_raises_and_warns():
            with pytest.raises(ValueError, match="bad"):
                raise ValueError("bad value")
            with pytest.warns(UserWarning):
                warnings.warn("careful", UserWarning)


        def test_skip_inside():
            pytest.skip("skipped inside")


        def test_fails():
            assert 1 == 2


        class TestGroup:
            @pytest.mark.usefixtures("items")
            def test_in_class(self):
                assert pytest.approx(0.3) == 0.1 + 0.2
    """,
}


def snapshot(root: Path) -> dict[str, tuple[bytes, int, int]]:
    """Every file under `root`: its bytes, modification time and mode (links not followed)."""
    out = {}
    for path in sorted(root.rglob("*")):
        st = path.lstat()
        if stat.S_ISLNK(st.st_mode):
            out[str(path.relative_to(root))] = (os.readlink(path).encode(), st.st_mtime_ns, st.st_mode)
        elif path.is_file():
            out[str(path.relative_to(root))] = (path.read_bytes(), st.st_mtime_ns, st.st_mode)
    return out


def outcomes(junit: Path) -> dict[str, str]:
    """Test name (without file or class) -> passed, failed, error or skipped."""
    out = {}
    for case in ET.parse(junit).getroot().iter("testcase"):
        status = "passed"
        for child in case:
            if child.tag in ("failure", "error", "skipped"):
                status = {"failure": "failed", "error": "error", "skipped": "skipped"}[child.tag]
        out[case.get("name").split("::")[-1]] = status
    return out


def test_dry_run_changes_nothing_and_its_diff_is_what_write_does(velmora, tmp_path):
    root = write_project(tmp_path / "proj", SUITE)
    before = snapshot(root)
    result = velmora("migrate", cwd=root)
    assert result.returncode == 0, result.stderr
    assert snapshot(root) == before
    assert result.stdout.startswith("--- a/tests/conftest.py\n+++ b/tests/conftest.py\n")
    assert "-@pytest.mark.skip(\"not ready\")\n+@velmora.mark.skip(reason=\"not ready\")\n" in result.stdout
    assert "--- /dev/null\n+++ b/pyproject.toml\n" in result.stdout
    assert result.stderr.startswith("velmora migrate: 3 files to change")

    # The diff is a patch that git applies; it gives exactly what --write writes.
    patched = tmp_path / "patched"
    shutil.copytree(root, patched)
    applied = subprocess.run(["git", "apply", "-"], cwd=patched, input=result.stdout, text=True, capture_output=True)
    assert applied.returncode == 0, applied.stderr
    written = velmora("migrate", "--write", cwd=root)
    assert written.returncode == 0, written.stderr
    assert written.stdout.splitlines() == ["migrated tests/conftest.py", "migrated tests/test_suite.py",
                                           "migrated pyproject.toml"]
    assert {k: v[0] for k, v in snapshot(patched).items()} == {k: v[0] for k, v in snapshot(root).items()}


def test_the_migrated_suite_has_pytests_outcomes_and_a_second_run_changes_nothing(velmora, tmp_path):
    original = write_project(tmp_path / "original", SUITE)
    migrated = tmp_path / "migrated"
    shutil.copytree(original, migrated)
    result = velmora("migrate", "--write", cwd=migrated)
    assert result.returncode == 0, result.stderr
    toml = (migrated / "pyproject.toml").read_text()
    assert toml.startswith("[tool.velmora]  # moved from setup.cfg [tool:pytest]\n")
    assert 'markers = ["slow: slow tests", "suite: added by velmora migrate"]' in toml
    assert "xfail_strict = true" in toml

    after_first = snapshot(migrated)
    again = velmora("migrate", "--write", cwd=migrated)
    assert (again.returncode, again.stdout) == (0, "")
    assert again.stderr == "velmora migrate: nothing changed\n"
    assert snapshot(migrated) == after_first

    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--junitxml",
                    str(tmp_path / "pytest.xml")], cwd=original, env=env, capture_output=True, text=True)
    for path in migrated.rglob("*.py"):
        settle(path)
    ran = velmora("--junit-xml", str(tmp_path / "velmora.xml"), cwd=migrated)
    assert ran.returncode == 1, ran.stdout[-3000:] + ran.stderr[-3000:]  # test_fails fails under both
    expected = outcomes(tmp_path / "pytest.xml")
    assert len(expected) == 15
    assert outcomes(tmp_path / "velmora.xml") == expected


BAD_INPUT = {
    "pyproject.toml": '[project]\nname = "x"  # stays as it is\n',
    "tests/test_ok.py": "import pytest\n\n@pytest.mark.slow\ndef test_ok():\n    pass\n",
    "tests/test_broken.py": "import pytest\n\ndef test_a(:\n    pass\n",
    "tests/test_readonly.py": "import pytest\n\n@pytest.mark.skip('later')\ndef test_ro():\n    pass\n",
}


def test_bad_files_are_reported_and_left_whole(velmora, tmp_path):
    root = write_project(tmp_path / "proj", BAD_INPUT)
    tests = root / "tests"
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "test_out.py").write_text("import pytest\n\n@pytest.mark.slow\ndef test_out():\n    pass\n")
    (tests / "test_link.py").symlink_to(outside / "test_out.py")
    (tests / "test_latin1.py").write_bytes(b"# -*- coding: latin-1 -*-\nimport pytest\nNAME = '\xe9'\n")
    crlf = b"\xef\xbb\xbfimport pytest\r\n\r\nclass TestA:\r\n\t@pytest.mark.skipif(True,\r\n\t\treason='r')\r\n" \
           b"\tdef test_a(self):\r\n\t\tpass\r\n"
    (tests / "test_crlf.py").write_bytes(crlf)
    (tests / "test_crlf.py").chmod(0o640)
    (tests / "test_readonly.py").chmod(0o444)
    outside_before = snapshot(outside)
    before = snapshot(root)

    result = velmora("migrate", "--write", cwd=root)
    assert result.returncode == 1, result.stderr
    listed = result.stderr.splitlines()
    assert listed[:4] == [
        "tests/test_broken.py:3: does not parse ('(' was never closed); left untouched",
        "tests/test_latin1.py:1: not UTF-8 text; left untouched",
        "tests/test_link.py:1: a symbolic link to a file outside the project: not followed",
        "tests/test_readonly.py:1: read-only; left untouched",
    ]
    assert listed[4].startswith("velmora migrate: 3 files changed (")

    after = snapshot(root)
    for untouched in ("tests/test_broken.py", "tests/test_latin1.py", "tests/test_link.py", "tests/test_readonly.py"):
        assert after[untouched] == before[untouched], untouched
    assert snapshot(outside) == outside_before
    assert (tests / "test_crlf.py").read_bytes() == crlf.replace(b"import pytest", b"import velmora").replace(
        b"@pytest.mark.skipif", b"@velmora.mark.skip")
    assert stat.S_IMODE((tests / "test_crlf.py").stat().st_mode) == 0o640
    assert (tests / "test_ok.py").read_text().startswith("import velmora\n")
    toml = (root / "pyproject.toml").read_text()
    assert toml == BAD_INPUT["pyproject.toml"] + '\n[tool.velmora]\nmarkers = ["slow: added by velmora migrate"]\n'
    assert not [p for p in root.rglob("*velmora-*")], "a temporary file was left behind"


@pytest.mark.parametrize(
    ("files", "args", "code", "stderr_has"),
    [
        ({"tests/test_a.py": "import pytest\n\ndef test_a():\n    assert 1 == pytest.approx(1)\n"}, [], 0,
         "1 file to change"),
        ({"tests/test_a.py": "def test_a():\n    pass\n"}, [], 0, "velmora migrate: nothing to change"),
        ({"tests/conftest.py": "def pytest_configure(config):\n    pass\n"}, [], 1,
         "tests/conftest.py:1: pytest hook `pytest_configure`: velmora does not call it"),
        ({"tests/test_a.py": "def test_a(tmpdir):\n    pass\n"}, [], 1,
         "tests/test_a.py:1: fixture `tmpdir` is built into pytest, not velmora; use tmp_path"),
        ({}, ["no/such/dir"], 4, "error: migrate: no such file or directory: no/such/dir"),
        ({}, ["--in-place"], 4, "error: The following argument was not expected: --in-place"),
    ],
)
def test_exit_codes(velmora, tmp_path, files, args, code, stderr_has):
    root = write_project(tmp_path, {"pyproject.toml": "", **files})
    result = velmora("migrate", *args, cwd=root)
    assert result.returncode == code, result.stderr
    assert stderr_has in result.stderr


def test_given_paths_limit_the_migration(velmora, tmp_path):
    root = write_project(tmp_path, {
        "pyproject.toml": "",
        "tests/unit/test_a.py": "import pytest\n\n@pytest.mark.slow\ndef test_a():\n    pass\n",
        "tests/other/test_b.py": "import pytest\n\n@pytest.mark.db\ndef test_b():\n    pass\n",
        "tests/conftest.py": "import pytest\n\n@pytest.fixture\ndef f():\n    return 1\n",
    })
    result = velmora("migrate", "--write", "tests/unit", cwd=root)
    assert result.returncode == 0, result.stderr
    # The conftest above the given directory serves its tests: it moves with them.
    assert result.stdout.splitlines() == ["migrated tests/conftest.py", "migrated tests/unit/test_a.py",
                                          "migrated pyproject.toml"]
    assert (root / "tests/other/test_b.py").read_text().startswith("import pytest\n")
    assert "slow: added by velmora migrate" in (root / "pyproject.toml").read_text()


def test_without_test_paths_the_packages_own_modules_stay(velmora, tmp_path):
    plugin = "import pytest\n\n@pytest.fixture\ndef shipped():\n    return 1\n"
    root = write_project(tmp_path, {
        "pyproject.toml": "[project]\nname = 'pkg'\n",
        "src/pkg/pytest_plugin.py": plugin,
        "tests/helpers.py": "import pytest\n\n@pytest.fixture\ndef helper():\n    return 1\n",
        "tests/test_a.py": "from helpers import helper\n\ndef test_a(helper):\n    assert helper == 1\n",
    })
    result = velmora("migrate", "--write", cwd=root)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["migrated tests/helpers.py"]
    assert (root / "src/pkg/pytest_plugin.py").read_text() == plugin


def test_files_git_ignores_are_passed_over_unless_asked(velmora, tmp_path):
    vendored = "import pytest\n\n@pytest.mark.slow\ndef test_v():\n    pass\n"
    root = write_project(tmp_path, {
        "pyproject.toml": "",
        ".gitignore": "vendored/\n",
        "tests/test_a.py": "import pytest\n\n@pytest.mark.slow\ndef test_a():\n    pass\n",
        "tests/vendored/test_v.py": vendored,
    })
    (root / ".git").mkdir()
    result = velmora("migrate", cwd=root)
    assert "tests/vendored" not in result.stdout and "b/tests/test_a.py" in result.stdout
    result = velmora("--no-use-gitignore", "migrate", cwd=root)
    assert "+++ b/tests/vendored/test_v.py" in result.stdout
