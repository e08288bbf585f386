"""The assertion rewriter, checked by compiling and running the modules it rewrites."""

from __future__ import annotations

import ast
import gc
import textwrap
import weakref

import _velmora
import pytest


class Raised(Exception):
    def __init__(self, left, right, op, message):
        super().__init__(message)
        self.left, self.right, self.op, self.message = left, right, op, message


NO_RHS = object()


def load(source: str, **names):
    """Rewrite, compile and execute `source`; returns its namespace and the bare-assert table."""
    source = textwrap.dedent(source)
    tree, bare = _velmora.rewrite_asserts(source, "sample.py")
    namespace = {"_VelmoraAssertionError": Raised, "_velmora_no_rhs": NO_RHS, **names}
    exec(compile(tree, "sample.py", "exec"), namespace)
    return namespace, bare


def failure(source: str, call: str = "test", **names) -> Raised:
    namespace, _ = load(source, **names)
    with pytest.raises(Raised) as info:
        namespace[call]()
    return info.value


@pytest.mark.parametrize(
    "assertion, left, right, op",
    [
        ("assert x == 1", 2, 1, "=="),
        ("assert x != 2", 2, 2, "!="),
        ("assert x < 1", 2, 1, "<"),
        ("assert x <= 1", 2, 1, "<="),
        ("assert 1 > x", 1, 2, ">"),
        ("assert 1 >= x", 1, 2, ">="),
        ("assert x is None", 2, None, "is"),
        ("assert x is not 2", 2, 2, "is not"),
        ("assert x in [1]", 2, [1], "in"),
        ("assert x not in [2]", 2, [2], "not in"),
    ],
)
def test_failed_comparison_carries_both_operands_and_the_operator(assertion, left, right, op):
    raised = failure(f"def test():\n    x = 2\n    {assertion}\n")
    assert (raised.left, raised.right, raised.op, raised.message) == (left, right, op, "")


def test_message_is_passed_and_only_evaluated_on_failure():
    calls = []

    def msg(text):
        calls.append(text)
        return text

    namespace, bare = load(
        """
        def test_pass():
            assert 1 == 1, msg("pass")
        def test_fail():
            assert 1 == 2, msg("why")
        """,
        msg=msg,
    )
    namespace["test_pass"]()
    assert calls == []
    with pytest.raises(Raised) as info:
        namespace["test_fail"]()
    assert info.value.message == "why" and calls == ["why"]
    assert bare == {}


def test_value_assertion_uses_the_no_rhs_sentinel():
    raised = failure("def test():\n    items = [1]\n    assert not items\n")
    assert (raised.left, raised.right, raised.op) == (False, NO_RHS, "")


def test_operands_are_evaluated_once_and_in_order():
    seen = []

    def f(v):
        seen.append(v)
        return v

    raised = failure("def test():\n    assert f('a') == f('b')\n", f=f)
    assert seen == ["a", "b"] and (raised.left, raised.right) == ("a", "b")


@pytest.mark.parametrize(
    "source",
    [
        "def test():\n    a, b, c = 1, 3, 2\n    assert a < b < c\n",
        "def test():\n    a, b = 1, 0\n    assert a and b\n",
        "def test():\n    assert 0 or []\n",
    ],
)
def test_chained_and_boolean_assertions_stay_plain_asserts(source):
    namespace, bare = load(source)
    with pytest.raises(AssertionError):
        namespace["test"]()
    assert bare == {"test": [3 if "a, b" in source else 2]}


def test_asserts_in_every_kind_of_block_are_rewritten():
    source = """
    import contextlib

    def test(kind):
        if kind == "if":
            assert kind == "x"
        elif kind == "elif":
            assert kind == "x"
        else:
            pass
        for _ in [1]:
            pass
        else:
            if kind == "for-else":
                assert kind == "x"
        while False:
            pass
        else:
            if kind == "while-else":
                assert kind == "x"
        with contextlib.nullcontext():
            if kind == "with":
                assert kind == "x"
        try:
            if kind == "try":
                assert kind == "x"
            raise ValueError
        except ValueError:
            if kind == "except":
                assert kind == "x"
        else:
            pass
        finally:
            if kind == "finally":
                assert kind == "x"
        try:
            raise ExceptionGroup("g", [KeyError()])
        except* KeyError:
            if kind == "except*":
                assert kind == "x"
        match kind:
            case "match":
                assert kind == "x"
            case _:
                pass
    """
    namespace, _ = load(source)
    for kind in ["if", "elif", "for-else", "while-else", "with", "try", "except", "finally", "except*", "match"]:
        with pytest.raises(Raised) as info:
            namespace["test"](kind)
        assert (info.value.left, info.value.right, info.value.op) == (kind, "x", "=="), kind
    namespace["test"]("nothing")


