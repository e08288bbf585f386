"""Collecting a test module: import it, find its tests and fixtures, expand parametrize.

Tests are module-level functions named `test_*` and the `test_*` methods of classes named `Test*`
(inherited methods included), in definition order. Each parametrize case becomes its own item.
A mistake in a parametrize call or in the module itself fails the collection of the module with an
`ImportError` whose message names the test and the problem.
"""

from __future__ import annotations

import itertools
import sys
from collections.abc import Callable
from types import FunctionType
from typing import Any

from velmora._bridge._assertion import short_repr
from velmora._bridge._loading import import_path
from velmora._bridge.registry import norm
from velmora.fixtures import (
    FIXTURE_ATTRIBUTE,
    NOT_PLAIN_ATTRIBUTES,
    Fixture,
    FixtureDef,
    def_line,
    fixture_def_of,
    plain_function,
)
from velmora.marks import Mark, ParameterSet, Parametrize, marks_of, split_marks
from velmora.outcomes import Skipped


class CollectedItem:
    __slots__ = ("fn_name", "lineno", "markers", "param_id", "param_values", "is_async", "fixture_names",
                 "fixref_names")

    def __init__(self, *, fn_name: str, lineno: int, markers: list[str], param_id: str | None,
                 param_values: list[tuple[str, str]], is_async: bool, fixture_names: list[str],
                 fixref_names: list[str]):
        self.fn_name = fn_name
        self.lineno = lineno
        self.markers = markers
        self.param_id = param_id
        self.param_values = param_values
        self.is_async = is_async
        self.fixture_names = fixture_names
        self.fixref_names = fixref_names

    def __repr__(self) -> str:
        return f"CollectedItem({self.fn_name!r}, param_id={self.param_id!r})"


class Violation:
    __slots__ = ("node_id", "kind", "detail")

    def __init__(self, node_id: str, kind: str, detail: str = ""):
        self.node_id = node_id
        self.kind = kind
        self.detail = detail

    def __repr__(self) -> str:
        return f"Violation({self.node_id!r}, {self.kind!r}, {self.detail!r})"

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Violation) and (self.node_id, self.kind, self.detail) == (
            other.node_id, other.kind, other.detail)


class TestCase:
    """Everything needed to run one collected item."""

    __test__ = False
    __slots__ = ("fn_name", "func", "cls", "param_id", "params", "marks", "lineno", "is_async",
                 "fixture_names", "fixref_names", "path", "node_id", "empty_reason", "test_names", "unittest",
                 "fixture_params", "test_path")

    def __init__(self, fn_name: str, func: Any, cls: type | None, param_id: str | None, params: dict[str, Any],
                 marks: list[Mark], lineno: int | None, is_async: bool, fixture_names: list[str],
                 fixref_names: list[str], path: str, test_names: list[str], unittest: bool = False,
                 fixture_params: dict[Any, tuple[int, Any]] | None = None, test_path: str | None = None):
        self.fn_name = fn_name
        self.func = func
        self.cls = cls
        self.param_id = param_id
        self.params = params
        self.marks = marks
        self.lineno = lineno
        self.is_async = is_async
        self.fixture_names = fixture_names
        self.fixref_names = fixref_names
        self.path = path
        self.node_id = node_id(path, fn_name, param_id)
        self.empty_reason: str | None = None
        self.test_names = test_names
        self.unittest = unittest
        self.fixture_params = fixture_params or {}
        self.test_path = norm(path) if test_path is None else test_path  # the module's path, normalized

    @property
    def param_values(self) -> list[tuple[str, str]]:
        """The case's values as shown in reports: parametrize arguments, then fixture params."""
        shown = [(k, short_repr(v, 200)) for k, v in self.params.items()]
        shown += [(f.name, short_repr(value, 200)) for f, (_, value) in self.fixture_params.items()]
        return shown

    def def_line(self) -> int:
        """The line of the test's `def` (its code object starts at the first decorator)."""
        if self.lineno is None:
            code = getattr(self.func, "__code__", None)
            self.lineno = def_line(code) if code is not None else 0
        return self.lineno

    def item(self) -> CollectedItem:
        return CollectedItem(fn_name=self.fn_name, lineno=self.def_line(),
                             markers=_marker_names(self.marks), param_id=self.param_id,
                             param_values=self.param_values, is_async=self.is_async,
                             fixture_names=list(self.fixture_names), fixref_names=list(self.fixref_names))


