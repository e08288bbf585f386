"""`MonkeyPatch`: temporary changes to objects, mappings, the environment, `sys.path` and the
working directory, each recorded so that `undo()` puts everything back, last change first.

The `monkeypatch` fixture gives a test one and undoes it at teardown; `MonkeyPatch.context()` does
the same around a `with` block.
"""

from __future__ import annotations

import contextlib
import importlib
import os
import sys
from collections.abc import Callable, Iterator, MutableMapping
from typing import Any

_ABSENT = object()


def _resolve_dotted(dotted: str) -> tuple[Any, str]:
    """("pkg.mod.attr") -> (the object holding attr, "attr"), importing the longest module prefix."""
    if "." not in dotted:
        raise TypeError(f"setattr/delattr with a string target needs a dotted name such as 'os.getcwd', "
                        f"got {dotted!r}")
    parts = dotted.split(".")
    for cut in range(len(parts) - 1, 0, -1):
        module_name = ".".join(parts[:cut])
        try:
            target = importlib.import_module(module_name)
        except ImportError:
            continue
        for attr in parts[cut:-1]:
            try:
                target = getattr(target, attr)
            except AttributeError:
                raise AttributeError(f"{'.'.join(parts[:parts.index(attr) + 1])!r} not found "
                                     f"(while resolving {dotted!r})") from None
        return target, parts[-1]
    raise ImportError(f"cannot import any module of {dotted!r}")


def _own_value(target: Any, name: str) -> Any:
    """What `target` itself holds under `name`: its own `__dict__` entry when it has a dict (so a
    class's staticmethod stays a staticmethod and an inherited attribute counts as absent), else
    what attribute lookup gives."""
    try:
        namespace = vars(target)
    except TypeError:
        return getattr(target, name, _ABSENT)
    return namespace.get(name, _ABSENT)


class MonkeyPatch:
    """Records each change it makes so that `undo()` can reverse them all."""

    def __init__(self) -> None:
        self._undo: list[Callable[[], None]] = []
        self._cwd: str | None = None
        self._saved_path: list[str] | None = None

    @classmethod
    @contextlib.contextmanager
    def context(cls) -> Iterator["MonkeyPatch"]:
        """A MonkeyPatch whose changes are undone when the `with` block ends."""
        patch = cls()
        try:
            yield patch
        finally:
            patch.undo()

    # ---- attributes -----------------------------------------------------------------------

    def setattr(self, target: Any, name: Any = _ABSENT, value: Any = _ABSENT, raising: bool = True) -> None:
        """`setattr(obj, "name", value)` or `setattr("pkg.mod.name", value)`. With `raising` (the
        default) the attribute must already exist."""
        if isinstance(target, str):
            if value is not _ABSENT:
                raise TypeError("setattr('dotted.name', value) takes the value as its second argument")
            if name is _ABSENT:
                raise TypeError("setattr('dotted.name', value) needs a value")
            target, name, value = *_resolve_dotted(target), name
        elif value is _ABSENT:
            raise TypeError("setattr(obj, name, value) needs a value")
        if not isinstance(name, str):
            raise TypeError(f"attribute name must be a str, got {name!r}")
        if raising and not hasattr(target, name):
            raise AttributeError(f"{target!r} has no attribute {name!r}")
        old = _own_value(target, name)
        setattr(target, name, value)
        self._undo.append(lambda: _restore_attr(target, name, old))

    def delattr(self, target: Any, name: Any = _ABSENT, raising: bool = True) -> None:
        """`delattr(obj, "name")` or `delattr("pkg.mod.name")`."""
        if isinstance(target, str) and name is _ABSENT:
            target, name = _resolve_dotted(target)
        if not isinstance(name, str):
            raise TypeError(f"attribute name must be a str, got {name!r}")
        if not hasattr(target, name):
            if raising:
                raise AttributeError(f"{target!r} has no attribute {name!r}")
            return
        old = _own_value(target, name)
        delattr(target, name)
        self._undo.append(lambda: _restore_attr(target, name, old))

    # ---- mappings and the environment ----------------------------------------------------

    def setitem(self, mapping: MutableMapping[Any, Any], key: Any, value: Any) -> None:
        old = mapping[key] if key in mapping else _ABSENT
        mapping[key] = value
        self._undo.append(lambda: _restore_item(mapping, key, old))

    def delitem(self, mapping: MutableMapping[Any, Any], key: Any, raising: bool = True) -> None:
        if key not in mapping:
            if raising:
                raise KeyError(key)
            return
        old = mapping[key]
        del mapping[key]
        self._undo.append(lambda: _restore_item(mapping, key, old))

    def setenv(self, name: str, value: Any, prepend: str | None = None) -> None:
        """Set an environment variable; with `prepend`, put `value` and that separator before the
        current value."""
        value = str(value)
        if prepend is not None and name in os.environ:
            value = value + prepend + os.environ[name]
        self.setitem(os.environ, name, value)

    def delenv(self, name: str, raising: bool = True) -> None:
        self.delitem(os.environ, name, raising=raising)

    # ---- sys.path and the working directory ------------------------------------------------

    def syspath_prepend(self, path: Any) -> None:
        if self._saved_path is None:
            self._saved_path = list(sys.path)
        sys.path.insert(0, str(path))
        importlib.invalidate_caches()

    def chdir(self, path: Any) -> None:
        if self._cwd is None:
            self._cwd = os.getcwd()
        os.chdir(path)

    # ---- undo ----------------------------------------------------------------------------

    def undo(self) -> None:
        """Reverse every change, last first. The MonkeyPatch may be used again afterwards."""
        while self._undo:
            self._undo.pop()()
        if self._saved_path is not None:
            sys.path[:] = self._saved_path
            self._saved_path = None
        if self._cwd is not None:
            os.chdir(self._cwd)
            self._cwd = None


def _restore_attr(target: Any, name: str, old: Any) -> None:
    if old is _ABSENT:
        try:
            delattr(target, name)
        except AttributeError:
            pass
    else:
        setattr(target, name, old)


def _restore_item(mapping: MutableMapping[Any, Any], key: Any, old: Any) -> None:
    if old is _ABSENT:
        mapping.pop(key, None)
    else:
        mapping[key] = old
