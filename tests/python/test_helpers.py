"""The helpers a test calls: approx, raises and what it caught, warns, deprecated_call,
importorskip. pytest's own helpers are the oracle where the behaviour is meant to be the same."""

from __future__ import annotations

import sys
import types
import warnings
from decimal import Decimal
from fractions import Fraction

import pytest
import velmora
from velmora.outcomes import Failed, Skipped

NAN, INF = float("nan"), float("inf")

# (actual, expected, keyword arguments, equal?)
APPROX_CASES = [
    (0.1 + 0.2, 0.3, {}, True),
    (1.0 + 1e-7, 1.0, {}, True),
    (1.0 + 2e-6, 1.0, {}, False),
    (0.0, 1e-13, {}, True),                        # the absolute floor of 1e-12
    (0.0, 1e-11, {}, False),
    (1.1, 1.0, {"abs": 0.2}, True),
    (1.1, 1.0, {"abs": 0.05}, False),
    (1.1, 1.0, {"rel": 0.2}, True),
    (1.1, 1.0, {"rel": 0.05}, False),
    (1.1, 1.0, {"rel": 0.05, "abs": 0.2}, True),   # either tolerance suffices
    (1e-13, 0.0, {"rel": 0.5}, True),              # rel alone keeps the absolute floor
    (1e-13, 0.0, {"abs": 0.0}, False),             # abs alone drops the relative tolerance
    (INF, INF, {}, True),
    (-INF, INF, {}, False),
    (1e300, INF, {}, False),
    (NAN, NAN, {}, False),
    (NAN, NAN, {"nan_ok": True}, True),
    (1.0, NAN, {"nan_ok": True}, False),
    (3, 3, {}, True),
    (Fraction(1, 3), 1 / 3, {}, True),
    (Decimal("1.0000001"), Decimal("1"), {}, True),
    (Decimal("1.1"), Decimal("1"), {}, False),
    (1 + 1e-9j, 1, {}, True),
    ([1.0, 2.0 + 1e-9], [1, 2], {}, True),
    ((1.0, 2.1), (1, 2), {}, False),
    ([1.0], [1.0, 2.0], {}, False),
    ({"a": 1.0 + 1e-9, "b": 2.0}, {"a": 1, "b": 2}, {}, True),
    ({"a": 1.0}, {"a": 1, "b": 2}, {}, False),
    ({"a": 1.5}, {"a": 1}, {"abs": 0.5}, True),
    ("text", "text", {}, True),
    (None, None, {}, True),
    ("1.0", 1.0, {}, False),
    (None, 1.0, {}, False),
]


@pytest.mark.parametrize("actual, expected, kwargs, equal", APPROX_CASES)
def test_approx(actual, expected, kwargs, equal):
    assert (actual == velmora.approx(expected, **kwargs)) is equal
    assert (actual != velmora.approx(expected, **kwargs)) is (not equal)
    assert (velmora.approx(expected, **kwargs) == actual) is equal
    assert (actual == pytest.approx(expected, **kwargs)) is equal  # the oracle agrees


def test_approx_goes_where_other_runners_stop():
    assert [[1.0 + 1e-9], {"x": 2.0}] == velmora.approx([[1], {"x": 2}])  # nested structures
    assert (True == velmora.approx(1)) is False  # noqa: E712 - a bool is not a number here
    array = types.SimpleNamespace(shape=(2,), tolist=lambda: [1.0, 2.0])  # numpy's arrays look like this
    assert array == velmora.approx([1, 2])


def test_approx_shows_both_values_and_what_differs():
    assert repr(velmora.approx(2.0)) == "approx(2.0 ± 2.0e-06)"
    assert repr(velmora.approx([1.0, "x"], abs=0.5)) == "approx([1.0 ± 5.0e-01, 'x'])"
    assert repr(velmora.approx({"k": (1.5,)})) == "approx({'k': (1.5 ± 1.5e-06,)})"
    assert repr(velmora.approx(INF)) == "approx(inf)"
    assert velmora.approx([1.0, 2.0, 3.0]).mismatches([1.0, 2.5, 3.0]) == [("[1]", "2.5", "2.0 ± 2.0e-06")]
    assert velmora.approx({"a": [1.0]}).mismatches({"a": [9.0]}) == [("['a'][0]", "9.0", "1.0 ± 1.0e-06")]
    assert velmora.approx([1.0]).mismatches([1.0, 2.0]) == [("len()", "2", "1")]


@pytest.mark.parametrize("call, error", [
    (lambda: velmora.approx(1.0, rel=-1), ValueError),
    (lambda: velmora.approx(1.0, abs="x"), TypeError),
    (lambda: velmora.approx({1, 2}), TypeError),
    (lambda: bool(velmora.approx(1.0)), TypeError),
])
def test_approx_refuses_what_it_cannot_mean(call, error):
    with pytest.raises(error):
        call()


# ---- raises and what it caught ----------------------------------------------------------------

def _raise_value_error():
    raise ValueError("bad value 42")