class ModuleState:
    """An imported test module. Its tests are found at import; each test function is expanded into
    its cases when one of them is first needed, so a run served by the collection cache expands
    only what it runs, and collection expands everything once."""

    def __init__(self, path: str, module: Any, given_path: str):
        self.path = path  # normalized
        self.given_path = given_path  # as the runner gave it: the tests' node ids are made of it
        self.module = module
        # fn_name -> (function, class or None, class and module marks), in definition order
        self.tests: dict[str, tuple[Callable, type | None, list[Mark]]] = {}
        self.expanded: dict[str, list[TestCase]] = {}  # fn_name -> its cases
        self.cases: dict[tuple[str, str | None], TestCase] = {}
        self.collected = False  # every test expanded and `items` filled
        self.items: list[CollectedItem] = []
        self.violations: list[Violation] = []
        self.invalid_module_marks: list[Any] = []
        self.fixture_names: list[str] = []  # defined by the module and its test classes
        self.unittest: Any = None  # class- and module-level set-up of its TestCase classes


def node_id(path: str, fn_name: str, param_id: str | None) -> str:
    return f"{path}::{fn_name}" if param_id is None else f"{path}::{fn_name}[{param_id}]"


def _marker_names(marks: list[Mark]) -> list[str]:
    names: list[str] = []
    for m in marks:
        if m.name != "parametrize" and m.name not in names:
            names.append(m.name)
    return names


def collect_module(path: str, session: Any,
                   strict: bool) -> tuple[list[CollectedItem], list[Violation], list[str]]:
    """(items, strict findings, names of the fixtures the module and its test classes define)."""
    state = load_module(session, str(path))
    if not state.collected:
        for fn_name in state.tests:
            for case in _cases_of(session, state, fn_name):
                state.items.append(case.item())
        state.collected = True
    return list(state.items), (list(state.violations) if strict else []), list(state.fixture_names)


def _cases_of(session: Any, state: ModuleState, fn_name: str, keep: bool = True) -> list[TestCase]:
    """The cases of one test function. They are kept when `keep` is set or when there are several
    (the next case must not expand them all again); a lone case made to be run is not: a run of
    ten thousand tests would otherwise keep ten thousand records alive for the garbage collector
    to walk, to save a few microseconds should one of them be run twice."""
    cases = state.expanded.get(fn_name)
    if cases is None:
        func, cls, outer_marks = state.tests[fn_name]
        cases = _expand(session, state, state.given_path, fn_name, func, cls, outer_marks)
        if keep or len(cases) > 1:
            for case in cases:
                state.cases[(case.fn_name, case.param_id)] = case
            state.expanded[fn_name] = cases
    return cases


def load_module(session: Any, path: str) -> ModuleState:
    # The runner names modules by their normalized path: most lookups need no normalizing.
    state = session.modules.get(path)
    if state is not None:
        return state
    key = norm(path)
    state = session.modules.get(key)
    if state is not None:
        return state
    try:
        module = import_path(key, rewrite=True)
    except Skipped as skipped:
        return _skipped_module(session, key, path, skipped)
    session._registry.remove_module(key)
    state = ModuleState(key, module, path)
    fixtures = session._registry.add_namespace(vars(module), "module", scope_module=key)
    state.fixture_names.extend(fdef.name for fdef in fixtures)
    for fdef in fixtures:
        if not fdef.has_return_annotation:
            state.violations.append(Violation(f"{path}::{fdef.name}", "missing_return_annotation", fdef.name))
    module_marks = _module_marks(module, path, state)
    tests = _find_tests(module)
    # Fixture methods serve the tests of the class defining them and of its subclasses.
    registered: set[type] = set()
    for cls in dict.fromkeys(cls for _, _, cls, _ in tests if cls is not None):
        for klass in reversed(cls.__mro__):
            if klass is object or klass in registered:
                continue
            registered.add(klass)
            for fdef in session._registry.add_namespace(vars(klass), "class", scope_module=key, scope_class=klass):
                state.fixture_names.append(fdef.name)
                if not fdef.has_return_annotation:
                    state.violations.append(Violation(f"{path}::{klass.__name__}::{fdef.name}",
                                                      "missing_return_annotation", fdef.name))
    for fn_name, func, cls, class_marks in tests:
        # The marks are read, never changed: tests without class marks share the module's list.
        state.tests.setdefault(fn_name, (func, cls, class_marks + module_marks if class_marks else module_marks))
    session.modules[key] = state
    return state


# The one item of a module that skipped itself while being imported.
SKIPPED_MODULE = "<module>"


def _skipped_module(session: Any, key: str, path: str, skipped: Skipped) -> ModuleState:
    state = ModuleState(key, None, path)
    case = TestCase(SKIPPED_MODULE, None, None, None, {}, [], 0, False, [], [], path, [])
    case.empty_reason = skipped.message or "module skipped"
    state.cases[(SKIPPED_MODULE, None)] = case
    state.expanded[SKIPPED_MODULE] = [case]
    state.items.append(case.item())
    state.collected = True
    session.modules[key] = state
    return state


