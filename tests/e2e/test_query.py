"""`velmora query` on small sample projects: every resource, every output form, on a terminal and
piped, and proof that the static resources import nothing."""

from __future__ import annotations

import ast
import fnmatch
import json
import os
import pty
import select
import subprocess
import sys
import sysconfig
import textwrap
import time
from pathlib import Path
from typing import Any

import pytest
from e2e_support import VELMORA, write_project

# Importing a module of this project leaves a flag file next to it, so a test can tell whether the
# query imported anything.
FLAG = "from pathlib import Path\nPath(__file__).with_suffix('.imported').write_text('imported')\n"


def flagged(body: str) -> str:
    return FLAG + textwrap.dedent(body)


SAMPLE = {
    "pyproject.toml": '[tool.velmora]\nmarkers = ["slow: slow tests", "flaky: never used", "db: database"]\n',
    "tests/conftest.py": flagged("""
        import velmora
        from velmora import Fixture

        @velmora.fixture(shared=True)
        def base() -> int:
            return 10

        @velmora.fixture
        async def value(base: Fixture[int]) -> int:
            return base + 1

        @velmora.fixture(autouse=True)
        def audit() -> None:
            return None

        def make_user():
            return {"name": "u"}

        def _private():
            pass

        def test_helper():
            pass
    """),
    "tests/test_a.py": flagged("""
        import velmora
        from velmora import Fixture

        def test_x():
            assert True, "x"

        class TestK:
            @velmora.mark.slow
            def test_y(self):
                assert True, "y"

            def helper(self):
                pass
    """),
    "tests/sub/test_b.py": flagged("""
        import velmora

        @velmora.mark.slow
        @velmora.mark.db
        @velmora.parametrize("n", [1, 2, 3])
        async def test_async(n):
            assert n, "n"

        def not_a_test():
            pass
    """),
    "tests/test_broken.py": "def test_broken(:\n    pass\n",
}


@pytest.fixture
def project(tmp_path: Path) -> Path:
    return write_project(tmp_path, SAMPLE).resolve()


def imported(root: Path) -> list[str]:
    return sorted(str(p.relative_to(root)) for p in root.rglob("*.imported"))


def on_terminal(*args: str, cwd: Path, timeout: float = 60) -> tuple[int, str, str]:
    """Runs velmora with standard output on a pseudo-terminal: (exit code, stdout, stderr)."""
    master, slave = pty.openpty()
    env = dict(os.environ)
    env.pop("VELMORA_LOG", None)
    env["TERM"] = "xterm"
    proc = subprocess.Popen([VELMORA, *args], cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=slave,
                            stderr=subprocess.PIPE)
    os.close(slave)
    chunks: list[bytes] = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.1)
        if ready:
            try:
                data = os.read(master, 65536)
            except OSError:  # the other side closed
                break
            if not data:
                break
            chunks.append(data)
        elif proc.poll() is not None:
            break
    os.close(master)
    stderr = proc.stderr.read().decode()
    code = proc.wait(timeout=timeout)
    return code, b"".join(chunks).decode().replace("\r\n", "\n"), stderr


def names(root: Path) -> dict[str, str]:
    a, b = root / "tests" / "test_a.py", root / "tests" / "sub" / "test_b.py"
    return {"x": f"{a}::test_x", "y": f"{a}::TestK::test_y", "async": f"{b}::test_async",
            "cases": "".join(f"{b}::test_async[{i}]\n" for i in (1, 2, 3))}


# ---- tests, marks, helpers: static, nothing imported --------------------------------------------

def test_query_tests_piped_prints_one_name_per_line(velmora, project):
    result = velmora("query", "tests", cwd=project)
    n = names(project)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"{n['cases']}{n['x']}\n{n['y']}\n"
    assert result.stderr == ""
    assert imported(project) == []


def test_query_tests_on_a_terminal_prints_columns_and_a_count(project):
    code, out, err = on_terminal("query", "tests", cwd=project)
    n = names(project)
    assert code == 0, err
    assert out == f"{n['cases']}{n['x']}\n{n['y']}\n\n5 results\n"
    assert imported(project) == []