def test_exception_info():
    with velmora.raises(ValueError, match=r"value \d+") as info:
        _raise_value_error()
    assert info.value.args == ("bad value 42",)
    assert info.type is ValueError and info.typename == "ValueError"
    assert info.exconly() == "ValueError: bad value 42"
    assert [entry.name for entry in info.traceback] == ["test_exception_info", "_raise_value_error"]
    assert info.traceback[-1].line == 'raise ValueError("bad value 42")'
    assert info.match("value") is True
    with pytest.raises(AssertionError, match="pattern 'nothing' not found in 'bad value 42'"):
        info.match("nothing")
    assert info.errisinstance((KeyError, ValueError))
    assert "ValueError: bad value 42" in repr(info)
    assert velmora.raises(ValueError, _raise_value_error).typename == "ValueError"


def test_exception_info_before_anything_was_caught():
    context = velmora.raises(ValueError)
    with pytest.raises(AssertionError, match="has not caught anything yet"):
        context.info.exconly()


def test_exconly_tryshort():
    with velmora.raises(AssertionError) as info:
        raise AssertionError("short")
    assert info.exconly(tryshort=True) == "short"


GROUP = ExceptionGroup("outer", [ValueError("v1"), ExceptionGroup("inner", [KeyError("deep"), OSError("io")])])


@pytest.mark.parametrize("expected, kwargs, holds", [
    (ValueError, {}, True),
    (KeyError, {}, True),
    (KeyError, {"depth": 1}, False),
    (KeyError, {"depth": 2}, True),
    (ValueError, {"depth": 2}, False),
    (ExceptionGroup, {"depth": 1}, True),
    ((TypeError, OSError), {}, True),
    (KeyError, {"match": "deep"}, True),
    (KeyError, {"match": "shallow"}, False),
    (TypeError, {}, False),
])
def test_group_contains(expected, kwargs, holds):
    with velmora.raises(ExceptionGroup) as ours:
        raise GROUP
    with pytest.raises(ExceptionGroup) as theirs:
        raise GROUP
    assert ours.group_contains(expected, **kwargs) is holds
    assert theirs.group_contains(expected, **kwargs) is holds


def test_group_contains_needs_a_group():
    with velmora.raises(ValueError) as info:
        raise ValueError("x")
    with pytest.raises(AssertionError, match="needs an exception group"):
        info.group_contains(ValueError)


# ---- warns and deprecated_call ----------------------------------------------------------------

def test_warns_records_and_matches():
    with velmora.warns(UserWarning, match="spam") as record:
        warnings.warn("eggs and spam", UserWarning)
    assert [str(w.message) for w in record] == ["eggs and spam"]
    assert velmora.warns(RuntimeWarning, lambda: warnings.warn("r", RuntimeWarning) or 7) == 7


@pytest.mark.parametrize("block, message", [
    (lambda: None, "DID NOT WARN: no UserWarning warning was raised; warnings raised: []"),
    (lambda: warnings.warn("eggs", UserWarning),
     "DID NOT WARN: no UserWarning warning matching 'spam' was raised; warnings raised: [UserWarning('eggs')]"),
    (lambda: warnings.warn("spam", DeprecationWarning),
     "DID NOT WARN: no UserWarning warning matching 'spam' was raised; "
     "warnings raised: [DeprecationWarning('spam')]"),
])
def test_warns_fails_the_test_naming_what_was_raised(block, message):
    with pytest.raises(Failed) as failed:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            with velmora.warns(UserWarning, match="spam" if "matching" in message else None):
                block()
    assert failed.value.message == message


def test_warnings_that_do_not_match_are_raised_again():
    with warnings.catch_warnings(record=True) as outside:
        warnings.simplefilter("always")
        with velmora.warns(UserWarning):
            warnings.warn("expected", UserWarning)
            warnings.warn("unrelated", RuntimeWarning)
    assert [(w.category, str(w.message)) for w in outside] == [(RuntimeWarning, "unrelated")]


def test_warns_catches_even_when_warnings_are_errors():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with velmora.warns(UserWarning):
            warnings.warn("not an error here", UserWarning)


def test_deprecated_call():
    with velmora.deprecated_call():
        warnings.warn("old", DeprecationWarning)
    with velmora.deprecated_call(match="later"):
        warnings.warn("going away later", FutureWarning)
    assert velmora.deprecated_call(lambda: warnings.warn("p", PendingDeprecationWarning) or "r") == "r"
    with pytest.raises(Failed):
        with velmora.deprecated_call():
            warnings.warn("not a deprecation", UserWarning)


def test_warns_needs_a_warning_category():
    with pytest.raises(TypeError):
        velmora.warns(ValueError)


# ---- importorskip -----------------------------------------------------------------------------

def test_importorskip(monkeypatch):
    assert velmora.importorskip("json") is sys.modules["json"]
    with pytest.raises(Skipped, match="could not import 'no_such_module_xyz'"):
        velmora.importorskip("no_such_module_xyz")
    with pytest.raises(Skipped, match="^custom$"):
        velmora.importorskip("no_such_module_xyz", reason="custom")
    fake = types.ModuleType("fake_versioned")
    fake.__version__ = "1.10.2"
    monkeypatch.setitem(sys.modules, "fake_versioned", fake)
    assert velmora.importorskip("fake_versioned", minversion="1.9") is fake
    with pytest.raises(Skipped, match="has __version__ '1.10.2', required is '1.11'"):
        velmora.importorskip("fake_versioned", minversion="1.11")
    monkeypatch.setitem(sys.modules, "fake_unversioned", types.ModuleType("fake_unversioned"))
    with pytest.raises(Skipped, match="has no __version__"):
        velmora.importorskip("fake_unversioned", minversion="1")