def _module_marks(module: Any, path: str, state: ModuleState) -> list[Mark]:
    raw = vars(module).get("vel_mark")
    if raw is None:
        return []
    marks, state.invalid_module_marks = split_marks(raw if isinstance(raw, (list, tuple)) else [raw])
    return marks


def _is_test_function(obj: Any) -> bool:
    # A fixture named test_* is a fixture, not a test.
    if isinstance(obj, FunctionType):
        return fixture_def_of(obj) is None
    if isinstance(obj, type) or not callable(obj):
        return False
    import inspect

    return inspect.iscoroutinefunction(obj) and fixture_def_of(obj) is None


def _find_tests(module: Any) -> list[tuple[str, Callable, type | None, list[Mark]]]:
    found = []
    name = module.__name__
    # A module that never imported unittest cannot hold a TestCase class.
    unittest_loaded = "unittest" in sys.modules
    for attr, obj in list(vars(module).items()):
        if type(obj) is FunctionType:
            # The commonest by far; a fixture named test_* is a fixture, not a test (asked here
            # as `fixture_def_of` would, without a call for each of the module's functions).
            if (attr.startswith("test_") and obj.__module__ == name
                    and not isinstance(getattr(obj, FIXTURE_ATTRIBUTE, None), FixtureDef)):
                found.append((attr, obj, None, _NO_MARKS))
        elif attr.startswith("test_") and _is_test_function(obj) and getattr(obj, "__module__", None) == name:
            found.append((attr, obj, None, _NO_MARKS))
        elif unittest_loaded and _is_test_case_class(obj):
            # Whatever its name and wherever it was defined, as unittest's loader finds them.
            from velmora._bridge import _unittest

            class_marks = _class_marks(obj)
            for meth_name in _unittest.test_names(obj):
                meth = getattr(obj, meth_name, None)
                if callable(meth):
                    found.append((f"{attr}::{meth_name}", meth, obj, class_marks))
        elif attr.startswith("Test") and isinstance(obj, type) and obj.__module__ == name:
            class_marks = _class_marks(obj)
            seen: set[str] = set()
            for klass in obj.__mro__:
                if klass is object:
                    break  # always last, and holds no test
                for meth_name, meth in vars(klass).items():
                    if meth_name in seen:
                        continue
                    seen.add(meth_name)
                    if meth_name.startswith("test_") and _is_test_function(meth):
                        found.append((f"{attr}::{meth_name}", meth, obj, class_marks))
    return found


_NO_MARKS: list[Mark] = []


def _is_test_case_class(obj: Any) -> bool:
    unittest = sys.modules.get("unittest")
    if unittest is None or not isinstance(obj, type):
        return False
    try:
        return issubclass(obj, unittest.TestCase)
    except TypeError:
        return False


def _class_marks(cls: type) -> list[Mark]:
    return [m for klass in cls.__mro__ if klass is not object for m in marks_of(klass)]


def _is_fixref(annotation: Any) -> bool:
    if isinstance(annotation, str):
        text = annotation.strip()
        head = text.split("[", 1)[0].rsplit(".", 1)[-1]
        return head == "Fixture" and "[" in text
    return getattr(annotation, "__origin__", None) is Fixture or annotation is Fixture


_CO_VARARGS, _CO_VARKEYWORDS, _CO_COROUTINE = 0x04, 0x08, 0x80


def _signature_names(func: Callable, is_method: bool) -> tuple[list[str], list[str]]:
    """(requested names, names annotated Fixture[...]) from the test's signature: its parameters
    without a default, `self` of a method left out."""
    if plain_function(func):
        return _code_signature_names(func, is_method)
    import inspect

    try:
        params = list(inspect.signature(func).parameters.values())
    except (TypeError, ValueError):
        return [], []
    if is_method and params:
        params = params[1:]
    names, fixrefs = [], []
    for p in params:
        if p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD) or p.default is not p.empty:
            continue
        names.append(p.name)
        if p.annotation is not p.empty and _is_fixref(p.annotation):
            fixrefs.append(p.name)
    return names, fixrefs


def _is_coroutine_function(func: Callable) -> bool:
    """`inspect.iscoroutinefunction`, answered from the code flags for a plain function."""
    if plain_function(func):
        return bool(func.__code__.co_flags & _CO_COROUTINE)
    import inspect

    return inspect.iscoroutinefunction(func)