def test_query_tests_count_jsonl_and_filters(velmora, project):
    n = names(project)
    count = velmora("query", "tests", "--count", cwd=project)
    assert (count.returncode, count.stdout) == (0, "5 tests\n")

    jsonl = velmora("query", "tests", "-E", "mark(slow)", "--format", "jsonl", cwd=project)
    assert jsonl.returncode == 0, jsonl.stderr
    lines = jsonl.stdout.splitlines()
    assert [list(json.loads(line)) for line in lines] == [["async", "mark", "name", "source"]] * 4
    assert [json.loads(line) for line in lines] == [
        {"async": "true", "mark": "slow,db", "name": name, "source": str(project / "tests/sub/test_b.py")}
        for name in n["cases"].splitlines()
    ] + [{"async": "false", "mark": "slow", "name": n["y"], "source": str(project / "tests/test_a.py")}]
    assert lines[0].startswith('{"async":"true","mark":"slow,db","name":')  # compact

    cases = {
        "async() & !mark(db)": [],
        "async()": n["cases"].splitlines(),
        "mark(=slow) & !async()": [n["y"]],
        "name(/::test_[xy]$/)": [n["x"], n["y"]],
        "not mark()": [n["x"]],
        "source(sub)": n["cases"].splitlines(),
    }
    for expression, expected in cases.items():
        result = velmora("query", "tests", "-E", expression, cwd=project)
        assert result.returncode == 0, (expression, result.stderr)
        assert result.stdout == ("".join(f"{name}\n" for name in expected) or "no results\n"), expression
    assert imported(project) == []


def test_query_tests_with_a_path_lists_only_that_directory(velmora, project):
    result = velmora("query", "tests", "tests/sub", cwd=project)
    assert result.returncode == 0, result.stderr
    assert result.stdout == names(project)["cases"]


def test_query_marks_lists_registered_and_used_marks(velmora, project):
    a, b = project / "tests/test_a.py", project / "tests/sub/test_b.py"
    result = velmora("query", "marks", "--format", "jsonl", cwd=project)
    assert result.returncode == 0, result.stderr
    assert [json.loads(line) for line in result.stdout.splitlines()] == [
        {"name": "db", "used_in": str(b)},
        {"name": "flaky", "used_in": ""},
        {"name": "slow", "used_in": ",".join(sorted([str(a), str(b)]))},
    ]
    assert velmora("query", "marks", cwd=project).stdout == "db\nflaky\nslow\n"
    code, out, _ = on_terminal("query", "marks", "-E", "used_in(sub)", cwd=project)
    assert (code, out) == (0, "db\nslow\n\n2 results\n")
    assert imported(project) == []


def test_query_helpers_lists_public_conftest_functions(velmora, project):
    conftest = project / "tests" / "conftest.py"
    piped = velmora("query", "helpers", "-E", "name(user)", cwd=project)
    assert (piped.returncode, piped.stdout) == (0, f"make_user\t{conftest}\n")
    code, out, _ = on_terminal("query", "helpers", cwd=project)
    # Fixtures are module-level functions too; every name is padded to the longest plus two.
    assert code == 0
    assert out == (f"audit      {conftest}\n"
                   f"base       {conftest}\n"
                   f"make_user  {conftest}\n"
                   f"value      {conftest}\n"
                   f"\n4 results\n")
    assert imported(project) == []


def test_query_with_no_tests_prints_no_results(velmora, tmp_path):
    root = write_project(tmp_path, {"pyproject.toml": "", "test_empty.py": "x = 1\n"})
    assert velmora("query", "tests", cwd=root).stdout == "no results\n"
    assert on_terminal("query", "tests", cwd=root)[:2] == (0, "no results\n")
    assert velmora("query", "tests", "--format", "jsonl", cwd=root).stdout == ""
    assert velmora("query", "tests", "--count", cwd=root).stdout == "0 tests\n"


