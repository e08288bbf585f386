"""Freezing the values of shared fixtures.

Containers (dict, list, set, bytearray, SimpleNamespace) become read-only subclasses of
themselves, so they still compare equal, serialize and pass `isinstance` checks; dataclass
instances refuse attribute assignment. Other objects with instance attributes (a client, a plain
settings object) keep working as they are, since their own methods legitimately change their
state, but refuse attribute assignment and deletion that comes from anywhere else while a test
runs. Mutating a frozen value raises `SharedFixtureMutationError`.

Nothing is copied except plain containers: an object is guarded by moving it to a subclass of its
own class, and one whose class cannot change (a C type, an enum member) is left alone.
"""

from __future__ import annotations

import contextlib
import sys
import types
from collections.abc import Iterator
from typing import Any

from velmora.fixtures import SharedFixtureMutationError


def _refuse(self: Any, *args: Any, **kwargs: Any) -> Any:
    raise SharedFixtureMutationError(
        f"a shared fixture value ({type(self).__mro__[1].__name__}) is frozen and cannot be changed; "
        "copy it first, or make the fixture function-scoped (shared=False) for a mutable per-test value")


def _read_only(base: type, mutators: tuple[str, ...]) -> type:
    namespace: dict[str, Any] = {name: _refuse for name in mutators}
    namespace["__slots__"] = ()
    namespace["__reduce_ex__"] = lambda self, protocol: (base, (base(self),))
    namespace["__copy__"] = lambda self: base(self)
    namespace["__deepcopy__"] = lambda self, memo: __import__("copy").deepcopy(base(self), memo)
    cls = type(f"Frozen{base.__name__.capitalize()}", (base,), namespace)
    return cls


FrozenDict = _read_only(dict, ("__setitem__", "__delitem__", "__ior__", "clear", "pop", "popitem",
                               "setdefault", "update"))
FrozenList = _read_only(list, ("__setitem__", "__delitem__", "__iadd__", "__imul__", "append", "clear",
                               "extend", "insert", "pop", "remove", "reverse", "sort"))
FrozenSet = _read_only(set, ("__iand__", "__ior__", "__isub__", "__ixor__", "add", "clear", "discard",
                             "difference_update", "intersection_update", "pop", "remove",
                             "symmetric_difference_update", "update"))
FrozenByteArray = _read_only(bytearray, ("__setitem__", "__delitem__", "__iadd__", "__imul__", "append",
                                         "clear", "extend", "insert", "pop", "remove", "reverse"))

class FrozenNamespace(types.SimpleNamespace):
    __slots__ = ()
    __setattr__ = _refuse
    __delattr__ = _refuse

    def __reduce_ex__(self, protocol: int) -> Any:
        return (types.SimpleNamespace, (), dict(vars(self)))

    def __copy__(self) -> types.SimpleNamespace:
        return types.SimpleNamespace(**vars(self))

    def __deepcopy__(self, memo: dict) -> types.SimpleNamespace:
        import copy

        return copy.deepcopy(types.SimpleNamespace(**vars(self)), memo)


FrozenNamespace.__name__ = FrozenNamespace.__qualname__ = "SimpleNamespace"


_frozen_dataclass_types: dict[type, type] = {}


def _frozen_dataclass_type(cls: type) -> type:
    found = _frozen_dataclass_types.get(cls)
    if found is not None:
        return found

    def __setattr__(self: Any, name: str, value: Any) -> None:
        _refuse(self)

    def __eq__(self: Any, other: Any) -> Any:
        # Compare as the original class, so a frozen value equals a fresh instance.
        if isinstance(other, cls):
            return cls.__eq__(_as_base(self), _as_base(other))
        return NotImplemented

    namespace = {"__slots__": (), "__setattr__": __setattr__, "__delattr__": __setattr__,
                 "__eq__": __eq__, "__hash__": cls.__hash__, "__velmora_base__": cls,
                 "__module__": cls.__module__, "__qualname__": cls.__qualname__}
    frozen = type(cls.__name__, (cls,), namespace)
    _frozen_dataclass_types[cls] = frozen
    return frozen


def _as_base(obj: Any) -> Any:
    """A shallow view of a frozen dataclass instance as its original class (for comparisons)."""
    base = getattr(type(obj), "__velmora_base__", None)
    if base is None:
        return obj
    plain = object.__new__(base)
    if hasattr(obj, "__dict__"):
        object.__setattr__(plain, "__dict__", obj.__dict__)
    for name in getattr(base, "__slots__", ()):
        if hasattr(obj, name):
            object.__setattr__(plain, name, object.__getattribute__(obj, name))
    return plain


# ---- objects with instance attributes ---------------------------------------------------------

_guarded_types: dict[type, type] = {}
_own_code: dict[type, frozenset] = {}
_writes_allowed = 0


@contextlib.contextmanager
def writes_allowed() -> Iterator[None]:
    """Frozen objects accept attribute writes meanwhile (a shared fixture building on another)."""
    global _writes_allowed
    _writes_allowed += 1
    try:
        yield
    finally:
        _writes_allowed -= 1


def _codes_of(attr: Any) -> Iterator[Any]:
    if isinstance(attr, (staticmethod, classmethod)):
        attr = attr.__func__
    if isinstance(attr, property):
        candidates = [attr.fget, attr.fset, attr.fdel]
    else:
        candidates = [getattr(attr, "func", None) if not hasattr(attr, "__code__") else attr]
    for fn in candidates:
        while fn is not None:
            code = getattr(fn, "__code__", None)
            if code is not None:
                yield code
            fn = getattr(fn, "__wrapped__", None)