def _code_signature_names(func: FunctionType, is_method: bool) -> tuple[list[str], list[str]]:
    """What `inspect.signature` gives for a plain function, read from its code object directly
    (a test module holds thousands of these)."""
    code = func.__code__
    positional = code.co_argcount
    names = list(code.co_varnames[:positional + code.co_kwonlyargcount])
    defaults = func.__defaults__
    kwdefaults = func.__kwdefaults__
    with_default = set(names[positional - len(defaults):positional]) if defaults else set()
    if kwdefaults:
        with_default.update(kwdefaults)
    # A method's first parameter is `self`, unless it is `*args` (never requested anyway).
    if is_method and (positional or not code.co_flags & _CO_VARARGS):
        names = names[1:]
    requested = [n for n in names if n not in with_default]
    annotations = func.__annotations__ if requested else None
    fixrefs = [n for n in requested if n in annotations and _is_fixref(annotations[n])] if annotations else []
    return requested, fixrefs


class _Case:
    __slots__ = ("values", "id", "marks", "has_dict", "fixture")

    def __init__(self, values: dict[str, Any], id: str, marks: tuple[Mark, ...], has_dict: bool,
                 fixture: tuple[Any, int, Any] | None = None):
        self.values = values
        self.id = id
        self.marks = marks
        self.has_dict = has_dict
        self.fixture = fixture  # (fixture, param index, param) for a case of a fixture's params


def _param_fixtures(session: Any, test_path: str, cls: type | None, names: list[str],
                    bound: list[str]) -> list[Any]:
    """The fixtures with params a test uses, directly or through other fixtures, depth first in
    the order they are requested."""
    found: list[Any] = []
    if not session._registry.any_params:
        return found
    seen: set[int] = set()
    # (name, the fixture requesting it or None for the test), on an explicit stack: a recursive
    # closure would be a reference cycle per test for the garbage collector to find.
    stack: list[tuple[str, Any]] = [(name, None) for name in reversed(names)]
    while stack:
        name, requester = stack.pop()
        if name == "request" or (name in bound and (requester is None or requester.scope == "function")):
            continue
        below = requester if requester is not None and requester.name == name else None
        fdef = session._registry.resolve(name, test_path, below, cls=cls)
        if fdef is None or id(fdef) in seen:
            continue
        seen.add(id(fdef))
        if fdef.params is not None and fdef.error is None:
            found.append(fdef)
        stack.extend((arg, fdef) for arg in reversed(fdef.argnames))
    return found


def _fixture_axis(fdef: Any) -> list[_Case]:
    """One case per param of a fixture, with ids as parametrize gives them."""
    cases = []
    where = f"fixture '{fdef.name}' ({fdef.file}:{fdef.lineno})"
    for index, raw in enumerate(fdef.params):
        marks: tuple[Mark, ...] = ()
        case_id = None
        value = raw
        if isinstance(raw, ParameterSet):
            if len(raw.values) != 1:
                raise ImportError(f"{where}: params[{index}] is a param() of {len(raw.values)} values; a "
                                  "fixture param is one value")
            value, case_id, marks = raw.values[0], raw.id, raw.marks
        if case_id is None and isinstance(fdef.ids, list) and fdef.ids[index] is not None:
            case_id = fdef.ids[index]
            if not isinstance(case_id, str):
                raise ImportError(f"{where}: ids[{index}] must be a str or None, got {case_id!r}")
        if case_id is None and callable(fdef.ids):
            made = fdef.ids(value)
            case_id = None if made is None else str(made)
        if case_id is None:
            case_id = _auto_id(value, fdef.name, index)
        cases.append(_Case({}, escape_id(case_id), marks, isinstance(value, dict), (fdef, index, value)))
    return _unique_cases(cases)


_NAMED_ESCAPES = {"\n": "\\n", "\t": "\\t", "\r": "\\r", "\\": "\\\\"}


def escape_id(text: str) -> str:
    """An id that never breaks a line of output or a report: control and other non-printable
    characters escaped as Python writes them (\\n, \\t, \\x1b, \\u2028), and so a backslash too."""
    if text.isprintable() and "\\" not in text:
        return text
    out = []
    for ch in text:
        if ch in _NAMED_ESCAPES:
            out.append(_NAMED_ESCAPES[ch])
        elif ch.isprintable():
            out.append(ch)
        else:
            code = ord(ch)
            out.append(f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}" if code < 0x10000
                       else f"\\U{code:08x}")
    return "".join(out)


MAX_TEXT_ID = 100  # characters of a string value used as its id


def _auto_id(value: Any, argname: str, index: int) -> str:
    """The id of a case value: str() of None, bools and numbers, strings as they are (up to 100
    characters), the name of an enum member, the `__name__` of a class, function or module; else
    the argument name and the case index. The caller escapes the whole id (`escape_id`)."""
    kind = type(value)
    if kind is int or kind is str or kind is bool or kind is float or value is None:
        return _primitive_id(value, argname, index)
    import enum
    import inspect

    if isinstance(value, enum.Enum):
        return str(value.name)
    if value is None or isinstance(value, (bool, int, float, str)):
        return _primitive_id(value, argname, index)
    if inspect.isclass(value) or inspect.isroutine(value) or inspect.ismodule(value):
        name = getattr(value, "__name__", None)
        if isinstance(name, str):
            return name
    return f"{argname}{index}"