def _module_level_statements(body: list[ast.stmt]) -> list[ast.stmt]:
    """Top-level statements and those nested in top-level blocks, in source order."""
    out = []
    for statement in body:
        out.append(statement)
        if isinstance(statement, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            continue
        children: list[ast.stmt] = []
        if isinstance(statement, (ast.If, ast.For, ast.AsyncFor, ast.While)):
            children = statement.body + statement.orelse
        elif isinstance(statement, (ast.With, ast.AsyncWith)):
            children = statement.body
        elif isinstance(statement, (ast.Try, ast.TryStar)):
            children = statement.body + [s for h in statement.handlers for s in h.body] + statement.orelse + \
                statement.finalbody
        elif isinstance(statement, ast.Match):
            children = [s for case in statement.cases for s in case.body]
        out.extend(_module_level_statements(children))
    return out


_STDLIB = {n for n in sys.stdlib_module_names if not n.startswith("_")} - {"test", "unittest"}
_TEST_CASES = {"TestCase", "IsolatedAsyncioTestCase"}


def _bound_names(target: ast.expr) -> list[str]:
    if isinstance(target, ast.Name):
        return [target.id]
    if isinstance(target, (ast.Tuple, ast.List)):
        return [n for element in target.elts for n in _bound_names(element)]
    if isinstance(target, ast.Starred):
        return _bound_names(target.value)
    return []


def _bindings(statements: list[ast.stmt]) -> list[tuple]:
    """(position, local name, kind, module, imported name, relative, class node), in source order."""
    out = []
    for i, s in enumerate(statements):
        if isinstance(s, ast.Import):
            for a in s.names:
                top = a.name.split(".")[0]
                out.append((i, a.asname or top, "module", a.name if a.asname else top, "", False, None))
        elif isinstance(s, ast.ImportFrom):
            out += [(i, a.asname or a.name, "from", s.module or "", a.name, s.level > 0, None)
                    for a in s.names if a.name != "*"]
        elif isinstance(s, ast.ClassDef):
            out.append((i, s.name, "class", "", "", False, s))
        elif isinstance(s, (ast.FunctionDef, ast.AsyncFunctionDef)):
            out.append((i, s.name, "other", "", "", False, None))
        else:
            targets: list[ast.expr] = []
            if isinstance(s, ast.Assign):
                targets = s.targets
            elif isinstance(s, ast.AnnAssign) and s.value is not None or isinstance(s, ast.AugAssign):
                targets = [s.target]
            out += [(i, n, "other", "", "", False, None) for t in targets for n in _bound_names(t)]
    return out


def _member(module: str, name: str, relative: bool) -> tuple[str, Any]:
    top = module.split(".")[0]
    if not relative and top == "unittest":
        return ("testcase" if name in _TEST_CASES else "known"), None
    if not relative and top in _STDLIB:
        return "known", None
    return ("foreign" if name.endswith("TestCase") else "unknown"), None


def _resolve_base(base: ast.expr, before: int, bindings: list[tuple]) -> tuple[str, Any]:
    def bound(name: str):
        found = None
        for b in bindings:
            if b[0] >= before:
                break
            if b[1] == name:
                found = b
        return found

    if isinstance(base, ast.Name):
        b = bound(base.id)
        if b is None:
            return ("testcase" if base.id in _TEST_CASES else "known"), None
        if b[2] == "class":
            return "local", b[6]
        return _member(b[3], b[4], b[5]) if b[2] == "from" else ("unknown", None)
    if isinstance(base, ast.Attribute):
        root = base.value
        while isinstance(root, ast.Attribute):
            root = root.value
        if not isinstance(root, ast.Name):
            return "unknown", None
        b = bound(root.id)
        if b is None:
            return _member("unittest", base.attr, False) if root.id == "unittest" else ("unknown", None)
        if b[2] in ("module", "from"):
            return _member(b[3], base.attr, b[5])
        return ("foreign" if base.attr.endswith("TestCase") else "unknown"), None
    if isinstance(base, ast.Subscript):
        return _resolve_base(base.value, before, bindings)
    if isinstance(base, ast.Call):
        func = base.func
        while isinstance(func, ast.Attribute):
            func = func.value
        b = bound(func.id) if isinstance(func, ast.Name) else None
        if b is not None and b[2] in ("module", "from") and not b[5] and b[3].split(".")[0] in _STDLIB:
            return "known", None
    return "unknown", None


def ast_test_entries(path: Path) -> list[tuple[str, bool]]:
    """The tests of one file as CPython's own parser sees them: (name, is async). Functions named
    test_*, the test_* methods of Test* classes and the test* methods of unittest TestCase classes
    (found through the module's imports), also in module-level blocks; a class inherits the test
    methods of its bases defined earlier in the same module."""
    source = path.read_bytes()
    try:
        source.decode("utf-8")
        tree = ast.parse(source)
    except (SyntaxError, UnicodeDecodeError, ValueError):
        return []
    statements = _module_level_statements(tree.body)
    bindings = _bindings(statements)
    functions = (ast.FunctionDef, ast.AsyncFunctionDef)

    def class_info(cls: ast.ClassDef) -> tuple[bool, list]:
        chain: list[ast.ClassDef] = []
        flags = {"testcase": False}

        def follow(c: ast.ClassDef) -> None:
            if any(x is c for x in chain) or len(chain) > 64:
                return
            chain.append(c)
            position = next(i for i, s in enumerate(statements) if s is c)
            for base in c.bases:
                kind, local = _resolve_base(base, position, bindings)
                if kind == "local":
                    follow(local)
                elif kind in ("testcase", "foreign"):
                    flags["testcase"] = True

        follow(cls)
        testcase = flags["testcase"]

        def methods_where(wanted) -> list:
            found: list = []
            for c in chain:
                for member in c.body:
                    if isinstance(member, functions) and wanted(member.name) and \
                            all(m.name != member.name for m in found):
                        found.append(member)
            return found

        prefix = "test" if testcase else "test_"
        methods = methods_where(lambda n: n.startswith(prefix))
        if testcase and not methods:
            methods = methods_where(lambda n: n == "runTest")
        if testcase:
            for c in chain:
                flag = next((m.value.value for m in c.body if isinstance(m, ast.Assign) and len(m.targets) == 1
                             and isinstance(m.targets[0], ast.Name) and m.targets[0].id == "__test__"
                             and isinstance(m.value, ast.Constant) and m.value.value in (True, False)
                             and isinstance(m.value.value, bool)), None)
                if flag is not None:
                    if not flag:
                        methods = []
                    break
        return testcase, methods

    found, seen_names = [], set()
    for statement in statements:
        if isinstance(statement, functions) and statement.name.startswith("test_"):
            if ("", statement.name) not in seen_names:
                seen_names.add(("", statement.name))
                found.append((f"{path}::{statement.name}", isinstance(statement, ast.AsyncFunctionDef)))
        elif isinstance(statement, ast.ClassDef):
            testcase, methods = class_info(statement)
            if not testcase and not statement.name.startswith("Test"):
                continue
            for member in methods:
                if (statement.name, member.name) not in seen_names:
                    seen_names.add((statement.name, member.name))
                    found.append((f"{path}::{statement.name}::{member.name}",
                                  isinstance(member, ast.AsyncFunctionDef)))
    return found


def test_tests_of_the_standard_library_match_cpython_ast(velmora, tmp_path):
    suite = Path(sysconfig.get_paths()["stdlib"]) / "test"
    if not suite.is_dir():
        pytest.skip("this Python has no test suite")
    result = velmora("query", "tests", str(suite), "--format", "jsonl", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    ours = [(e["name"], e["async"] == "true") for e in map(json.loads, result.stdout.splitlines())]
    files = sorted(p for p in suite.rglob("*.py") if fnmatch.fnmatch(p.name, "test_*.py") or p.name.endswith("_test.py"))
    expected = [entry for path in files for entry in ast_test_entries(path)]
    assert len(ours) > 1000
    assert ours == expected


# ---- errors ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("expression, message", [
    ("name(foo", "parse error: expected RParen, got end of input"),
    ("name(test_a[1])", "parse error: unexpected character '['"),
    ("fixture(x)", "predicate 'fixture' is not valid for resource 'tests'"),
    ("", "empty expression"),
    ("name(/[/)", "invalid regex pattern '[': missing ]: ["),
])
def test_an_invalid_expression_exits_4_with_its_message(velmora, project, expression, message):
    result = velmora("query", "tests", "-E", expression, cwd=project)
    assert result.returncode == 4
    assert result.stdout == ""
    assert result.stderr == f"error: {message}\n"
    assert imported(project) == []


