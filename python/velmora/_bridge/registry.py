"""Which fixtures exist and which one a test at a given path sees under a given name.

Fixtures come from four places, most specific first: the test module itself, the `conftest.py`
files of its directory and the directories above it (deepest first), plugins, and the built-ins.
A fixture may request a fixture of its own name: it then receives the next less specific one.
"""

from __future__ import annotations

import functools
import os
from collections.abc import Iterable
from types import FunctionType
from typing import Any

from velmora.fixtures import FIXTURE_ATTRIBUTE, FixtureDef, fixture_def_of

_ORIGIN_RANK = {"builtin": 0, "plugin": 1, "conftest": 2, "module": 3, "class": 4}


@functools.lru_cache(maxsize=4096)
def norm(path: str) -> str:
    return os.path.abspath(path)


class FixtureRegistry:
    def __init__(self) -> None:
        self.defs: list[FixtureDef] = []  # definition order
        self._by_id: dict[int, FixtureDef] = {}  # id() -> definition, for keys that hold an id
        self._by_name: dict[str, list[FixtureDef]] = {}
        self._autouse_cache: dict[tuple[str, type | None], list[FixtureDef]] = {}
        # (name, test path, class) -> visible definitions; every test asks again for the same names
        self._visible_cache: dict[tuple[str, str, type | None], list[FixtureDef]] = {}
        # Counts the changes to the definitions: what was worked out from them holds while it stays.
        self.generation = 0
        # A name that no module or class defines is seen alike by every test of a directory:
        # (name, test directory) -> visible definitions.
        self._module_bound: set[str] = set()
        self._modules_defining: set[str] = set()  # module paths some registered definition belongs to
        self._visible_in_dir_cache: dict[tuple[str, str], list[FixtureDef]] = {}
        self._dir_of: dict[str, str] = {}  # test path -> its directory
        self.any_params = False  # whether some fixture has params (then tests may have more cases)

    def add(self, template: FixtureDef, origin: str, *, scope_dir: str | None = None,
            scope_module: str | None = None, scope_class: type | None = None,
            name: str | None = None) -> FixtureDef:
        argnames = template.argnames[1:] if scope_class is not None else template.argnames
        fdef = template.replace(origin=origin, scope_dir=scope_dir, scope_module=scope_module,
                                scope_class=scope_class, name=name or template.name, argnames=argnames)
        self.defs.append(fdef)
        self._by_id[id(fdef)] = fdef
        self._by_name.setdefault(fdef.name, []).append(fdef)
        if fdef.scope_module is not None:
            self._module_bound.add(fdef.name)
            self._modules_defining.add(fdef.scope_module)
        self._changed()
        self.any_params = self.any_params or fdef.params is not None
        return fdef

    def add_namespace(self, namespace: dict[str, Any], origin: str, *, scope_dir: str | None = None,
                      scope_module: str | None = None, scope_class: type | None = None) -> list[FixtureDef]:
        added = []
        for obj in list(namespace.values()):
            # Asked of every name of every test module: a function (the commonest) is asked as
            # `fixture_def_of` would, without a call.
            if type(obj) is FunctionType:
                template = getattr(obj, FIXTURE_ATTRIBUTE, None)
                if not isinstance(template, FixtureDef):
                    continue
            else:
                template = fixture_def_of(obj)
            if template is not None:
                added.append(self.add(template, origin, scope_dir=scope_dir, scope_module=scope_module,
                                      scope_class=scope_class))
        return added

    def remove_module(self, module_path: str) -> None:
        if module_path not in self._modules_defining:
            return  # nothing of it is registered (the commonest case: a module loaded the first time)
        self._modules_defining.discard(module_path)
        self._changed()
        self.defs = [d for d in self.defs if d.scope_module != module_path]
        self._by_id = {id(d): d for d in self.defs}
        for name, defs in list(self._by_name.items()):
            kept = [d for d in defs if d.scope_module != module_path]
            if kept:
                self._by_name[name] = kept
            else:
                del self._by_name[name]

    def _changed(self) -> None:
        self.generation += 1
        self._autouse_cache.clear()
        self._visible_cache.clear()
        self._visible_in_dir_cache.clear()

    def by_id(self, key: int) -> FixtureDef | None:
        """The registered definition whose id() is `key`."""
        return self._by_id.get(key)

    def names(self) -> list[str]:
        return sorted(self._by_name)

    @staticmethod
    def _specificity(fdef: FixtureDef) -> tuple[int, int]:
        if fdef.scope_class is not None:
            depth = len(fdef.scope_class.__mro__)
        else:
            depth = fdef.scope_dir.count(os.sep) if fdef.scope_dir else 0
        return (_ORIGIN_RANK.get(fdef.origin, 0), depth)

    def visible(self, name: str, test_path: str, cls: type | None = None) -> list[FixtureDef]:
        """Definitions of `name` that a test in `test_path` (a method of `cls`) can use, most
        specific first; among equally specific ones the later definition wins."""
        return list(self._visible(name, test_path, cls))

    def _visible(self, name: str, test_path: str, cls: type | None) -> list[FixtureDef]:
        """`visible`, as kept in the caches: not to be changed."""
        if name not in self._module_bound:
            test_dir = self._dir_of.get(test_path)
            if test_dir is None:
                test_dir = self._dir_of[test_path] = os.path.dirname(test_path)
            key_in_dir = (name, test_dir)
            found = self._visible_in_dir_cache.get(key_in_dir)
            if found is None:
                found = self._visible_in_dir_cache[key_in_dir] = self._find_visible(name, test_path, cls)
            return found
        key = (name, test_path, cls)
        found = self._visible_cache.get(key)
        if found is None:
            found = self._visible_cache[key] = self._find_visible(name, test_path, cls)
        return found

    def _find_visible(self, name: str, test_path: str, cls: type | None) -> list[FixtureDef]:
        found = [d for d in self._by_name.get(name, ()) if is_visible(d, test_path, cls)]
        indexed = list(enumerate(found))
        indexed.sort(key=lambda pair: (self._specificity(pair[1]), pair[0]), reverse=True)
        return [d for _, d in indexed]

    def resolve(self, name: str, test_path: str, below: FixtureDef | None = None,
                cls: type | None = None) -> FixtureDef | None:
        candidates = self._visible(name, test_path, cls)
        if below is not None:
            for i, d in enumerate(candidates):
                if d is below:
                    return candidates[i + 1] if i + 1 < len(candidates) else None
            return None
        return candidates[0] if candidates else None

    def autouse_for(self, test_path: str, cls: type | None = None) -> list[FixtureDef]:
        """Autouse fixtures a test sees, least specific first (built-ins, plugins, outer conftests,
        inner conftests, the module), each name once (the most specific definition)."""
        key = (test_path, cls)
        cached = self._autouse_cache.get(key)
        if cached is None:
            cached = self._autouse_cache[key] = self._find_autouse(test_path, cls)
        return cached

    def _find_autouse(self, test_path: str, cls: type | None) -> list[FixtureDef]:
        seen: dict[str, FixtureDef] = {}
        for d in self.defs:
            if d.autouse and is_visible(d, test_path, cls) and d.name not in seen:
                best = self.resolve(d.name, test_path, cls=cls)
                if best is not None and best.autouse:
                    seen[d.name] = best
        return sorted(seen.values(), key=self._specificity)

    def in_scope(self, test_path: str, cls: type | None = None) -> Iterable[FixtureDef]:
        return (d for d in self.defs if is_visible(d, test_path, cls))


def is_visible(fdef: FixtureDef, test_path: str, cls: type | None = None) -> bool:
    if fdef.scope_class is not None:
        return cls is not None and issubclass(cls, fdef.scope_class) and fdef.scope_module == test_path
    if fdef.scope_module is not None:
        return fdef.scope_module == test_path
    if fdef.scope_dir is not None:
        test_dir = os.path.dirname(test_path)
        return test_dir == fdef.scope_dir or test_dir.startswith(fdef.scope_dir.rstrip(os.sep) + os.sep)
    return True