def _primitive_id(value: None | bool | int | float | str, argname: str, index: int) -> str:
    if isinstance(value, str):
        # A long text makes a poor id: it is named like a value without one.
        return value if len(value) <= MAX_TEXT_ID else f"{argname}{index}"
    return str(value)


def _axis_cases(p: Parametrize, where: str) -> list[_Case]:
    names = p.argnames
    label = f"{where}: parametrize({', '.join(names)!r})"
    explicit_ids = None
    if p.ids is not None and not callable(p.ids):
        explicit_ids = list(p.ids)
        if len(explicit_ids) != len(p.argvalues):
            raise ImportError(f"{label}: {len(explicit_ids)} ids for {len(p.argvalues)} cases")
    if len(names) == 1 and not p.tuple_cases and p.ids is None:
        plain = _plain_axis_cases(names[0], p.argvalues)
        if plain is not None:
            return plain
    cases = []
    for index, raw in enumerate(p.argvalues):
        marks: tuple[Mark, ...] = ()
        given_id = None
        if isinstance(raw, ParameterSet):
            values, given_id, marks = raw.values, raw.id, raw.marks
            if len(values) != len(names):
                raise ImportError(f"{label}: case {index} (param) has {len(values)} values for "
                                  f"{len(names)} argument names")
        elif len(names) == 1 and not p.tuple_cases:
            values = (raw,)
        else:
            if not isinstance(raw, (tuple, list)):
                raise ImportError(f"{label}: case {index} is {short_repr(raw, 80)}; with {len(names)} "
                                  f"argument names each case must be a tuple of {len(names)} values")
            values = tuple(raw)
            if len(values) != len(names):
                raise ImportError(f"{label}: case {index} has {len(values)} values for {len(names)} "
                                  f"argument names {short_repr(raw, 80)}")
        case_id = given_id
        if case_id is None and explicit_ids is not None and explicit_ids[index] is not None:
            case_id = explicit_ids[index]
            if not isinstance(case_id, str):
                raise ImportError(f"{label}: ids[{index}] must be a str or None, got {case_id!r}")
        if case_id is None and callable(p.ids):
            parts = []
            for n, v in zip(names, values):
                made = p.ids(v)
                parts.append(_auto_id(v, n, index) if made is None else str(made))
            case_id = "-".join(parts)
        if case_id is None:
            case_id = "-".join(_auto_id(v, n, index) for n, v in zip(names, values))
        cases.append(_Case(dict(zip(names, values)), escape_id(case_id), marks,
                           any(isinstance(v, dict) for v in values)))
    return _unique_cases(cases)


def _plain_axis_cases(name: str, argvalues: Any) -> list[_Case] | None:
    """The cases of one argument whose values are all None, bools, numbers or strings, with no
    ids given: what `_axis_cases` makes of them, without its general steps. None for any other."""
    cases = []
    for index, value in enumerate(argvalues):
        kind = type(value)
        if kind is str:
            case_id = escape_id(value if len(value) <= MAX_TEXT_ID else f"{name}{index}")
        elif kind is int or kind is float or kind is bool or value is None:
            case_id = str(value)  # printable, no backslash: nothing to escape
        else:
            return None
        cases.append(_Case({name: value}, case_id, (), False))
    return _unique_cases(cases)


def _dedupe_ids(ids: list[str]) -> list[str]:
    """Ids made unique: each of equal ids gets a number ("a0", "a1"; after a digit "1_0", "1_1"),
    the lowest that is not another case's id."""
    if len(set(ids)) == len(ids):
        return ids  # the commonest: unique already
    counts: dict[str, int] = {}
    for i in ids:
        counts[i] = counts.get(i, 0) + 1
    taken = set(ids)
    next_number: dict[str, int] = {}
    out = []
    for i in ids:
        if counts[i] < 2:
            out.append(i)
            continue
        separator = "_" if i[-1:].isdigit() else ""
        number = next_number.get(i, 0)
        while f"{i}{separator}{number}" in taken:
            number += 1
        made = f"{i}{separator}{number}"
        next_number[i] = number + 1
        taken.add(made)
        out.append(made)
    return out


def _unique_cases(cases: list["_Case"]) -> list["_Case"]:
    for case, unique in zip(cases, _dedupe_ids([c.id for c in cases])):
        case.id = unique
    return cases