def test_bare_assert_table_records_outermost_function_lines():
    source = """
    assert True

    class TestA:
        assert True
        def test_x(self):
            assert 1 == 1

    class TestB:
        def test_x(self):
            assert 2 == 2; assert 3 == 3

    def test_outer():
        def helper():
            assert 1
        helper()
        assert 1, "has a message"

    async def test_async():
        assert 1
    """
    _, bare = load(source)
    assert bare == {"test_x": [7, 11, 11], "test_outer": [15], "test_async": [20]}


def test_rewritten_statements_take_the_assert_position():
    tree, bare = _velmora.rewrite_asserts("def test_a():\n    x = 1\n    assert x == 1\n", "t.py")
    body = tree.body[0].body
    assert [type(s).__name__ for s in body] == ["Assign", "Assign", "Assign", "If"]
    assert [(s.lineno, s.col_offset) for s in body[1:]] == [(3, 4)] * 3
    assert bare == {"test_a": [3]}


def test_module_without_asserts_is_returned_as_parsed():
    source = "import os\n\ndef f(x):\n    return x + 1\n"
    tree, bare = _velmora.rewrite_asserts(source, "m.py")
    assert ast.dump(tree) == ast.dump(ast.parse(source))
    assert bare == {}


def test_a_passing_check_does_not_keep_its_values_alive():
    class Thing:
        pass

    source = """
    def test():
        obj = Thing()
        ref = weakref.ref(obj)
        assert ref() is obj
        assert ref()
        del obj
        gc.collect()
        assert ref() is None
    """
    namespace, _ = load(source, Thing=Thing, weakref=weakref, gc=gc)
    namespace["test"]()


def test_walrus_binding_survives_the_rewrite():
    namespace, _ = load("def test():\n    assert (y := 3) == 3\n    return y\n")
    assert namespace["test"]() == 3


@pytest.mark.parametrize(
    "args, kwargs, error",
    [
        ((1, "f.py"), {}, TypeError),
        (("x = 1",), {"filename": b"f.py"}, TypeError),
        (("x = 1",), {}, TypeError),
        ((), {"source": "x = 1", "filename": "f.py", "extra": 1}, TypeError),
        (("def (:\n", "bad.py"), {}, SyntaxError),
    ],
)
def test_bad_arguments_raise_the_interpreters_errors(args, kwargs, error):
    with pytest.raises(error):
        _velmora.rewrite_asserts(*args, **kwargs)


def test_type_error_names_the_parameter():
    with pytest.raises(TypeError, match="'filename'"):
        _velmora.rewrite_asserts("x = 1", 3)


def test_module_level_assert_below_the_first_line_compiles_and_reports():
    source = "import os\n\nvalue = 3\nassert value == 4, 'module level'\n"
    tree, bare = _velmora.rewrite_asserts(source, "m.py")
    code = compile(tree, "m.py", "exec")
    with pytest.raises(Raised) as info:
        exec(code, {"_VelmoraAssertionError": Raised, "_velmora_no_rhs": NO_RHS})
    assert (info.value.left, info.value.right, info.value.message) == (3, 4, "module level")
    assert bare == {}


def test_every_node_made_carries_a_full_position_so_no_fix_up_pass_is_needed():
    # A module Python compiles from source also compiles rewritten: a sum of a thousand terms
    # nests a thousand levels, past where a recursive location fix-up gives up.
    terms = " + ".join(["1"] * 1000)
    namespace, _ = load(f"def test():\n    total = {terms}\n    assert total == 999, 'the sum'\n"
                        f"assert {terms} == 1000\n")
    with pytest.raises(Raised) as info:
        namespace["test"]()
    assert (info.value.left, info.value.right, info.value.message) == (1000, 999, "the sum")
    tree, _ = _velmora.rewrite_asserts("def f(x):\n    assert x == 1, 'one'\n    assert not x\n", "m.py")
    for node in ast.walk(tree):
        if "lineno" in node._attributes:
            assert None not in (node.lineno, node.col_offset, node.end_lineno, node.end_col_offset), ast.dump(node)


def test_a_module_the_rewriter_cannot_handle_is_imported_as_written_with_one_warning(tmp_path, monkeypatch, capfd):
    from velmora._bridge import rewrite_hook

    def broken(source, path):
        raise RuntimeError("the rewriter gave up")

    monkeypatch.setattr(rewrite_hook, "_rewrite", broken)
    monkeypatch.setattr(rewrite_hook, "_warned_unrewritten", set())
    path = tmp_path / "test_plain.py"
    path.write_text("def test():\n    assert 1 == 2\n")
    for _ in range(2):
        code, bare = rewrite_hook.compile_rewritten(str(path))
        assert bare == {}
        namespace: dict = {}
        exec(code, namespace)
        with pytest.raises(AssertionError):  # plain Python's assertion, not a rewritten one
            namespace["test"]()
    assert capfd.readouterr().err == (f"velmora: warning: assertions of {path} are not rewritten "
                                      "(RuntimeError: the rewriter gave up); the module is imported as written\n")

    path.write_text("def test(:\n")  # the module's own syntax error still is one
    with pytest.raises(SyntaxError):
        rewrite_hook.compile_rewritten(str(path))
