"""Options and settings users of other test runners bring along: -k, -m, -s, --collect-only, and
the [tool.velmora] keys filterwarnings, xfail_strict, doctest_optionflags, pythonpath, addopts."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest
from e2e_support import write_project

MODULE = """
    import velmora as pytest


    @pytest.mark.slow
    def test_login_slow():
        pass


    @pytest.mark.db
    def test_Logout():
        pass


    @pytest.mark.slow
    @pytest.mark.db
    def test_both():
        pass


    class TestLogin:
        def test_form(self):
            pass

        @pytest.mark.parametrize("user", ["admin", "guest"])
        def test_user(self, user):
            pass
"""


@pytest.fixture(scope="module")
def selection_project(tmp_path_factory) -> Path:
    root = tmp_path_factory.mktemp("habits")
    return write_project(root, {
        "pyproject.toml": '[tool.velmora]\nmarkers = ["slow: slow", "db: database"]\n',
        "test_habits.py": MODULE,
        "test_other.py": "def test_unrelated():\n    pass\n",
    })


def _collected(velmora, root: Path, *args: str) -> list[str]:
    result = velmora("--collect-only", *args, cwd=root)
    assert result.returncode == 0, result.stdout + result.stderr
    return [line.split("::", 1)[1] for line in result.stdout.splitlines()]


def _pytest_collected(root: Path, *args: str) -> list[str]:
    side = root.parent / f"{root.name}_pytest"
    if not side.exists():
        side.mkdir()
        for name in ("test_habits.py", "test_other.py"):
            text = (root / name).read_text().replace("import velmora as pytest", "import pytest")
            (side / name).write_text(text)
        (side / "pytest.ini").write_text("[pytest]\nmarkers =\n    slow\n    db\n")
    out = subprocess.run([sys.executable, "-m", "pytest", "--collect-only", "-q", "-p", "no:cacheprovider", *args],
                         cwd=side, capture_output=True, text=True)
    return [line.split("::", 1)[1] for line in out.stdout.splitlines() if "::" in line]


# (-k or -m expression, the equivalent -E expression)
SELECTIONS = [
    (["-k", "login"], "name(/(?i)::.*login|login[^\\x2f]*::/) | mark(/(?i)login/)"),
    (["-k", "LOGOUT or form"], "name(/(?i)logout/) | name(/(?i)form/)"),
    (["-k", "login and not slow"], "name(/(?i)login/) & !mark(slow)"),
    (["-k", "not (login or both)"], "!name(/(?i)login/) & !name(both)"),
    (["-k", "admin"], "name(admin)"),
    (["-k", "habits and user"], "name(test_habits) & name(user)"),
    (["-m", "slow"], "mark(=slow)"),
    (["-m", "slow and not db"], "mark(=slow) & !mark(=db)"),
    (["-m", "db or slow"], "mark(=db) | mark(=slow)"),
    (["-m", "not slow", "-k", "login"], "!mark(=slow) & name(/(?i)login/)"),
]


@pytest.mark.parametrize("args, expression", SELECTIONS, ids=[" ".join(a) for a, _ in SELECTIONS])
def test_k_and_m_select_as_the_equivalent_expression_and_as_pytest(velmora, selection_project, args, expression):
    ours = _collected(velmora, selection_project, *args)
    assert ours, args
    assert ours == _collected(velmora, selection_project, "-E", expression)
    assert sorted(ours) == sorted(_pytest_collected(selection_project, *args))


def test_k_m_and_e_combine(velmora, selection_project):
    ours = _collected(velmora, selection_project, "-E", "name(Login)", "-k", "user", "-m", "not slow")
    assert ours == ["TestLogin::test_user[admin]", "TestLogin::test_user[guest]"]


@pytest.mark.parametrize("args, message", [
    (["-k", "login and"], 'invalid -k expression "login and": expected a name, \'not\' or \'(\' at column 10, '
                          "got the end of the expression"),
    (["-k", "(login"], 'invalid -k expression "(login": expected \')\' to close the \'(\' of column 1 at column 7, '
                       "got the end of the expression"),
    (["-k", "login)"], 'invalid -k expression "login)": unexpected \')\' at column 6'),
    (["-k", "a, b"], 'invalid -k expression "a, b": unexpected character \',\' at column 2'),
    (["-m", "slow or"], 'invalid -m expression "slow or": expected a name, \'not\' or \'(\' at column 8, '
                        "got the end of the expression"),
    (["-m", "not"], 'invalid -m expression "not": expected a name, \'not\' or \'(\' at column 4, '
                    "got the end of the expression"),
])
def test_a_bad_k_or_m_is_a_usage_error_naming_the_column(velmora, selection_project, args, message):
    for command in ("run", "debug"):
        result = velmora(command, *args, cwd=selection_project)
        assert (result.returncode, result.stdout, result.stderr) == (4, "", f"error: {message}\n")


def test_collect_only_lists_what_would_run_and_runs_nothing(velmora, tmp_path):
    root = write_project(tmp_path, {
        "pyproject.toml": "",
        "test_side_effect.py": """
            from pathlib import Path

            def test_writes():
                Path(__file__).with_name("ran.txt").write_text("ran")

            def test_other():
                pass
        """,
    })
    result = velmora("--collect-only", "-k", "writes", cwd=root)
    assert (result.returncode, result.stdout) == (0, f"{root / 'test_side_effect.py'}::test_writes\n")
    assert not (root / "ran.txt").exists()
    assert velmora("--collect-only", "-k", "nothing_matches", cwd=root).stdout == ""


def test_s_lets_output_through(velmora, tmp_path):
    root = write_project(tmp_path, {
        "pyproject.toml": "",
        "test_out.py": "def test_prints():\n    print('hello from the test')\n",
    })
    assert "hello from the test" in velmora("-s", cwd=root).stdout
    assert "hello from the test" not in velmora(cwd=root).stdout


# ---- [tool.velmora] settings --------------------------------------------------------------------

SETTINGS_PROJECT = {
    "pyproject.toml": """
        [tool.velmora]
        filterwarnings = ["error::UserWarning", "ignore:hush:UserWarning", "bogus::UserWarning",
                          "error::NoSuchWarning"]
        xfail_strict = true
        doctest_optionflags = "NORMALIZE_WHITESPACE ELLIPSIS NOT_A_FLAG"
        pythonpath = ["src", "lib"]
        addopts = ["--color", "never", "-m", "not slow"]
        markers = ["slow: slow"]
    """,
    "src/onpath.py": "VALUE = 'from src'\n",
    "lib/alsoonpath.py": "VALUE = 'from lib'\n",
    "test_settings.py": """
        import warnings

        import velmora
        import onpath
        import alsoonpath


        def test_pythonpath():
            assert (onpath.VALUE, alsoonpath.VALUE) == ("from src", "from lib"), "both entries"


        def test_warning_is_an_error():
            warnings.warn("loud", UserWarning)


        def test_ignored_warning():
            warnings.warn("hush now", UserWarning)


        def test_other_category_warns():
            warnings.warn("old", DeprecationWarning)


        @velmora.mark.xfail(reason="passes")
        def test_strict_by_default():
            pass


        @velmora.mark.xfail(reason="passes", strict=False)
        def test_lenient_when_asked():
            pass


        @velmora.mark.slow
        def test_left_out_by_addopts():
            pass


        def spaced():
            '''
            >>> print("a   b")
            a b
            '''
    """,
}


@pytest.mark.parametrize("workers", [[], ["-n", "2"]], ids=["serial", "workers"])
def test_settings_apply_around_every_test(velmora, tmp_path, workers):
    root = write_project(tmp_path, SETTINGS_PROJECT)
    result = velmora("--doctest-modules", "--json", "report.json", *workers, cwd=root)
    import json

    tests = {t["name"].split("::", 1)[1]: t for t in json.loads((root / "report.json").read_text())["results"]["tests"]}
    assert "test_left_out_by_addopts" not in tests  # addopts: -m "not slow"
    assert tests["test_pythonpath"]["status"] == "passed"
    assert tests["test_warning_is_an_error"]["status"] == "failed"
    assert "UserWarning: loud" in tests["test_warning_is_an_error"]["message"]
    assert tests["test_ignored_warning"]["status"] == "passed"
    assert tests["test_strict_by_default"]["status"] == "failed"   # an xpass of a strict xfail
    assert tests["test_lenient_when_asked"]["status"] != "failed"
    assert tests["<doctest>test_settings.spaced"]["status"] == "passed"  # NORMALIZE_WHITESPACE
    # Each bad setting is named and left out; the tests run all the same.
    errors = [line for line in result.stderr.splitlines() if line.startswith("error: ")]
    assert errors[0].startswith("error: [tool.velmora] doctest_optionflags: unknown flag 'NOT_A_FLAG' (known: ")
    assert "NORMALIZE_WHITESPACE" in errors[0] and errors[0].endswith("); it is left out")
    assert errors[1:] == [
        "error: [tool.velmora] filterwarnings[2] 'bogus::UserWarning': unknown action 'bogus' (expected one of "
        "default, error, ignore, always, all, module, once); this filter is left out",
        "error: [tool.velmora] filterwarnings[3] 'error::NoSuchWarning': unknown warning category "
        "'NoSuchWarning' (a built-in category, or a dotted name such as 'mypackage.MyWarning'); "
        "this filter is left out",
    ]
    assert result.returncode == 1


def test_command_line_options_come_after_addopts(velmora, tmp_path):
    root = write_project(tmp_path, {
        "pyproject.toml": '[tool.velmora]\naddopts = "-m slow --tb=line"\nmarkers = ["slow: slow"]\n',
        "test_a.py": "import velmora\n\n@velmora.mark.slow\ndef test_slow():\n    pass\n\ndef test_fast():\n    pass\n",
    })
    assert _collected(velmora, root) == ["test_slow"]
    assert _collected(velmora, root, "-m", "not slow") == ["test_fast"]  # the later -m wins
    bad = velmora("-x", "--maxfail", "2", cwd=root)
    assert bad.returncode == 4
    both = write_project(tmp_path / "both", {
        "pyproject.toml": '[tool.velmora]\naddopts = "--no-such-option"\n',
        "test_b.py": "def test_b():\n    pass\n",
    })
    result = velmora(cwd=both)
    assert result.returncode == 4
    assert "--no-such-option" in result.stderr and "(with the addopts of pyproject.toml: --no-such-option)" in result.stderr