def _expand(session: Any, state: ModuleState, path: str, fn_name: str, func: Callable, cls: type | None,
            outer_marks: list[Mark]) -> list[TestCase]:
    own_marks = marks_of(func)
    lone = _lone_case(session, state, path, fn_name, func, cls, own_marks, outer_marks)
    if lone is not None:
        return [lone]
    where = f"{path}::{fn_name}"
    axes: list[list[_Case]] = []
    single_case = False
    # Decorators apply bottom-up: the bottom parametrize is the first axis.
    for m in reversed([m for m in own_marks if m.name == "parametrize"]):
        for p in m.args:
            if isinstance(p, Parametrize):
                axes.append(_axis_cases(p, where))
                if len(p.argvalues) == 1:
                    single_case = True
    is_unittest = cls is not None and _is_test_case_class(cls)
    # A TestCase method is called by unittest with no arguments: its parameters are not fixtures.
    requested, fixrefs = ([], []) if is_unittest else _signature_names(func, cls is not None)
    bound: list[str] = []
    for m in own_marks:
        if m.name != "parametrize":
            continue
        for p in m.args:
            for name in getattr(p, "argnames", ()):
                if name in bound:
                    raise ImportError(f"{where}: argument '{name}' is parametrized twice")
                if name not in requested:
                    raise ImportError(f"{where}: parametrize names '{name}', but the test has no "
                                      f"parameter '{name}'")
                bound.append(name)
    base_marks = [m for m in own_marks if m.name != "parametrize"] + outer_marks
    usefixtures = [n for m in base_marks if m.name == "usefixtures" for n in m.args]
    test_path = state.path
    fixture_names: list[str] = []
    for n in [*[r for r in requested if r not in bound], *usefixtures,
              *[d.name for d in session._registry.autouse_for(test_path, cls)]]:
        if n not in fixture_names:
            fixture_names.append(n)
    fixref_names = [n for n in fixture_names if n in fixrefs]
    # Fixtures with params add axes of their own, before those of parametrize (as other runners
    # order the ids).
    axes = [_fixture_axis(f) for f in _param_fixtures(session, test_path, cls, fixture_names, bound)] + axes
    is_async = _is_coroutine_function(func)

    # What every case of this function shares; the line is read from the source only when an item
    # is made of the case (collection), not to run it.
    shared = (None, is_async, fixture_names, fixref_names, path, requested, is_unittest)
    cases: list[TestCase] = []
    dict_ids: set[str] = set()
    if not axes:
        cases.append(TestCase(fn_name, func, cls, None, {}, base_marks, *shared, test_path=test_path))
    elif any(not axis for axis in axes):
        empty = TestCase(fn_name, func, cls, None, {}, base_marks, *shared, test_path=test_path)
        empty.empty_reason = f"empty parameter set for {', '.join(bound) or fn_name}"
        cases.append(empty)
    elif len(axes) == 1:
        # One axis, the commonest: its cases are the test's, their ids already unique.
        for c in axes[0]:
            values = c.values
            params = values if len(values) == 1 else {n: values[n] for n in requested if n in values}
            fixture_params = {} if c.fixture is None else {c.fixture[0]: (c.fixture[1], c.fixture[2])}
            case = TestCase(fn_name, func, cls, c.id, params, [*c.marks, *base_marks], *shared, fixture_params,
                            test_path)
            cases.append(case)
            if c.has_dict:
                dict_ids.add(case.node_id)
    else:
        combos = list(itertools.product(*axes))
        ids = _dedupe_ids(["-".join(c.id for c in combo) for combo in combos])
        for combo, pid in zip(combos, ids):
            params: dict[str, Any] = {}
            case_marks: list[Mark] = []
            fixture_params: dict[Any, tuple[int, Any]] = {}
            for c in combo:
                params.update(c.values)
                case_marks.extend(c.marks)
                if c.fixture is not None:
                    fixture_params[c.fixture[0]] = (c.fixture[1], c.fixture[2])
            # Keep the arguments in signature order.
            params = {n: params[n] for n in requested if n in params}
            case = TestCase(fn_name, func, cls, pid, params, case_marks + base_marks, *shared, fixture_params,
                            test_path)
            cases.append(case)
            if any([c.has_dict for c in combo]):
                dict_ids.add(case.node_id)
    _strict_findings(state, cases, single_case, dict_ids)
    return cases


def _lone_case(session: Any, state: ModuleState, path: str, fn_name: str, func: Callable, cls: type | None,
               own_marks: list[Mark], outer_marks: list[Mark]) -> TestCase | None:
    """The one case of the commonest tests, made without the general expansion: a plain function
    or method of a plain class, not parametrized, using no fixture with params, reached by no
    `usefixtures` mark and no autouse fixture; its parameters are the fixtures it asks for. None
    for any other test."""
    marks = own_marks + outer_marks if own_marks else list(outer_marks)
    if any(m.name in ("parametrize", "usefixtures") for m in marks):
        return None
    if not _plain_and_unreached(session, state, func, cls):
        return None
    code = func.__code__
    if _takes_nothing(func, cls):
        requested: list[str] = []
        fixref_names: list[str] = []
    else:
        requested, fixrefs = _code_signature_names(func, cls is not None)
        if _param_fixtures(session, state.path, cls, requested, []):
            return None
        fixref_names = [n for n in requested if n in fixrefs]
    case = TestCase(fn_name, func, cls, None, {}, marks, None, bool(code.co_flags & _CO_COROUTINE), requested,
                    fixref_names, path, list(requested), test_path=state.path)
    if marks or state.invalid_module_marks:
        _strict_findings(state, [case], False, set())
    return case


