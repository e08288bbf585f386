"""Collecting test modules: items, parametrize expansion and ids, marks, strict findings, errors."""

from __future__ import annotations

import pytest


def _ids(project, source: str) -> list[str | None]:
    project.write({"test_p.py": "import velmora\nfrom velmora import param, mark\n" + source})
    items, _ = project.collect("test_p.py")
    return [i.param_id for i in items]


@pytest.mark.parametrize("source, expected", [
    ('@velmora.parametrize("x", [1, 2.5, True, None, "a b"])\ndef test_t(x): pass\n',
     ["1", "2.5", "True", "None", "a b"]),
    ('@velmora.parametrize("x", [[1], {"k": 1}, (2,)])\ndef test_t(x): pass\n',
     ["x0", "x1", "x2"]),
    ('@velmora.parametrize("a, b", [(1, [2]), (3, "s")])\ndef test_t(a, b): pass\n',
     ["1-b0", "3-s"]),
    ('@velmora.parametrize(["a", "b"], [(1, 2)])\ndef test_t(a, b): pass\n',
     ["1-2"]),
    ('@velmora.parametrize(("w",), [("a",), ("b",)])\ndef test_t(w): assert isinstance(w, str)\n',
     ["a", "b"]),
    ('@velmora.parametrize("a, b", [(1, 2), (3, 4)], ids=["small", "big"])\ndef test_t(a, b): pass\n',
     ["small", "big"]),
    ('@velmora.parametrize("x", [1, 2], ids=[None, "two"])\ndef test_t(x): pass\n',
     ["1", "two"]),
    ('@velmora.parametrize("x", [1, 2], ids=lambda v: f"v{v}")\ndef test_t(x): pass\n',
     ["v1", "v2"]),
    ('@velmora.parametrize("x", [param(1, id="one"), 2])\ndef test_t(x): pass\n',
     ["one", "2"]),
    ('@velmora.parametrize("x", [0, 1])\n@velmora.parametrize("y", [2, 3])\ndef test_t(x, y): pass\n',
     ["2-0", "2-1", "3-0", "3-1"]),
    ('@mark.parametrize("x", ["a"])\n@velmora.parametrize("y", [1])\ndef test_t(x, y): pass\n',
     ["1-a"]),
    ('@velmora.parametrize(x=[1, 2], y=["a"])\ndef test_t(x, y): pass\n',
     ["1-a", "2-a"]),
    ('@velmora.parametrize("x", [1, 1, 2])\ndef test_t(x): pass\n',
     ["1_0", "1_1", "2"]),
    ('@velmora.parametrize("x", [])\ndef test_t(x): pass\n',
     [None]),
    ('def test_t(): pass\n', [None]),
], ids=["scalars", "objects", "mixed", "sequence-names", "one-name-sequence", "ids", "ids-with-none", "ids-callable", "param-id",
        "stacked", "mark-parametrize", "keyword-axes", "duplicates", "empty", "plain"])
def test_parametrize_case_ids(project, source, expected):
    assert _ids(project, source) == expected


def test_parametrized_items_carry_values_and_marks(project):
    project.write({"test_p.py": """
        import velmora
        from velmora import param, mark
        @velmora.mark.slow
        @velmora.parametrize("n, word", [param(1, "one", marks=mark.fast), (2, "two")])
        def test_t(n, word, tmp_dir):
            pass
    """})
    items, _ = project.collect("test_p.py")
    assert [(i.param_id, i.param_values, i.markers, i.fixture_names) for i in items] == [
        ("1-one", [("n", "1"), ("word", "'one'")], ["fast", "slow"], ["tmp_dir"]),
        ("2-two", [("n", "2"), ("word", "'two'")], ["slow"], ["tmp_dir"]),
    ]
    results = project.run_all("test_p.py")
    assert [r.status for r in results.values()] == ["passed", "passed"]


def test_empty_parameter_set_is_skipped(project):
    project.write({"test_p.py": """
        import velmora
        @velmora.parametrize("x", [])
        def test_t(x):
            raise AssertionError("never runs")
    """})
    result = project.run_all("test_p.py")["test_t"]
    assert (result.status, result.message) == ("skipped", "empty parameter set for x")


def test_items_classes_and_module_marks(project):
    project.write({"test_c.py": """
        import velmora
        from helpers import test_imported
        vel_mark = [velmora.mark.slow]

        def test_first(): pass

        @velmora.mark.db
        class TestThing:
            def test_method(self): pass
            async def test_async(self): pass
            def helper(self): pass

        class TestChild(TestThing):
            def test_own(self): pass

        class NotATest:
            def test_ignored(self): pass

        def test_last(): pass
    """, "helpers.py": "def test_imported(): pass\n"})
    items, _ = project.collect("test_c.py")
    assert [(i.fn_name, i.markers, i.is_async) for i in items] == [
        ("test_first", ["slow"], False),
        ("TestThing::test_method", ["db", "slow"], False),
        ("TestThing::test_async", ["db", "slow"], True),
        ("TestChild::test_own", ["db", "slow"], False),
        ("TestChild::test_method", ["db", "slow"], False),
        ("TestChild::test_async", ["db", "slow"], True),
        ("test_last", ["slow"], False),
    ]
    assert [i.lineno for i in items][:2] == [6, 10]