def _own_code_of(cls: type) -> frozenset:
    """The code of every function of `cls` and its bases, nested functions included."""
    found = _own_code.get(cls)
    if found is not None:
        return found
    codes: set[Any] = set()
    todo = [code for klass in cls.__mro__ if klass is not object
            for attr in list(vars(klass).values()) for code in _codes_of(attr)]
    while todo:
        code = todo.pop()
        if code not in codes:
            codes.add(code)
            todo.extend(c for c in code.co_consts if isinstance(c, types.CodeType))
    found = _own_code[cls] = frozenset(codes)
    return found


def _write_refused(base: type) -> bool:
    """A write to a guarded object is refused when the running test makes it, unless the object's
    own code (one of its methods, or what that method calls) does. Threads of the object's own
    (a client's background loop) are not the test."""
    import threading

    from velmora._bridge import _context
    from velmora._bridge._loading import is_internal_file

    running = _context.current
    if running is None or _writes_allowed or running.thread != threading.get_ident():
        return False
    own = _own_code_of(base)
    frame = sys._getframe(2)
    while frame is not None:
        if frame.f_code in own:
            return False
        if is_internal_file(frame.f_code.co_filename):
            break  # the runner called the test: nothing of the object's own was on the way
        frame = frame.f_back
    return True


def _guarded_type(cls: type) -> type | None:
    if cls in _guarded_types:
        return _guarded_types[cls]

    def __setattr__(self: Any, name: str, value: Any) -> None:
        if _write_refused(cls):
            _refuse(self)
        super(guarded, self).__setattr__(name, value)

    def __delattr__(self: Any, name: str) -> None:
        if _write_refused(cls):
            _refuse(self)
        super(guarded, self).__delattr__(name)

    def __reduce_ex__(self: Any, protocol: int) -> Any:
        # Copies and pickles are of the original class: a copy is the test's own, to change freely.
        reduced = cls.__reduce_ex__(self, protocol)
        if not isinstance(reduced, tuple):
            return reduced
        rebase = lambda x: cls if x is guarded else x  # noqa: E731
        parts = [rebase(part) for part in reduced]
        if len(parts) > 1 and isinstance(parts[1], tuple):
            parts[1] = tuple(rebase(arg) for arg in parts[1])
        return tuple(parts)

    namespace: dict[str, Any] = {
        "__slots__": (), "__setattr__": __setattr__, "__delattr__": __delattr__, "__reduce_ex__": __reduce_ex__,
        "__velmora_base__": cls, "__module__": cls.__module__, "__qualname__": cls.__qualname__,
        # Code that compares classes (`other.__class__ is self.__class__` in an `__eq__`) sees the
        # original one, so a guarded value still equals a fresh instance.
        "__class__": property(lambda self: cls),
    }
    try:
        guarded = type(cls.__name__, (cls,), namespace)
    except TypeError:  # a class that cannot be subclassed (an enum with members, a final type)
        guarded = None
    _guarded_types[cls] = guarded
    return guarded


def _has_instance_attributes(value: Any) -> bool:
    if isinstance(value, (type, types.ModuleType, types.FunctionType, types.BuiltinFunctionType,
                          types.MethodType)):
        return False
    return hasattr(value, "__dict__") or any(getattr(k, "__slots__", ()) for k in type(value).__mro__)


def _guard(value: Any) -> Any:
    guarded = _guarded_type(type(value))
    if guarded is not None:
        try:
            value.__class__ = guarded
        except TypeError:
            pass  # a type whose instances cannot change class (C types): left as it is
    return value


def base_type(obj: Any) -> type:
    return getattr(type(obj), "__velmora_base__", type(obj))


# Values that cannot change: freezing gives them back as they are.
_IMMUTABLE = frozenset({str, int, float, bool, type(None), bytes, complex})


def freeze(value: Any, _seen: dict[int, Any] | None = None) -> Any:
    if type(value) in _IMMUTABLE:
        return value
    seen = {} if _seen is None else _seen
    key = id(value)
    if key in seen:
        return seen[key]
    t = type(value)
    if t is dict:
        out = FrozenDict()
        seen[key] = out
        dict.update(out, {k: freeze(v, seen) for k, v in value.items()})
        return out
    if t is list:
        out = FrozenList()
        seen[key] = out
        list.extend(out, [freeze(v, seen) for v in value])
        return out
    if t is set:
        out = FrozenSet(value)
        seen[key] = out
        return out
    if t is bytearray:
        return FrozenByteArray(value)
    if t is tuple:
        items = tuple(freeze(v, seen) for v in value)
        return items if any(a is not b for a, b in zip(items, value)) else value
    if t is types.SimpleNamespace:
        out = FrozenNamespace()
        seen[key] = out
        for name, item in vars(value).items():
            object.__setattr__(out, name, freeze(item, seen))
        return out
    if getattr(t, "__velmora_base__", None) is not None:
        return value  # frozen already
    if hasattr(t, "__dataclass_fields__") and not isinstance(value, type):  # a dataclass instance
        import dataclasses

        seen[key] = value
        params = getattr(t, "__dataclass_params__", None)
        for f in dataclasses.fields(value):
            current = getattr(value, f.name, None)
            frozen = freeze(current, seen)
            if frozen is not current:
                object.__setattr__(value, f.name, frozen)
        if params is not None and not params.frozen:
            try:
                value.__class__ = _frozen_dataclass_type(t)
            except TypeError:
                pass  # an incompatible layout: the fields are still frozen
        return value
    if _has_instance_attributes(value):
        seen[key] = value
        return _guard(value)
    return value
