"""`velmora query RESOURCE --fzf` with a stand-in `fzf` first on PATH that records the arguments and
the list it was given, and the errors that end the query before fzf starts."""

from __future__ import annotations

import json
import os
import sys
from pathlib import Path

import pytest
from e2e_support import write_project

PROJECT = {
    "tests/conftest.py": """
        import velmora

        @velmora.fixture
        def db() -> str:
            return "db"

        @velmora.fixture(shared=True)
        def config() -> dict:
            return {}

        def make_user():
            return {}
    """,
    "tests/test_a.py": """
        import velmora

        def test_x():
            pass

        class TestK:
            @velmora.mark.slow
            def test_y(self):
                pass
    """,
}

COMMON = [
    "--ansi",
    "--delimiter=\t",
    "--with-nth=1..",
    None,  # the preview, per resource
    "--preview-window=right:50%:wrap",
    "--bind=ctrl-y:execute-silent(echo -n {1} | xclip -selection clipboard 2>/dev/null"
    " || echo -n {1} | pbcopy 2>/dev/null)",
    "--bind=ctrl-e:execute($EDITOR {2} 2>/dev/null)",
]


def expected_arguments(resource: str, tail: list[str]) -> list[str]:
    args = list(COMMON)
    args[3] = f"--preview=velmora query {resource} --inspect {{1}} --color always"
    return args + tail


@pytest.fixture
def project(tmp_path: Path) -> Path:
    return write_project(tmp_path / "project", PROJECT).resolve()


class FakeFzf:
    """An executable `fzf` in its own directory that writes what it got to a JSON file."""

    def __init__(self, root: Path, exit_code: int = 0) -> None:
        self.bin = root / "fake-bin"
        self.bin.mkdir()
        self.record = root / "fzf-record.json"
        script = self.bin / "fzf"
        script.write_text(
            f"#!{sys.executable}\n"
            "import json, sys\n"
            "data = {'argv': sys.argv[1:], 'stdin': sys.stdin.read()}\n"
            f"open({str(self.record)!r}, 'w').write(json.dumps(data))\n"
            f"sys.exit({exit_code})\n")
        script.chmod(0o755)

    @property
    def env(self) -> dict[str, str]:
        return {"PATH": f"{self.bin}:{os.environ['PATH']}"}

    def recorded(self) -> dict:
        return json.loads(self.record.read_text())


def test_tests_are_handed_to_fzf_with_run_and_debug_bindings(velmora, project, tmp_path):
    fzf = FakeFzf(tmp_path)
    result = velmora("query", "tests", "--fzf", cwd=project, env=fzf.env)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    recorded = fzf.recorded()
    assert recorded["argv"] == expected_arguments("tests", [
        "--multi",
        "--bind=enter:become(velmora run {+1})",
        "--bind=ctrl-r:become(velmora debug {1})",
        "--header=TAB select │ ENTER run │ ^R debug │ ^Y copy │ ^E edit",
    ])
    test_a = project / "tests" / "test_a.py"
    assert recorded["stdin"] == f"{test_a}::test_x\n{test_a}::TestK::test_y\n"


def test_the_expression_filters_the_list(velmora, project, tmp_path):
    fzf = FakeFzf(tmp_path)
    result = velmora("query", "tests", "-E", "mark(slow)", "--fzf", cwd=project, env=fzf.env)
    assert (result.returncode, result.stderr) == (0, "")
    assert fzf.recorded()["stdin"] == f"{project / 'tests' / 'test_a.py'}::TestK::test_y\n"


def test_fixtures_come_from_the_session_with_the_tree_binding(velmora, project, tmp_path):
    fzf = FakeFzf(tmp_path)
    result = velmora("query", "fixtures", "-E", "name(/^(db|config)$/)", "--fzf", cwd=project, env=fzf.env)
    assert (result.returncode, result.stderr) == (0, "")
    recorded = fzf.recorded()
    assert recorded["argv"] == expected_arguments("fixtures", [
        "--bind=enter:execute(velmora query fixtures --tree)",
        "--header=ENTER tree │ ^Y copy │ ^E edit",
    ])
    assert sorted(recorded["stdin"].splitlines()) == ["config", "db"]


def test_helpers_carry_their_source_as_second_field(velmora, project, tmp_path):
    fzf = FakeFzf(tmp_path)
    result = velmora("query", "helpers", "--fzf", cwd=project, env=fzf.env)
    assert (result.returncode, result.stderr) == (0, "")
    recorded = fzf.recorded()
    assert recorded["argv"] == expected_arguments("helpers", ["--header=^Y copy │ ^E edit"])
    conftest = project / "tests" / "conftest.py"  # fixtures are module-level functions too
    assert recorded["stdin"] == f"config\t{conftest}\ndb\t{conftest}\nmake_user\t{conftest}\n"


def test_marks_list(velmora, project, tmp_path):
    fzf = FakeFzf(tmp_path)
    result = velmora("query", "marks", "--fzf", cwd=project, env=fzf.env)
    assert (result.returncode, result.stderr) == (0, "")
    recorded = fzf.recorded()
    assert recorded["argv"] == expected_arguments("marks", ["--header=^Y copy │ ^E edit"])
    assert recorded["stdin"] == "slow\n"


def test_leaving_fzf_with_escape_is_a_success(velmora, project, tmp_path):
    fzf = FakeFzf(tmp_path, exit_code=130)
    result = velmora("query", "tests", "--fzf", cwd=project, env=fzf.env)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    assert fzf.record.exists()


@pytest.mark.parametrize(("args", "message"), [
    (["-E", "name(foo"], "parse error: expected RParen, got end of input"),
    (["-E", "name(nomatch)"], "no results to display"),
])
def test_errors_before_fzf_starts_exit_1(velmora, project, tmp_path, args, message):
    fzf = FakeFzf(tmp_path)
    result = velmora("query", "tests", *args, "--fzf", cwd=project, env=fzf.env)
    assert (result.returncode, result.stdout, result.stderr) == (1, "", f"error: {message}\n")
    assert not fzf.record.exists()


def test_no_tests_exits_1_without_starting_fzf(velmora, tmp_path):
    project = write_project(tmp_path / "empty", {"tests/test_nothing.py": "x = 1\n"})
    fzf = FakeFzf(tmp_path)
    result = velmora("query", "tests", "--fzf", cwd=project, env=fzf.env)
    assert (result.returncode, result.stdout, result.stderr) == (1, "", "error: no results to display\n")
    assert not fzf.record.exists()


def test_without_fzf_on_the_search_path(velmora, project, tmp_path):
    empty = tmp_path / "empty-bin"
    empty.mkdir()
    result = velmora("query", "tests", "--fzf", cwd=project, env={"PATH": str(empty)})
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == "error: fzf not found. Install fzf to use --fzf.\n"