# The marks that change how a test runs; any other mark only labels it (for selection, reports).
MARKS_THAT_CHANGE_THE_RUN = frozenset({"skip", "xfail", "timeout", "usefixtures", "parametrize"})


def _plain_and_unreached(session: Any, state: ModuleState, func: Callable, cls: type | None) -> bool:
    """Whether the test is a plain function or method of a plain class (not a unittest one) that
    no autouse fixture reaches."""
    if not plain_function(func) or (cls is not None and _is_test_case_class(cls)):
        return False
    return not session._registry.autouse_for(state.path, cls)


def _takes_nothing(func: Callable, cls: type | None) -> bool:
    """Whether a plain test function takes no argument (`self` aside)."""
    code = func.__code__
    return code.co_argcount == (cls is not None) and not code.co_kwonlyargcount


class PlainTests:
    """Tells the tests that are a plain call: a function or method of a plain class with no mark
    that changes how it runs, no autouse fixture, not async, taking nothing but its parametrize
    arguments or the fixtures of a `FixturePlan`. `of` answers (function, class, module path,
    arguments, plan) for such a test (arguments None when a plan gives them), None for any other,
    and for one that cannot be imported or found (`find_case` serves those).

    Tests come module by module: what the tests of a module, or of one class, share (the module's
    state, the autouse fixtures in reach) is looked up once."""

    def __init__(self, session: Any):
        self.session = session
        self.path: str | None = None
        self.state: ModuleState | None = None
        self.plain_class: dict[type | None, bool] = {}  # whether a test of the class may be plain
        # fn_name -> the arguments of each case by id (`_simple_cases`), or None
        self.simple_cases: dict[str, dict[str, dict[str, Any]] | None] = {}

    def of(self, path: str, fn_name: str, param_id: str | None) -> PlainTest | None:
        state = self.state
        if state is None or path != self.path or self.session.modules.get(state.path) is not state:
            try:
                state = load_module(self.session, path)
            except ImportError:
                return None
            self.path, self.state, self.plain_class, self.simple_cases = path, state, {}, {}
        if param_id is not None:
            return self._case_of(state, path, fn_name, param_id)
        found = state.tests.get(fn_name)
        if found is None:
            return None
        # Asked for every test of a run: the checks are written out here, as a call costs more
        # than most of them.
        func, cls, outer_marks = found
        plain_class = self.plain_class.get(cls)
        if plain_class is None:
            plain_class = self.plain_class[cls] = self._may_be_plain(state, cls, outer_marks)
        if not plain_class or type(func) is not FunctionType:
            return None
        attributes = func.__dict__
        if attributes and not _plain_attributes(attributes):
            return None
        code = func.__code__
        if code.co_flags & _CO_COROUTINE:
            return None
        if code.co_argcount == (cls is not None) and not code.co_kwonlyargcount:  # takes nothing
            return func, cls, state.path, _NO_ARGUMENTS, None
        if func.__defaults__ is None and func.__kwdefaults__ is None:
            # Every parameter is requested, `self` of a method aside.
            requested = code.co_varnames[cls is not None:code.co_argcount + code.co_kwonlyargcount]
        else:
            requested = tuple(_code_signature_names(func, cls is not None)[0])
        plan = self.session.fixture_plan(state.path, cls, requested)
        return None if plan is None else (func, cls, state.path, None, plan)

    def _may_be_plain(self, state: ModuleState, cls: type | None, outer_marks: list[Mark]) -> bool:
        """Whether the module's tests of `cls` (None: its functions) may be plain calls: a class
        that is not a unittest one, no autouse fixture in reach, no invalid module mark, no class
        or module mark that changes how a test runs (all of them share `outer_marks`)."""
        if state.invalid_module_marks or (cls is not None and _is_test_case_class(cls)):
            return False
        if any(m.name in MARKS_THAT_CHANGE_THE_RUN for m in outer_marks):
            return False
        return not self.session._registry.autouse_for(state.path, cls)

    def _case_of(self, state: ModuleState, path: str, fn_name: str, param_id: str) -> PlainTest | None:
        """`of` for one case of a parametrized test: its arguments are all parametrize values."""
        case = state.cases.get((fn_name, param_id))
        if case is None:
            simple = self.simple_cases.get(fn_name, _NOT_ASKED)
            if simple is _NOT_ASKED:
                simple = self.simple_cases[fn_name] = self._simple_cases(state, fn_name)
            if simple is not None:
                arguments = simple.get(param_id)
                if arguments is not None:
                    func, cls, _ = state.tests[fn_name]
                    return func, cls, state.path, arguments, None
            try:
                case = find_case(self.session, path, fn_name, param_id)
            except (ImportError, LookupError):
                return None
        func = case.func
        if (case.fixture_names or case.fixture_params or case.empty_reason is not None or case.is_async
                or case.unittest or type(func) is not FunctionType
                or not NOT_PLAIN_ATTRIBUTES.isdisjoint(func.__dict__)):
            return None
        for m in case.marks:
            if m.name in MARKS_THAT_CHANGE_THE_RUN:
                return None
        return func, case.cls, case.test_path, case.params, None

    def _simple_cases(self, state: ModuleState, fn_name: str) -> dict[str, dict[str, Any]] | None:
        """For the commonest parametrized test, the arguments of each of its cases by case id,
        as its expansion makes them: a plain test whose one mark is a `parametrize` of its one
        parameter, with values that are None, bools, numbers or strings and no ids given. None for
        any other test, which is expanded."""
        found = state.tests.get(fn_name)
        if found is None:
            return None
        func, cls, outer_marks = found
        if type(func) is not FunctionType:
            return None
        plain_class = self.plain_class.get(cls)
        if plain_class is None:
            plain_class = self.plain_class[cls] = self._may_be_plain(state, cls, outer_marks)
        attributes = func.__dict__
        own_marks = attributes.get("__velmora_marks__")
        if not plain_class or not own_marks or len(own_marks) != 1 or not NOT_PLAIN_ATTRIBUTES.isdisjoint(attributes):
            return None
        mark = own_marks[0]
        axis = mark.args[0] if mark.name == "parametrize" and len(mark.args) == 1 and not mark.kwargs else None
        if (type(axis) is not Parametrize or len(axis.argnames) != 1 or axis.tuple_cases
                or axis.ids is not None):
            return None
        code = func.__code__
        if (code.co_flags & (_CO_COROUTINE | _CO_VARARGS | _CO_VARKEYWORDS) or code.co_kwonlyargcount
                or func.__defaults__ is not None
                or code.co_varnames[cls is not None:code.co_argcount] != axis.argnames):
            return None
        cases = _plain_axis_cases(axis.argnames[0], axis.argvalues)
        return {case.id: case.values for case in cases} if cases else None


