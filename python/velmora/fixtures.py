"""Fixtures: values a test receives by parameter name.

`@fixture` only records how to build the value (`FixtureDef`, kept on the function as
`__velmora_fixture__`); the session in `velmora._bridge` finds, creates, caches and tears them down.
"""

from __future__ import annotations

from collections.abc import Callable
from types import FunctionType
from typing import Any, Protocol, overload

type Fixture[T] = T
"""Annotation of a fixture parameter: `def test_x(db: Fixture[Db])`. Injection is by name; the
annotation documents the parameter and lets static tools see the value type."""


class SharedFixtureMutationError(Exception):
    """A test changed the value of a shared fixture, which is frozen because other tests reuse it."""


class FixtureDef:
    """How to build one fixture value.

    A plain class rather than a dataclass: the dataclass machinery imports `inspect`, which costs
    every run more than all its fixture definitions together."""

    __test__ = False
    # field -> default; `extra` gets a dict of its own
    _FIELDS: dict[str, Any] = {
        "shared": False,
        "autouse": False,
        "argnames": (),
        "kind": "value",  # "value", "generator", "async", "async_generator"
        "file": "",
        "lineno": None,  # None: the `def` line of `func`, read from its source when first asked
        "has_return_annotation": True,
        # Filled in by the registry: the directory (conftest), the module path (test module) or
        # None (plugin and built-in fixtures) whose tests may use it.
        "scope_dir": None,
        "scope_module": None,
        "scope_class": None,  # a fixture method of a test class
        "origin": "",  # "builtin", "plugin", "conftest", "module", "class"
        "extra": None,
        # How long a value lives: "function" (one per test), "class" (the tests of one class, in a
        # row), "module" (the tests of one module), "session" (shared: once per process, frozen).
        "scope": "function",
        "params": None,  # each test using the fixture runs once per param
        "ids": None,  # ids of the params: a list, or a callable given each param
        # A mistake in the declaration (an unknown scope, params that are no list), reported on
        # each test that uses the fixture rather than failing the whole module.
        "error": None,
    }

    name: str
    func: Callable[..., Any]
    shared: bool
    autouse: bool
    argnames: tuple[str, ...]
    kind: str
    file: str
    has_return_annotation: bool
    scope_dir: str | None
    scope_module: str | None
    scope_class: type | None
    origin: str
    extra: dict[str, Any]
    scope: str
    params: list[Any] | None
    ids: Any
    error: str | None

    def __init__(self, name: str, func: Callable[..., Any], **fields: Any):
        unknown = fields.keys() - FixtureDef._FIELDS.keys()
        if unknown:
            raise TypeError(f"FixtureDef has no field {', '.join(sorted(unknown))}")
        self.name = name
        self.func = func
        for field, default in FixtureDef._FIELDS.items():
            setattr(self, field, fields.get(field, default))
        if self.extra is None:
            self.extra = {}

    def replace(self, **changes: Any) -> FixtureDef:
        """A copy with `changes` applied (the copy shares `extra`, as `dataclasses.replace` would)."""
        fields = {field: getattr(self, field) for field in FixtureDef._FIELDS if field != "lineno"}
        fields["lineno"] = self._lineno  # not read from the source just to be copied
        fields.update(changes)
        name = fields.pop("name", self.name)
        func = fields.pop("func", self.func)
        return FixtureDef(name, func, **fields)

    def __repr__(self) -> str:
        return f"FixtureDef(name={self.name!r}, scope={self.scope!r}, origin={self.origin!r}, file={self.file!r})"

    @property
    def lineno(self) -> int:
        """The line of the fixture's `def`; reading the source waits until a report asks for it."""
        if self._lineno is None:
            code = getattr(self.func, "__code__", None)
            self._lineno = def_line(code) if code is not None else 0
        return self._lineno

    @lineno.setter
    def lineno(self, value: int | None) -> None:
        self._lineno = value

    @property
    def is_async(self) -> bool:
        return self.kind in ("async", "async_generator")

    @property
    def description(self) -> str:
        import inspect

        doc = inspect.getdoc(self.func) or ""
        return doc.strip().splitlines()[0] if doc.strip() else ""

    @property
    def location(self) -> str:
        return f"{self.file}::{self.name}"