def test_inspect(velmora, project):
    n = names(project)
    result = velmora("query", "tests", "--inspect", "TestK", cwd=project)
    assert result.returncode == 0, result.stderr
    assert result.stdout == (f"─── {n['y']} ───\n\n"
                             f"  source:       {project / 'tests/test_a.py'}\n"
                             "  mark:         slow\n"
                             "  async:        false\n\n"
                             "    def test_y(self):\n"
                             "        assert True, \"y\"\n")
    missing = velmora("query", "tests", "--inspect", "nosuch", cwd=project)
    assert (missing.returncode, missing.stdout, missing.stderr) == (4, "", "error: no tests matching 'nosuch'\n")


def test_inspect_with_colour_and_of_a_fixture(velmora, project):
    n = names(project)
    coloured = velmora("query", "tests", "--inspect", "test_async", "--color", "always", cwd=project)
    assert coloured.returncode == 0, coloured.stderr
    assert coloured.stdout.startswith(f"\x1b[2m───\x1b[0m \x1b[1;36m{n['async']}[1]\x1b[0m \x1b[2m───\x1b[0m\n\n")
    assert coloured.stdout.endswith("\n\x1b[1;36masync\x1b[0m \x1b[1;36mdef\x1b[0m test_async(n):\n"
                                    "    \x1b[1;36massert\x1b[0m n, \x1b[32m\"n\"\x1b[0m\n")

    # Fixtures come from the session; the source block is read from the conftest file.
    fixture = velmora("query", "fixtures", "--inspect", "value", cwd=project)
    assert fixture.returncode == 0, fixture.stderr
    assert fixture.stdout == (f"─── value ───\n\n"
                              f"  source:       {project / 'tests' / 'conftest.py'}\n"
                              "  shared:       false\n"
                              "  autouse:      false\n"
                              "  async:        true\n\n"
                              "async def value(base: Fixture[int]) -> int:\n"
                              "    return base + 1\n")