def test_module_mark_may_be_a_single_mark(project):
    project.write({"test_c.py": "import velmora\nvel_mark = velmora.mark.slow\ndef test_a(): pass\n"})
    items, _ = project.collect("test_c.py")
    assert items[0].markers == ["slow"]


@pytest.mark.parametrize("source, message", [
    ('@velmora.parametrize("a, b", [(1, 2), (1, 2, 3)])\ndef test_t(a, b): pass\n',
     "test_t: parametrize('a, b'): case 1 has 3 values for 2 argument names (1, 2, 3)"),
    ('@velmora.parametrize("a, b", [1, 2])\ndef test_t(a, b): pass\n',
     "test_t: parametrize('a, b'): case 0 is 1; with 2 argument names each case must be a tuple of 2 values"),
    ('@velmora.parametrize("x", [1, 2], ids=["one"])\ndef test_t(x): pass\n',
     "test_t: parametrize('x'): 1 ids for 2 cases"),
    ('@velmora.parametrize("y", [1])\ndef test_t(x): pass\n',
     "test_t: parametrize names 'y', but the test has no parameter 'y'"),
    ('@velmora.parametrize("x", [1])\n@velmora.parametrize("x", [2])\ndef test_t(x): pass\n',
     "test_t: argument 'x' is parametrized twice"),
    ('@velmora.parametrize("x", [velmora.param(1, 2)])\ndef test_t(x): pass\n',
     "test_t: parametrize('x'): case 0 (param) has 2 values for 1 argument names"),
], ids=["count", "not-a-tuple", "ids-length", "unknown-name", "twice", "param-count"])
def test_bad_parametrize_fails_the_module_with_a_clear_message(project, source, message):
    project.write({"test_p.py": "import velmora\n" + source})
    with pytest.raises(ImportError) as info:
        project.collect("test_p.py")
    assert str(info.value) == f"{project.path('test_p.py')}::{message}"


def test_parametrize_call_errors_at_decoration_time_are_import_errors(project):
    project.write({"test_p.py": 'import velmora\n@velmora.parametrize("x", 5)\ndef test_t(x): pass\n'})
    with pytest.raises(ImportError) as info:
        project.collect("test_p.py")
    assert str(info.value).startswith("TypeError: parametrize argvalues must be a list of cases, got 5")
    assert f"{project.path('test_p.py')}:2 in <module>" in str(info.value)


@pytest.mark.parametrize("source, first_line", [
    ("def test_a(:\n    pass\n", "SyntaxError: invalid syntax"),
    ("import no_such_module_xyz\n", "ModuleNotFoundError: No module named 'no_such_module_xyz'"),
    ("raise ValueError('at import')\n", "ValueError: at import"),
], ids=["syntax", "missing-import", "raises"])
def test_module_that_cannot_be_imported(project, source, first_line):
    project.write({"test_bad.py": source})
    with pytest.raises(ImportError) as info:
        project.collect("test_bad.py")
    text = str(info.value)
    assert text.startswith(first_line)
    assert "velmora/_bridge" not in text and "importlib" not in text
    if first_line.startswith("SyntaxError"):
        assert text.splitlines()[1:] == ["    def test_a(:", "               ^"]


def test_two_files_with_one_module_name_are_both_collected(project):
    project.write({"a/test_same.py": "def test_x(): assert __name__\n",
                   "b/test_same.py": "def test_y(): pass\n"})
    assert [i.fn_name for i in project.collect("a/test_same.py")[0]] == ["test_x"]
    assert [i.fn_name for i in project.collect("b/test_same.py")[0]] == ["test_y"]
    assert project.run("b/test_same.py", "test_y").status == "passed"


def test_package_test_modules_use_their_dotted_name(project):
    project.write({"pkg/__init__.py": "", "pkg/tests/__init__.py": "",
                   "pkg/tests/test_in_pkg.py": "from . import helper\ndef test_x(): assert helper.VALUE == 1\n",
                   "pkg/tests/helper.py": "VALUE = 1\n"})
    project.collect("pkg/tests/test_in_pkg.py")
    import sys

    assert sys.modules["pkg.tests.test_in_pkg"].__file__ == project.path("pkg/tests/test_in_pkg.py")
    assert project.run("pkg/tests/test_in_pkg.py", "test_x").status == "passed"