def def_line(code: Any) -> int:
    """The line of the `def` keyword of a function (its code starts at the first decorator)."""
    import linecache

    first = code.co_firstlineno
    lines = linecache.getlines(code.co_filename)
    for number in range(first, min(first + 50, len(lines)) + 1):
        text = lines[number - 1].lstrip()
        if text.startswith(("def ", "async def ", "async\tdef ")) or text.startswith("def\t"):
            return number
    return first


_CO_GENERATOR, _CO_COROUTINE, _CO_ASYNC_GENERATOR = 0x20, 0x80, 0x200

# The attribute the decorator attaches a fixture's definition as.
FIXTURE_ATTRIBUTE = "__velmora_fixture__"
NOT_PLAIN_ATTRIBUTES = frozenset({"__wrapped__", "__signature__", "__partialmethod__", "_is_coroutine_marker"})


def plain_function(func: Any) -> bool:
    """A function whose code object tells its parameters and kind as `inspect` would: not wrapped,
    not given a signature of its own, no partialmethod, not marked a coroutine function by hand."""
    return type(func) is FunctionType and NOT_PLAIN_ATTRIBUTES.isdisjoint(func.__dict__)


def _kind_of(func: Callable[..., Any]) -> str:
    if plain_function(func):
        flags = func.__code__.co_flags
        if flags & _CO_ASYNC_GENERATOR:
            return "async_generator"
        if flags & _CO_COROUTINE:
            return "async"
        return "generator" if flags & _CO_GENERATOR else "value"
    import inspect

    if inspect.isasyncgenfunction(func):
        return "async_generator"
    if inspect.iscoroutinefunction(func):
        return "async"
    if inspect.isgeneratorfunction(func):
        return "generator"
    return "value"


def _argnames(func: Callable[..., Any]) -> tuple[str, ...]:
    """The parameters a fixture requests: those that can be passed by keyword and have no default."""
    if plain_function(func):
        code = func.__code__
        positional = code.co_varnames[code.co_posonlyargcount:code.co_argcount]
        defaults = len(func.__defaults__ or ())
        required = positional[:max(0, len(positional) - defaults)]
        keyword_only = code.co_varnames[code.co_argcount:code.co_argcount + code.co_kwonlyargcount]
        with_default = func.__kwdefaults__ or {}
        return tuple(required) + tuple(n for n in keyword_only if n not in with_default)
    import inspect

    try:
        signature = inspect.signature(func).parameters.values()
    except (TypeError, ValueError):
        return ()
    return tuple(p.name for p in signature
                 if p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY) and p.default is p.empty)


SCOPES = ("function", "class", "module", "session")


def _declared_scope(scope: Any, shared: bool) -> tuple[str, str | None]:
    """(scope, error): `shared=True` is the session scope; an unknown scope is an error."""
    if scope is None:
        return ("session" if shared else "function"), None
    if scope not in SCOPES:
        return ("session" if shared else "function"), (
            f"scope must be one of {', '.join(SCOPES)}, got {scope!r}")
    if shared and scope != "session":
        return "session", f"shared=True is the session scope; it cannot be combined with scope={scope!r}"
    return scope, None


