"""`query tests` lists parametrize cases with the node ids collection gives them, and says which
functions stand for cases it cannot read; checked against the real collection of the same module."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

from e2e_support import write_project

# (decorators, parameters, whether the cases can be read from the source): one test function each.
FORMS = [
    ('@velmora.parametrize("x", [1, 2.5, True, None, "a b", -3, +4, 0x1F, 1_000, 2**3])', "x", False),
    ('@velmora.parametrize("x", [1, 2.5, True, None, "a b", -3, +4, 0x1F, 1_000, -0.0])', "x", True),
    ('@velmora.parametrize("x", [1e16, 1e-5, 0.1, 1., .5, 5e-324, 1.7976931348623157e308, 1e22, 2.5e-5])', "x", True),
    ('@velmora.parametrize("x", ["\\t", "caf\\xe9", r"\\d", "a" "b", "a::b[c]", "", "\\u2028"])', "x", True),
    ('@velmora.parametrize("x", [[1], {"k": 1}, (2,), b"x", 1j, ..., {3}, lambda: 1])', "x", True),
    ('@velmora.parametrize("a, b", [(1, [2]), [3, "s"]])', "a, b", True),
    ('@velmora.parametrize(["a", "b"], [(1, 2)])', "a, b", True),
    ('@velmora.parametrize(("x",), [(1,), [[2]]])', "x", True),
    ('@velmora.parametrize(argnames="x", argvalues=[7])', "x", True),
    ('@velmora.parametrize("x", [1, 2], ids=["one", None])', "x", True),
    ('@velmora.parametrize("x", [1, 2], ids=lambda v: f"v{v}")', "x", False),
    ('@velmora.parametrize("x", [param(1, id="p"), param(2, marks=mark.slow), velmora.param(3)])', "x", True),
    ('@velmora.parametrize("x", [0, 1])\n@velmora.parametrize("y", ["a", "b"])', "x, y", True),
    ('@mark.parametrize("x", ["m"])\n@vel.mark.parametrize(y=[1, 2], z=[None])', "x, y, z", True),
    ('@p("x", [1, 1, 2, 1])', "x", True),
    ('@p("x", [1, 1, 10])', "x", True),
    ('@p("x", ["' + "a" * 100 + '", "' + "é" * 101 + '"])', "x", True),
    ('@p("x", ["a", "a", "a0", "b"])', "x", True),
    ('@p("x", ["b-c", "c"])\n@p("y", ["a", "a-b"])', "x, y", True),
    ('@p("x", ["a\\nb", "\\x1b[0m", "no\\xa0break", "\\u2603"])', "x", False),
    ('@p("x", ["a\\nb", "\\x1b[0m", "no\\xa0break", "ok \\u00e9"], ids=[None, "t\\tab", None, None])', "x", True),
    ('@velmora.parametrize("x", [1, 2])\n@velmora.parametrize("y", [1, 1])', "x, y", True),
    ('@velmora.parametrize("x", [])\n@velmora.parametrize("y", [1])', "x, y", True),
    ('@velmora.parametrize("x", VALUES)', "x", False),
    ('@velmora.parametrize("x", [VALUES[0], 2])', "x", False),
    ('@velmora.parametrize("x", range(2))', "x", False),
    ('@velmora.parametrize("x", [f"{VALUES[0]}"])', "x", False),
    ('@velmora.parametrize("x", [1 + 1])', "x", False),
    ('@velmora.parametrize("x", [0x1_0000_0000_0000_0000_0000_0000_0000_0000])', "x", False),
    ('@other.parametrize("x", [1])', "", False),
    ('@velmora.mark.slow', "", True),
    ('', "", True),
    # fixtures of the module with params
    ('', "fa", True),
    ('', "fb", True),
    ('@velmora.parametrize("x", [5, 6])', "x, fb", True),
    ('', "fc, fa", True),
    ('@velmora.parametrize("fa", ["direct"])', "fa", True),
    ('', "fdyn", False),
    ('', "fcall", False),
    ('', "tmp_path, request", True),
]

HEADER = """\
import velmora
import velmora as vel
from velmora import param, mark, parametrize as p

VALUES = [10, 20]


class other:
    @staticmethod
    def parametrize(*args, **kwargs):
        return lambda f: f


@velmora.fixture(params=[1, "a", None])
def fa(request):
    return request.param


@velmora.fixture(params=[1, 2], ids=["one", None])
def fb(request, fa):
    return request.param


@vel.fixture(params=[param(3, id="three"), [4]], scope="module")
def fc(request):
    return request.param


@velmora.fixture(params=VALUES)
def fdyn(request):
    return request.param


@velmora.fixture(params=[1], ids=lambda v: "x")
def fcall(request):
    return request.param


@velmora.fixture(params=[1, 2])
def test_is_a_fixture(request):
    return request.param

