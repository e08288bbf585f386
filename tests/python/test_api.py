"""The user-facing API of the `velmora` package."""

from __future__ import annotations

import json
import subprocess
import sys

import pytest
import velmora
from velmora.marks import Mark, marks_of


def test_import_velmora_loads_nothing_heavy():
    code = ("import sys, json; before = set(sys.modules); import velmora; "
            "print(json.dumps(sorted(set(sys.modules) - before)))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, check=True)
    loaded = json.loads(out.stdout)
    assert [m for m in loaded if m.startswith("velmora")] == ["velmora"]
    for heavy in ("asyncio", "inspect", "dataclasses", "typing", "_velmora"):
        assert heavy not in loaded


def test_public_names():
    import velmora.fixtures

    assert velmora.fixtures.fixture is velmora.fixture
    for name in ("fixture", "Fixture", "mark", "parametrize", "param", "raises", "skip", "xfail", "fail",
                 "SharedFixtureMutationError"):
        assert getattr(velmora, name) is not None
    with pytest.raises(AttributeError):
        velmora.no_such_name  # noqa: B018


def test_fixture_decorator_forms():
    @velmora.fixture
    def plain() -> int:
        return 1

    @velmora.fixture(shared=True, autouse=True, name="renamed")
    def gen():
        yield 1

    assert (plain.__velmora_fixture__.name, plain.__velmora_fixture__.kind) == ("plain", "value")
    d = gen.__velmora_fixture__
    assert (d.name, d.shared, d.autouse, d.kind, d.has_return_annotation) == ("renamed", True, True,
                                                                              "generator", False)
    assert plain() == 1  # still callable as a function
    with pytest.raises(ValueError, match="identifier"):
        velmora.fixture(name="not valid")


def test_marks_built_in_and_custom():
    @velmora.mark.slow
    @velmora.mark.group("a", level=2)
    @velmora.mark.skip(reason="r")
    @velmora.mark.xfail(strict=True, reason="x")
    @velmora.mark.timeout(5)
    @velmora.mark.inprocess
    @velmora.mark.usefixtures("a", "b")
    def test_x():
        pass

    assert [(m.name, m.args, m.kwargs) for m in marks_of(test_x)] == [
        ("slow", (), {}),
        ("group", ("a",), {"level": 2}),
        ("skip", (True,), {"reason": "r"}),
        ("xfail", (True,), {"reason": "x", "strict": True}),
        ("timeout", (5,), {}),
        ("inprocess", (), {}),
        ("usefixtures", ("a", "b"), {}),
    ]

    @velmora.mark.skip
    class TestC:
        pass

    assert marks_of(TestC) == [Mark("skip")]


@pytest.mark.parametrize("call, error", [
    (lambda: velmora.mark.timeout(0), ValueError),
    (lambda: velmora.mark.timeout("5"), ValueError),
    (lambda: velmora.mark.usefixtures(3), TypeError),
    (lambda: velmora.parametrize("x"), TypeError),
    (lambda: velmora.parametrize("x", "abc"), TypeError),
    (lambda: velmora.parametrize("x y!", [1]), ValueError),
    (lambda: velmora.parametrize("x, x", [(1, 2)]), ValueError),
    (lambda: velmora.parametrize("x", [1], y=[2]), TypeError),
    (lambda: velmora.param(1, id=3), TypeError),
    (lambda: velmora.param(1, marks=["slow"]), TypeError),
])
def test_api_misuse_raises_at_decoration_time(call, error):
    with pytest.raises(error):
        call()


def test_outcome_helpers_escape_broad_except():
    from velmora.outcomes import Failed, Skipped, XFailed

    for helper, exc in ((velmora.skip, Skipped), (velmora.xfail, XFailed), (velmora.fail, Failed)):
        with pytest.raises(exc):
            try:
                helper("why")
            except Exception:  # user code catching everything must not swallow the outcome
                pass


def test_raises_context_manager():
    with velmora.raises(ValueError, match=r"bad \d") as info:
        raise ValueError("bad 1")
    assert isinstance(info.value, ValueError) and info.type is ValueError
    with pytest.raises(ZeroDivisionError):  # other exceptions pass through unchanged
        with velmora.raises(KeyError):
            1 / 0
    with pytest.raises(TypeError):
        velmora.raises("not an exception type")


def test_raises_calls_a_function():
    info = velmora.raises(ValueError, int, "x", base=10)
    assert isinstance(info.value, ValueError) and "invalid literal" in str(info.value)
    with pytest.raises(velmora.outcomes.Failed, match="DID NOT RAISE ValueError"):
        velmora.raises(ValueError, int, "1")
    with pytest.raises(TypeError, match="needs a callable"):
        velmora.raises(ValueError, "not callable")


def test_fixture_annotation_is_the_value_type_for_static_tools():
    from velmora import Fixture

    alias = Fixture[int]
    assert alias.__origin__ is Fixture and alias.__args__ == (int,)