def _plain_attributes(attributes: dict[str, Any]) -> bool:
    """Whether a function with these attributes is still a plain test (see `plain_function`), its
    own marks changing nothing about how it runs."""
    if not NOT_PLAIN_ATTRIBUTES.isdisjoint(attributes):
        return False
    own_marks = attributes.get("__velmora_marks__")
    return not own_marks or not any(m.name in MARKS_THAT_CHANGE_THE_RUN for m in own_marks)


_NO_ARGUMENTS: dict[str, Any] = {}
_NOT_ASKED = object()  # a key of `PlainTests.simple_cases` not looked at yet

# (function, class, module path, arguments or None, fixture plan or None): see `PlainTests`.
PlainTest = tuple[Callable, "type | None", str, "dict[str, Any] | None", Any]


def _strict_findings(state: ModuleState, cases: list[TestCase], single_case: bool, dict_ids: set[str]) -> None:
    bad_module_marks = state.invalid_module_marks
    for case in cases:
        if case.node_id in dict_ids:
            state.violations.append(Violation(case.node_id, "dict_parametrize", ""))
        if single_case:
            state.violations.append(Violation(case.node_id, "single_case_parametrize", ""))
        for m in case.marks:
            if m.name in ("skip", "xfail") and not m.kwargs.get("reason"):
                state.violations.append(Violation(case.node_id, "missing_mark_reason", m.name))
        for entry in bad_module_marks:
            state.violations.append(Violation(case.node_id, "invalid_module_mark",
                                              f"vel_mark entry {short_repr(entry, 80)} is not a mark"))


def find_case(session: Any, path: str, fn_name: str, param_id: str | None) -> TestCase:
    state = load_module(session, path)
    if fn_name in state.tests:
        cases = _cases_of(session, state, fn_name, keep=False)
        if len(cases) == 1 and cases[0].param_id == param_id:
            return cases[0]
    case = state.cases.get((fn_name, param_id))
    if case is None:
        known = ", ".join(sorted({*state.tests, *(fn for fn, _ in state.cases)})) or "none"
        wanted = fn_name if param_id is None else f"{fn_name}[{param_id}]"
        raise LookupError(f"test '{wanted}' not found in {path} (tests there: {known})")
    return case
