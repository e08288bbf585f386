"""The package as type checkers see it: the public decorators keep the signature of what they decorate,
the exported names are all visible, and the extension module's stub matches the module."""

import ast
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
import velmora

ROOT = Path(__file__).resolve().parents[2]
PACKAGE_SOURCES = ROOT / "python"
TYPED_USAGE = Path(__file__).parent / "typed_api" / "typed_usage.py"


def _mypy(*args: str, cwd: Path) -> subprocess.CompletedProcess[str]:
    # The package is read from the source tree (the editable install hides it behind an import hook);
    # errors inside it are not this check's business, only what users' code sees of it.
    env = {**os.environ, "MYPYPATH": str(PACKAGE_SOURCES)}
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--follow-imports=silent", "--no-incremental",
         "--config-file=", *args],
        cwd=cwd, env=env, capture_output=True, text=True, timeout=300)


def test_public_api_as_users_write_it_type_checks(tmp_path: Path) -> None:
    result = _mypy(str(TYPED_USAGE), cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


# Each case must be reported by mypy on the line marked `# error`: a decorator that returned `Any`, a
# looser callable or `object` would let the wrong assignment or call through.
LOST_SIGNATURE_CASES = {
    "bare_fixture": """
        @velmora.fixture
        def f() -> int: return 1
        g: Callable[[], str] = f  # error
    """,
    "fixture_with_options": """
        @velmora.fixture(shared=True, name="other")
        def f(x: int) -> int: return x
        f("text")  # error
    """,
    "fixture_from_fixtures_module": """
        @velmora.fixtures.fixture(scope="module")
        def f() -> int: return 1
        g: Callable[[], str] = f  # error
    """,
    "bare_mark": """
        @velmora.mark.slow
        def test_f(x: int) -> None: ...
        test_f("text")  # error
    """,
    "mark_with_arguments": """
        @velmora.mark.custom(1, key="value")
        def test_f(x: int) -> None: ...
        test_f("text")  # error
    """,
    "timeout": """
        @velmora.mark.timeout(5)
        def test_f(x: int) -> None: ...
        test_f("text")  # error
    """,
    "bare_skip": """
        @velmora.mark.skip
        def test_f(x: int) -> None: ...
        test_f("text")  # error
    """,
    "skip_with_reason": """
        @velmora.mark.skip(reason="later")
        def test_f(x: int) -> None: ...
        test_f("text")  # error
    """,
    "xfail_with_arguments": """
        @velmora.mark.xfail(strict=True, raises=ValueError)
        def test_f(x: int) -> None: ...
        test_f("text")  # error
    """,
    "usefixtures": """
        @velmora.mark.usefixtures("db")
        def test_f(x: int) -> None: ...
        test_f("text")  # error
    """,
    "inprocess": """
        @velmora.mark.inprocess
        def test_f(x: int) -> None: ...
        test_f("text")  # error
    """,
    "parametrize": """
        @velmora.parametrize("x", [1, 2])
        def test_f(x: int) -> None: ...
        test_f("text")  # error
    """,
    "mark_parametrize_keywords": """
        @velmora.mark.parametrize(x=[1, 2])
        def test_f(x: int) -> None: ...
        test_f("text")  # error
    """,
    "marked_class": """
        @velmora.mark.slow
        class TestC:
            def test_m(self) -> None: ...
        TestC().test_missing()  # error
    """,
    "raises_value_type": """
        with velmora.raises(ValueError) as info:
            pass
        k: KeyError = info.value  # error
    """,
    "fail_is_no_return": """
        def f() -> int:
            velmora.fail("stop")
        def g() -> int:
            velmora.skip("stop")
        x: int = velmora.fixture  # error
    """,
    "unknown_export": """
        velmora.fixtrue()  # error
    """,
}


@pytest.fixture(scope="module")
def lost_signature_errors(tmp_path_factory: pytest.TempPathFactory) -> dict[str, tuple[set[int], str]]:
    """One mypy run over every case: the lines it reported, per case."""
    folder = tmp_path_factory.mktemp("typing_cases")
    for name, body in LOST_SIGNATURE_CASES.items():
        header = "from collections.abc import Callable\nimport velmora\n"
        (folder / f"case_{name}.py").write_text(header + textwrap.dedent(body))
    result = _mypy(*sorted(str(p) for p in folder.glob("case_*.py")), cwd=folder)
    found: dict[str, tuple[set[int], str]] = {name: (set(), "") for name in LOST_SIGNATURE_CASES}
    for line in result.stdout.splitlines():
        match = re.match(r".*case_(\w+)\.py:(\d+): error: (.*)", line)
        if match:
            lines, text = found[match[1]]
            found[match[1]] = (lines | {int(match[2])}, text + line + "\n")
    return found


@pytest.mark.parametrize("name", sorted(LOST_SIGNATURE_CASES))
def test_checkers_see_through_the_decorators(name: str, lost_signature_errors: dict[str, tuple[set[int], str]]) -> None:
    source = "from collections.abc import Callable\nimport velmora\n" + textwrap.dedent(LOST_SIGNATURE_CASES[name])
    expected = {number for number, text in enumerate(source.splitlines(), 1) if text.endswith("# error")}
    reported, text = lost_signature_errors[name]
    assert reported == expected, text


def test_all_is_a_literal_list_of_every_export_seen_by_type_checkers() -> None:
    tree = ast.parse((PACKAGE_SOURCES / "velmora" / "__init__.py").read_text())
    literal = None
    checker_names: set[str] = set()
    for node in tree.body:
        if isinstance(node, ast.Assign) and any(isinstance(t, ast.Name) and t.id == "__all__" for t in node.targets):
            literal = ast.literal_eval(node.value)
        if isinstance(node, ast.If) and isinstance(node.test, ast.Name) and node.test.id == "TYPE_CHECKING":
            for imported in ast.walk(node):
                if isinstance(imported, ast.ImportFrom):
                    checker_names |= {alias.asname or alias.name for alias in imported.names}
    assert isinstance(literal, list) and all(isinstance(n, str) for n in literal)
    assert literal == velmora.__all__
    assert len(set(literal)) == len(literal)
    # every name resolves at run time, and type checkers are told of each one
    namespace: dict[str, object] = {}
    exec("from velmora import *", namespace)
    assert set(literal) <= set(namespace)
    assert checker_names == set(literal)


def test_extension_stub_matches_the_module(tmp_path: Path) -> None:
    env = {**os.environ, "MYPYPATH": str(PACKAGE_SOURCES)}
    result = subprocess.run([sys.executable, "-m", "mypy.stubtest", "_velmora", "--mypy-config-file", os.devnull],
                            cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr


def test_package_is_marked_typed() -> None:
    assert (PACKAGE_SOURCES / "velmora" / "py.typed").is_file()
    assert (PACKAGE_SOURCES / "_velmora.pyi").is_file()
