"""Answers to what the native side asks about a session's fixtures, before and after running tests.

The native side calls these through the session's methods of the same names (`validate_fixture_names`,
`registered_fixture_names`, `find_unused_fixtures`, `shared_fixture_names`, `shared_fixture_groups`).
They only read the fixture registry and the imported test modules: nothing is set up or torn down
here, that is the session's work.
"""

from __future__ import annotations

from collections.abc import Iterable, Mapping
from typing import Any

from velmora._bridge.registry import FixtureRegistry, norm
from velmora.fixtures import FixtureDef


def _where(modules: Mapping[str, Any], node_id: str) -> tuple[str, type | None]:
    """The test file and, for a method, the test class of a node id."""
    parts = node_id.split("::")
    test_path = norm(parts[0])
    cls = None
    if len(parts) > 2:
        state = modules.get(test_path)
        found = getattr(state.module, parts[1], None) if state is not None else None
        cls = found if isinstance(found, type) else None
    return test_path, cls


def validate_fixture_names(registry: FixtureRegistry, modules: Mapping[str, Any],
                           items: Iterable[Mapping[str, Any]]) -> list[tuple[str, str]]:
    """(node id, fixture name) for every fixture a test requests that none in its scope provides.

    `modules` maps a test file to its imported module state, to find the class of a method.
    """
    missing = []
    for item in items:
        node_id = item["node_id"]
        test_path, cls = _where(modules, node_id)
        for name in item.get("fixture_names", ()):
            if registry.resolve(name, test_path, cls=cls) is None:
                missing.append((node_id, name))
    return missing


def registered_fixture_names(registry: FixtureRegistry) -> list[str]:
    return registry.names()


def _dependents_closure(registry: FixtureRegistry) -> dict[str, set[str]]:
    """For each fixture name, the names that request it directly or not."""
    direct: dict[str, set[str]] = {}
    for d in registry.defs:
        for arg in d.argnames:
            direct.setdefault(arg, set()).add(d.name)
    closure: dict[str, set[str]] = {}
    for name in {d.name for d in registry.defs}:
        seen: set[str] = set()
        todo = list(direct.get(name, ()))
        while todo:
            n = todo.pop()
            if n in seen or n == name:
                continue
            seen.add(n)
            todo.extend(direct.get(n, ()))
        closure[name] = seen
    return closure


def find_unused_fixtures(registry: FixtureRegistry, items: Iterable[Mapping[str, Any]]) -> list[tuple[str, str]]:
    """(location, name) of every conftest, module or class fixture no test needs, directly or
    through another fixture; autouse fixtures, and what they request, count as needed."""
    used: set[str] = set()
    todo = [n for item in items for n in item.get("fixture_names", ())]
    by_name: dict[str, list[FixtureDef]] = {}
    for d in registry.defs:
        by_name.setdefault(d.name, []).append(d)
    while todo:
        n = todo.pop()
        if n in used:
            continue
        used.add(n)
        for d in by_name.get(n, ()):
            todo.extend(d.argnames)
    for d in registry.defs:  # what autouse fixtures request is used too
        if d.autouse:
            todo.extend(d.argnames)
    while todo:
        n = todo.pop()
        if n not in used:
            used.add(n)
            for d in by_name.get(n, ()):
                todo.extend(d.argnames)
    return [(d.location, d.name) for d in registry.defs
            if d.origin in ("conftest", "module", "class") and not d.autouse and d.name not in used]


def shared_fixture_names(registry: FixtureRegistry) -> list[str]:
    """Every shared fixture known to the session, once, in definition order."""
    names: list[str] = []
    for d in registry.defs:
        if d.shared and d.name not in names:
            names.append(d.name)
    return names


def shared_fixture_groups(registry: FixtureRegistry) -> list[list[str]]:
    """One list per shared fixture: its name, then every fixture depending on it, directly or not,
    in definition order."""
    closure = _dependents_closure(registry)
    order = [d.name for d in registry.defs]
    groups = []
    for name in shared_fixture_names(registry):
        dependents = closure.get(name, set())
        seen: list[str] = []
        for n in order:
            if n in dependents and n not in seen:
                seen.append(n)
        groups.append([name, *seen])
    return groups
