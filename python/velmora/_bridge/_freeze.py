"""Freezing the values of shared fixtures.

Containers (dict, list, set, bytearray) become read-only subclasses of themselves, so they still
compare equal, serialize and pass `isinstance` checks; dataclass instances refuse attribute
assignment. Other objects (a database handle, a client) are left as they are: their own methods
legitimately change their state. Mutating a frozen value raises `SharedFixtureMutationError`.
"""

from __future__ import annotations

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


def base_type(obj: Any) -> type:
    return getattr(type(obj), "__velmora_base__", type(obj))


def freeze(value: Any, _seen: dict[int, Any] | None = None) -> Any:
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
    import dataclasses

    if dataclasses.is_dataclass(value) and not isinstance(value, type) \
            and not getattr(t, "__velmora_base__", None):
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
    return value