def test_strict_findings(project):
    project.write({"test_s.py": """
        import velmora
        vel_mark = [velmora.mark.slow, "not a mark"]

        @velmora.fixture
        def unannotated():
            return 1

        @velmora.parametrize("case", [{"a": 1}, {"a": 2}])
        def test_dict(case): pass

        @velmora.parametrize("x", [1])
        def test_single(x): pass

        @velmora.mark.skip
        def test_skip_no_reason(): pass

        @velmora.mark.xfail(reason="known")
        def test_xfail_with_reason(): pass
    """})
    p = project.path("test_s.py")
    items, violations = project.collect("test_s.py", strict=True)
    found = [(v.node_id.removeprefix(p + "::"), v.kind, v.detail) for v in violations]
    bad_mark = "vel_mark entry 'not a mark' is not a mark"
    assert found == [
        ("unannotated", "missing_return_annotation", "unannotated"),
        ("test_dict[case0]", "dict_parametrize", ""),
        ("test_dict[case0]", "invalid_module_mark", bad_mark),
        ("test_dict[case1]", "dict_parametrize", ""),
        ("test_dict[case1]", "invalid_module_mark", bad_mark),
        ("test_single[1]", "single_case_parametrize", ""),
        ("test_single[1]", "invalid_module_mark", bad_mark),
        ("test_skip_no_reason", "missing_mark_reason", "skip"),
        ("test_skip_no_reason", "invalid_module_mark", bad_mark),
        ("test_xfail_with_reason", "invalid_module_mark", bad_mark),
    ]
    assert project.collect("test_s.py", strict=False)[1] == []


def test_marks_of_cases_classes_and_modules_steer_the_run(project):
    project.write({"test_m.py": """
        import velmora
        from velmora import mark, param
        vel_mark = mark.xfail(reason="module is broken")

        @velmora.parametrize("x", [param(1, marks=mark.skip(reason="case skipped")), 2])
        def test_case(x):
            raise ValueError(f"{x} is not 3")

        @mark.skip(reason="whole class")
        class TestSkipped:
            def test_a(self):
                raise AssertionError
    """})
    results = project.run_all("test_m.py")
    assert {k: (r.status, r.message) for k, r in results.items()} == {
        "test_case[1]": ("skipped", "case skipped"),
        "test_case[2]": ("xfailed", "module is broken: ValueError: 2 is not 3"),
        "TestSkipped::test_a": ("skipped", "whole class"),
    }


def test_rewritten_code_is_cached_apart_from_plain_bytecode(project, monkeypatch):
    import importlib.util
    import os
    import sys

    from velmora._bridge import rewrite_hook

    monkeypatch.setattr(sys, "dont_write_bytecode", False)  # PYTHONDONTWRITEBYTECODE may be set

    project.write({"test_cached.py": "def test_a():\n    x = 1\n    assert x == 2\n"})
    path = project.path("test_cached.py")
    code, bare = rewrite_hook.compile_rewritten(path)
    assert bare == {"test_a": [3]}
    cache = rewrite_hook._cache_path(path)
    assert os.path.isfile(cache) and ".velmora-" in cache
    test_a = next(c for c in code.co_consts if getattr(c, "co_name", None) == "test_a")
    assert "_VelmoraAssertionError" in test_a.co_names
    again, bare_again = rewrite_hook.compile_rewritten(path)  # served from the cache
    assert (again, bare_again) == (code, bare)
    # An edited file is compiled again.
    project.write({"test_cached.py": "def test_a():\n    assert True\n    assert 1 == 1\n"})
    os.utime(path, ns=(os.stat(path).st_atime_ns, os.stat(path).st_mtime_ns + 1_000_000_000))
    assert rewrite_hook.compile_rewritten(path)[1] == {"test_a": [2, 3]}
    # A plain import of the same file does not pick up rewritten code.
    spec = importlib.util.spec_from_file_location("plain_cached", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    assert "_VelmoraAssertionError" not in vars(module)
    sys.modules.pop("plain_cached", None)


def test_item_line_is_the_def_line_below_decorators(project):
    project.write({"test_l.py": "import velmora\n\n@velmora.mark.slow\n@velmora.parametrize('x', [1, 2])\n"
                                "def test_x(x):\n    pass\n"})
    assert [i.lineno for i in project.collect("test_l.py")[0]] == [5, 5]


# Plain functions have their requested names read from the code object; `inspect.signature`,
# which a wrapped function still goes through, is the oracle.
@pytest.mark.parametrize("source", [
    "def f(): pass",
    "def f(a, b=1, *c, d, e=2, **k): pass",
    "def f(self, x): pass",
    "def f(*a, x): pass",
    "def f(x, /, y, *, z): pass",
    "def f(x: 'Fixture[int]', y: int, z: 'velmora.Fixture[str]'): pass",
    "def f(*, k): pass",
    "def f(a=1, /, b=2): pass",
    "def f(self=None, *, a): pass",
    "async def f(self, a, *, b=3): pass",
])
@pytest.mark.parametrize("is_method", [False, True])
def test_requested_names_read_from_code_agree_with_inspect(source, is_method):
    import functools

    from velmora._bridge import importer

    namespace: dict = {}
    exec(source, namespace)
    plain = namespace["f"]
    wrapped = functools.wraps(plain)(lambda *a, **k: None)  # goes through inspect.signature
    assert importer._signature_names(plain, is_method) == importer._signature_names(wrapped, is_method)
