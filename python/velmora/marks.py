"""Marks and parametrize.

A mark is a name with arguments (`Mark`). `mark.NAME` is a `MarkDecorator`; applied to a test
function or class it appends the mark to the object's `__velmora_marks__` list. Decorators run
bottom-up, so the list holds the bottom decorator first.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable, Sequence
from typing import Any, overload


class Mark:
    __slots__ = ("name", "args", "kwargs")

    def __init__(self, name: str, args: tuple = (), kwargs: dict | None = None):
        self.name = name
        self.args = tuple(args)
        self.kwargs = dict(kwargs or {})

    def __repr__(self) -> str:
        parts = [repr(a) for a in self.args] + [f"{k}={v!r}" for k, v in self.kwargs.items()]
        return f"mark.{self.name}({', '.join(parts)})" if parts else f"mark.{self.name}"

    def __eq__(self, other: object) -> bool:
        return (isinstance(other, Mark) and (self.name, self.args, self.kwargs)
                == (other.name, other.args, other.kwargs))

    __hash__ = None  # type: ignore[assignment]


def _attach(obj: Any, m: Mark) -> Any:
    marks = obj.__dict__.get("__velmora_marks__") if hasattr(obj, "__dict__") else None
    if marks is None:
        marks = []
        try:
            obj.__velmora_marks__ = marks
        except (AttributeError, TypeError):
            raise TypeError(f"cannot mark {obj!r}: marks apply to test functions and classes") from None
    marks.append(m)
    return obj


def _is_markable(obj: Any) -> bool:
    return callable(obj) and hasattr(obj, "__name__") and not isinstance(obj, MarkDecorator)


class MarkDecorator:
    """`mark.NAME` or `mark.NAME(*args, **kwargs)`; decorates a test function or class."""

    __slots__ = ("mark",)

    def __init__(self, m: Mark):
        self.mark = m

    @property
    def name(self) -> str:
        return self.mark.name

    @property
    def args(self) -> tuple:
        return self.mark.args

    @property
    def kwargs(self) -> dict:
        return self.mark.kwargs

    # `@mark.slow` returns what it decorates, so type checkers keep the function's (or class's) type;
    # `mark.slow(arg)` gives a new decorator carrying the argument.
    @overload
    def __call__[F: Callable[..., Any]](self, obj: F, /) -> F: ...
    @overload
    def __call__(self, *args: Any, **kwargs: Any) -> MarkDecorator: ...  # type: ignore[overload-overlap]
    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        # `@mark.slow` applied directly to a function or class
        if len(args) == 1 and not kwargs and _is_markable(args[0]):
            return _attach(args[0], self.mark)
        return MarkDecorator(Mark(self.mark.name, self.mark.args + args, {**self.mark.kwargs, **kwargs}))

    def __repr__(self) -> str:
        return repr(self.mark)


class _Applied(MarkDecorator):
    """A mark with its arguments: calling it decorates."""

    __slots__ = ()

    def __call__[F: Callable[..., Any]](self, obj: F) -> F:  # type: ignore[override]
        return _attach(obj, self.mark)  # type: ignore[no-any-return]


class MarkGenerator:
    """`velmora.mark`: any attribute is a mark of that name; the built-in ones check arguments."""

    def __getattr__(self, name: str) -> MarkDecorator:
        if name.startswith("_"):
            raise AttributeError(name)
        return MarkDecorator(Mark(name))

    # Bare `@mark.skip` (or `@mark.xfail`) returns the test; with arguments it gives a decorator.
    @overload
    @staticmethod
    def skip[F: Callable[..., Any]](condition: F, /) -> F: ...  # type: ignore[overload-overlap]
    @overload
    @staticmethod
    def skip(condition: object = True, *, reason: str = "") -> _Applied: ...
    @staticmethod
    def skip(condition: Any = True, *, reason: str = "") -> Any:
        if _is_markable(condition) and not reason:
            # bare @mark.skip
            return _attach(condition, Mark("skip", (), {}))
        return _Applied(Mark("skip", (condition,), {"reason": reason} if reason else {}))

    @overload
    @staticmethod
    def xfail[F: Callable[..., Any]](condition: F, /) -> F: ...  # type: ignore[overload-overlap]
    @overload
    @staticmethod
    def xfail(condition: object = True, *, reason: str = "", strict: bool | None = None,
              raises: type[BaseException] | tuple[type[BaseException], ...] | None = None) -> _Applied: ...
    @staticmethod
    def xfail(condition: Any = True, *, reason: str = "", strict: bool | None = None,
              raises: type[BaseException] | tuple[type[BaseException], ...] | None = None) -> Any:
        if _is_markable(condition) and not reason:
            return _attach(condition, Mark("xfail", (), {}))
        kwargs: dict[str, Any] = {}
        if reason:
            kwargs["reason"] = reason
        if strict is not None:  # absent: the project's xfail_strict decides
            kwargs["strict"] = bool(strict)
        if raises is not None:
            kwargs["raises"] = raises
        return _Applied(Mark("xfail", (condition,), kwargs))

    @staticmethod
    def timeout(seconds: float) -> _Applied:
        if isinstance(seconds, bool) or not isinstance(seconds, (int, float)) or seconds <= 0:
            raise ValueError(f"mark.timeout needs a positive number of seconds, got {seconds!r}")
        return _Applied(Mark("timeout", (seconds,)))

    @staticmethod
    def usefixtures(*names: str) -> _Applied:
        for n in names:
            if not isinstance(n, str):
                raise TypeError(f"mark.usefixtures takes fixture names as str, got {n!r}")
        return _Applied(Mark("usefixtures", tuple(names)))

    @property
    def inprocess(self) -> MarkDecorator:
        return MarkDecorator(Mark("inprocess"))

    @staticmethod
    def parametrize(argnames: Any = None, argvalues: Any = None, *, ids: Any = None, **axes: Any) -> _Applied:
        return parametrize(argnames, argvalues, ids=ids, **axes)


mark = MarkGenerator()


class ParameterSet:
    """One case of a parametrize: `param(*values, id=None, marks=())`."""

    __slots__ = ("values", "id", "marks")

    def __init__(self, values: tuple, id: str | None, marks: tuple[Mark, ...]):
        self.values = values
        self.id = id
        self.marks = marks

    def __repr__(self) -> str:
        return f"param({', '.join(map(repr, self.values))}, id={self.id!r})"


def split_marks(entries: Any) -> tuple[list[Mark], list[Any]]:
    """The marks among `entries` (one mark or decorator, or an iterable of them), and the rest."""
    if isinstance(entries, (MarkDecorator, Mark)):
        entries = (entries,)
    marks, others = [], []
    for entry in entries:
        if isinstance(entry, MarkDecorator):
            marks.append(entry.mark)
        elif isinstance(entry, Mark):
            marks.append(entry)
        else:
            others.append(entry)
    return marks, others


def _as_marks(entries: Any) -> tuple[Mark, ...]:
    marks, others = split_marks(entries)
    if others:
        raise TypeError(f"param(marks=...) takes marks such as velmora.mark.slow, got {others[0]!r}")
    return tuple(marks)


def param(*values: Any, id: str | None = None, marks: Any = ()) -> ParameterSet:
    """One parametrize case with its own id or marks."""
    if id is not None and not isinstance(id, str):
        raise TypeError(f"param(id=...) must be a str, got {id!r}")
    return ParameterSet(values, id, _as_marks(marks))


class Parametrize:
    """One parametrize axis: argument names, raw cases and optional ids.

    Kept raw on the function as a mark's argument; `velmora._bridge` expands and validates it at
    collection, so a mistake becomes a collection error of that test module.
    """

    __slots__ = ("argnames", "argvalues", "ids", "keyword", "tuple_cases")

    def __init__(self, argnames: tuple[str, ...], argvalues: list, ids: Any, keyword: bool = False,
                 tuple_cases: bool = False):
        self.argnames = argnames
        self.argvalues = argvalues
        self.ids = ids
        self.keyword = keyword
        # Names given as a sequence ("x",): every case is a sequence of values, even for one name.
        self.tuple_cases = tuple_cases

    def __repr__(self) -> str:
        return f"parametrize({', '.join(self.argnames)!r}, {len(self.argvalues)} cases)"


def _split_argnames(argnames: Any) -> tuple[str, ...]:
    if isinstance(argnames, str):
        names = tuple(n.strip() for n in argnames.split(",") if n.strip())
    elif isinstance(argnames, Sequence) and all(isinstance(n, str) for n in argnames):
        names = tuple(n.strip() for n in argnames)
    else:
        raise TypeError(f"parametrize argnames must be 'x', 'x, y' or a sequence of names, got {argnames!r}")
    if not names:
        raise ValueError("parametrize needs at least one argument name")
    for n in names:
        if not n.isidentifier():
            raise ValueError(f"parametrize argument name {n!r} is not a Python identifier")
    if len(set(names)) != len(names):
        raise ValueError(f"parametrize argument names repeat: {', '.join(names)}")
    return names


def parametrize(argnames: Any = None, argvalues: Iterable[Any] | None = None, *, ids: Any = None,
                **axes: Any) -> _Applied:
    """Run a test once per case.

    parametrize("x", [1, 2]); parametrize("x, y", [(1, 2), (3, 4)], ids=["a", "b"]);
    parametrize(x=[1, 2], y=[3]) (one axis per keyword, all combinations).
    """
    if axes:
        if argnames is not None or argvalues is not None:
            raise TypeError("parametrize takes either (argnames, argvalues) or keyword axes, not both")
        if ids is not None:
            raise TypeError("parametrize(ids=...) is not available with keyword axes; use param(..., id=...)")
        for n, values in axes.items():
            if isinstance(values, (str, bytes)) or not isinstance(values, Iterable):
                raise TypeError(f"parametrize({n}=...) needs a list of values, got {values!r}")
        return _Applied(Mark("parametrize", tuple(
            Parametrize((n,), list(values), None, keyword=True) for n, values in axes.items())))
    if argnames is None or argvalues is None:
        raise TypeError("parametrize needs argnames and argvalues, e.g. parametrize('x', [1, 2])")
    if isinstance(argvalues, (str, bytes)) or not isinstance(argvalues, Iterable):
        raise TypeError(f"parametrize argvalues must be a list of cases, got {argvalues!r}")
    return _Applied(Mark("parametrize", (Parametrize(_split_argnames(argnames), list(argvalues), ids,
                                                     tuple_cases=not isinstance(argnames, str)),)))


def marks_of(obj: Any) -> list[Mark]:
    """Marks attached to a function or class, top decorator first (the order they were written)."""
    try:
        found = obj.__dict__.get("__velmora_marks__")
    except AttributeError:
        found = getattr(obj, "__velmora_marks__", None)
    return list(reversed(found)) if found else []