# ---- fixtures, plugins, tree: through the fixture session ------------------------------------------

def test_query_fixtures_lists_the_session_fixtures(velmora, project):
    conftest = str(project / "tests" / "conftest.py")
    result = velmora("query", "fixtures", "-E", f"source(='{conftest}')", "--format", "jsonl", cwd=project)
    assert result.returncode == 0, result.stderr
    entries = {e["name"]: e for e in map(json.loads, result.stdout.splitlines())}
    assert sorted(entries) == ["audit", "base", "value"]
    assert {k: entries["base"][k] for k in ("shared", "autouse", "async")} == \
        {"shared": "true", "autouse": "false", "async": "false"}
    assert entries["value"]["async"] == "true" and entries["audit"]["autouse"] == "true"

    shared = velmora("query", "fixtures", "-E", f"shared() & source('{conftest}')", cwd=project)
    assert (shared.returncode, shared.stdout) == (0, "base\n")
    assert "tests/conftest.imported" in imported(project)  # the session imported the conftest

    everything = velmora("query", "fixtures", cwd=project)
    assert {"audit", "base", "value"} <= set(everything.stdout.splitlines())
    code, out, _ = on_terminal("query", "fixtures", "-E", "autouse() & name(audit)", cwd=project)
    assert (code, out) == (0, "audit\n\n1 result\n")