"""


def module_source() -> str:
    parts = [HEADER]
    for index, (decorators, parameters, _) in enumerate(FORMS):
        parts.append(f"{decorators}\ndef test_{index}({parameters}):\n    pass\n\n")
    parts.append("class TestC:\n    @p('x', ['m'])\n    def test_method(self, x):\n        pass\n")
    return "".join(parts)


# The node ids collection gives, straight from the companion package.
COLLECT = """
import json, sys
from velmora._bridge import conftest_loader, importer
session, _ = conftest_loader.create_session([])
items, _, _ = importer.collect_module(sys.argv[1], session, False)
print(json.dumps([[item.fn_name, item.param_id, item.markers] for item in items]))
"""


def collected(path: Path) -> list[tuple[str, list[str]]]:
    out = subprocess.run([sys.executable, "-c", COLLECT, str(path)], capture_output=True, text=True, check=True,
                         cwd=path.parent)
    return [(f"{path}::{fn}" + (f"[{param}]" if param is not None else ""), markers)
            for fn, param, markers in json.loads(out.stdout)]


def test_listed_cases_are_the_collected_node_ids(velmora, tmp_path):
    root = write_project(tmp_path, {"pyproject.toml": "", "test_cases.py": ""})
    path = (root / "test_cases.py").resolve()
    path.write_text(module_source())
    listed = velmora("query", "tests", "--format", "jsonl", cwd=root)
    assert listed.returncode == 0, listed.stderr
    entries = [json.loads(line) for line in listed.stdout.split("\n") if line]
    truth = collected(path)

    def function_of(node_id: str) -> str:
        return node_id.split("[", 1)[0]

    for index, (decorators, _, expandable) in enumerate(FORMS):
        function = f"{path}::test_{index}"
        ours = [e for e in entries if function_of(e["name"]) == function]
        theirs = [(node_id, markers) for node_id, markers in truth if function_of(node_id) == function]
        assert theirs, decorators
        if expandable:
            assert [e["name"] for e in ours] == [node_id for node_id, _ in theirs], decorators
            assert all("note" not in e for e in ours), decorators
            for entry, (_, markers) in zip(ours, theirs):
                assert sorted(filter(None, entry["mark"].split(","))) == sorted(markers), decorators
        else:
            assert [e["name"] for e in ours] == [function], decorators
            assert ours[0]["note"] == "parametrize cases not expanded", decorators
    methods = [e["name"] for e in entries if "TestC" in e["name"]]
    assert methods == [node_id for node_id, _ in truth if "TestC" in node_id] == [f"{path}::TestC::test_method[m]"]


def test_every_output_form_says_which_functions_are_not_expanded(velmora, tmp_path):
    root = write_project(tmp_path, {
        "pyproject.toml": "",
        "test_a.py": """
            import velmora
            CASES = [1, 2]

            @velmora.parametrize("x", CASES)
            def test_dynamic(x):
                pass

            @velmora.parametrize("x", [1, 2])
            def test_literal(x):
                pass

            def test_plain():
                pass
        """,
    })
    a = root / "test_a.py"
    piped = velmora("query", "tests", cwd=root)
    assert piped.stdout == (f"{a}::test_dynamic\tparametrize cases not expanded\n"
                            f"{a}::test_literal[1]\n{a}::test_literal[2]\n{a}::test_plain\n")
    from test_query import on_terminal

    code, out, _ = on_terminal("query", "tests", cwd=root)
    width = len(f"{a}::test_literal[1]") + 2
    assert (code, out) == (0, f"{f'{a}::test_dynamic':<{width}}parametrize cases not expanded\n"
                              f"{a}::test_literal[1]\n{a}::test_literal[2]\n{a}::test_plain\n\n4 results\n")
    jsonl = velmora("query", "tests", "--format", "jsonl", "-E", "name(dynamic)", cwd=root)
    assert json.loads(jsonl.stdout) == {"async": "false", "mark": "", "name": f"{a}::test_dynamic",
                                        "note": "parametrize cases not expanded", "source": str(a)}
    counts = {
        (): "4 tests (1 function with parametrize cases not expanded)\n",
        ("-E", "!name(dynamic)"): "3 tests\n",
        ("-E", "name(test_)"): "4 tests (1 function with parametrize cases not expanded)\n",  # listed, then counted
    }
    for args, expected in counts.items():
        assert velmora("query", "tests", "--count", *args, cwd=root).stdout == expected
    inspected = velmora("query", "tests", "--inspect", "test_dynamic", cwd=root).stdout
    assert "  note:         parametrize cases not expanded\n" in inspected
    assert "def test_dynamic(x):" in inspected
    # A listed case is a node id that selects exactly that case.
    run = velmora(f"{a}::test_literal[2]", "--json", str(root / "r.json"), cwd=root)
    assert run.returncode == 0, run.stdout + run.stderr
    # Report names are relative to the project root, so they read the same on every machine.
    assert [t["name"] for t in json.loads((root / "r.json").read_text())["results"]["tests"]] == [
        "test_a.py::test_literal[2]"]