def _declared_params(params: Any, ids: Any) -> tuple[list[Any] | None, str | None]:
    if params is None:
        return None, None
    from collections.abc import Iterable, Mapping, Set

    if isinstance(params, (str, bytes, Mapping, Set)) or not isinstance(params, Iterable):
        return None, (f"params must be a list or tuple of values, got {type(params).__name__} "
                      f"{_short(params)}")
    values = list(params)
    if ids is not None and not callable(ids):
        if isinstance(ids, (str, bytes)) or not isinstance(ids, Iterable):
            return None, f"ids must be a list of ids or a callable, got {_short(ids)}"
        if len(list(ids)) != len(values):
            return None, f"{len(list(ids))} ids for {len(values)} params"
    return values, None


def _short(value: Any) -> str:
    text = repr(value)
    return text if len(text) <= 80 else text[:77] + "..."


def make_fixture_def(func: Callable[..., Any], *, shared: bool = False, autouse: bool = False,
                     name: str | None = None, scope: Any = None, params: Any = None,
                     ids: Any = None) -> FixtureDef:
    if not callable(func):
        raise TypeError(f"@fixture needs a function, got {type(func).__name__}")
    code = getattr(func, "__code__", None)
    argnames = _argnames(func)
    annotations = getattr(func, "__annotations__", {}) or {}
    scope, scope_error = _declared_scope(scope, bool(shared))
    param_list, params_error = _declared_params(params, ids)
    return FixtureDef(
        name=name or func.__name__,
        func=func,
        shared=scope == "session",
        scope=scope,
        params=param_list,
        ids=list(ids) if ids is not None and not callable(ids) and param_list is not None else ids,
        error=scope_error or params_error,
        autouse=bool(autouse),
        argnames=argnames,
        kind=_kind_of(func),
        file=code.co_filename if code else "",
        has_return_annotation="return" in annotations,
    )


class FixtureDecorator(Protocol):
    """What `fixture(...)` with options returns: it marks a function and gives it back unchanged."""

    def __call__[F: Callable[..., Any]](self, func: F, /) -> F: ...


# The decorated function is returned as it is, so type checkers keep its exact type.
@overload
def fixture[F: Callable[..., Any]](fn: F, *, shared: bool = False, autouse: bool = False, name: str | None = None,
                                   scope: str | None = None, params: Any = None, ids: Any = None) -> F: ...
@overload
def fixture(fn: None = None, *, shared: bool = False, autouse: bool = False, name: str | None = None,
            scope: str | None = None, params: Any = None, ids: Any = None) -> FixtureDecorator: ...
def fixture(fn: Callable[..., Any] | None = None, *, shared: bool = False, autouse: bool = False,
            name: str | None = None, scope: str | None = None, params: Any = None, ids: Any = None) -> Any:
    """Declare a fixture. Usable bare (`@fixture`) or with options (`@fixture(shared=True)`).

    shared: create the value once per process and reuse it (frozen: tests must not change it).
    autouse: set it up for every test in scope, requested or not.
    name: the name tests request it by (default: the function name).
    scope: "function" (the default), "class", "module", or "session" (the same as shared=True).
    params: run each test that uses the fixture once per value; `request.param` holds it.
    ids: the ids of those runs (a list, or a callable given each param), as for parametrize.
    """
    if name is not None and (not isinstance(name, str) or not name.isidentifier()):
        raise ValueError(f"fixture name must be a Python identifier, got {name!r}")

    def decorate(func: Callable[..., Any]) -> Callable[..., Any]:
        if getattr(func, FIXTURE_ATTRIBUTE, None) is not None:
            raise TypeError(f"{getattr(func, '__name__', func)!r} is already a fixture")
        setattr(func, FIXTURE_ATTRIBUTE, make_fixture_def(func, shared=shared, autouse=autouse, name=name, scope=scope,
                                                          params=params, ids=ids))
        return func

    if fn is not None:
        return decorate(fn)
    return decorate


def fixture_def_of(obj: Any) -> FixtureDef | None:
    """The fixture definition attached to `obj`, if it is a fixture function."""
    try:
        found = getattr(obj, FIXTURE_ATTRIBUTE, None)
    except Exception:
        return None
    return found if isinstance(found, FixtureDef) else None