def test_a_session_predicate_on_tests_opens_the_session_then_fails_validation(velmora, project):
    result = velmora("query", "tests", "-E", "shared()", cwd=project)
    assert result.returncode == 4
    assert result.stderr == "error: predicate 'shared' is not valid for resource 'tests'\n"
    assert imported(project) == ["tests/conftest.imported"]


def test_query_plugins(velmora, tmp_path):
    root = write_project(tmp_path, {
        "pyproject.toml": '[tool.velmora]\nplugins = ["myplugin"]\n',
        "myplugin.py": """
            import velmora

            class Reporter:
                def test_started(self, node_id): pass
                def test_completed(self, node_id, outcome, duration_ms): pass
                def finish(self, error_count, stopped_early): pass

            def velmora_plugin(registry, settings):
                registry.add_reporter(Reporter())
                registry.add_fixture(lambda: 1)
        """,
        "test_p.py": "def test_p():\n    assert True, 'p'\n",
    })
    env = {"PYTHONPATH": str(root)}
    result = velmora("query", "plugins", "--format", "jsonl", cwd=root, env=env)
    assert result.returncode == 0, result.stderr
    assert [json.loads(line) for line in result.stdout.splitlines()] == \
        [{"name": "myplugin", "protocol": "reporter,fixtures"}]
    filtered = velmora("query", "plugins", "-E", "protocol(=fixtures)", "--count", cwd=root, env=env)
    assert (filtered.returncode, filtered.stdout) == (0, "1 plugins\n")
    none = velmora("query", "plugins", cwd=write_project(tmp_path / "bare", {"pyproject.toml": ""}))
    assert (none.returncode, none.stdout) == (0, "no results\n")
    missing = velmora("query", "plugins", cwd=write_project(tmp_path / "missing", {
        "pyproject.toml": '[tool.velmora]\nplugins = ["nosuchplugin"]\n'}))
    assert missing.returncode == 3
    assert "Plugin loading failed: " in missing.stdout and "nosuchplugin" in missing.stdout


def test_a_conftest_that_fails_to_load_is_reported_as_a_collection_error(velmora, tmp_path):
    root = write_project(tmp_path, {
        "pyproject.toml": "",
        "conftest.py": "raise RuntimeError('conftest is broken')\n",
        "test_a.py": "def test_a():\n    assert True, 'a'\n",
    })
    result = velmora("query", "fixtures", cwd=root)
    assert result.returncode == 3, result.stdout + result.stderr
    assert "Failed to load conftest fixtures: " in result.stdout
    assert "conftest is broken" in result.stdout
    # The static resources never look at it.
    assert velmora("query", "tests", cwd=root).stdout == f"{root.resolve() / 'test_a.py'}::test_a\n"


def test_fixture_tree(velmora, project):
    result = velmora("query", "fixtures", "--tree", cwd=project)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert result.stdout.endswith("\n") and not result.stdout.endswith("\n\n")
    assert any(line.strip().startswith("value") for line in lines)
    # value requests base: base appears indented below value.
    value_at = next(i for i, line in enumerate(lines) if line.strip().startswith("value"))
    indent = len(lines[value_at]) - len(lines[value_at].lstrip())
    child = lines[value_at + 1]
    assert "base" in child and len(child) - len(child.lstrip()) > indent
    assert "\x1b[" not in result.stdout  # piped: no colour
    colored = velmora("query", "fixtures", "--tree", "--color", "always", cwd=project)
    assert colored.returncode == 0 and "\x1b[" in colored.stdout

    wrong = velmora("query", "tests", "--tree", cwd=project)
    assert wrong.returncode == 4
    assert wrong.stdout == ""
    assert wrong.stderr == "error: --tree is only valid for the 'fixtures' resource\n"
    assert "tests/conftest.imported" in imported(project)  # the session was opened first
