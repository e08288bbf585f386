"""The `request` fixture: what a fixture (or a test) knows about the test it serves.

Unlike other fixtures its value depends on who asks: a fixture with params gets its own param in
`request.param`, and `request.addfinalizer` adds teardown to the asker's own lifetime.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

from velmora.fixtures import FixtureDef


class FixtureLookupError(LookupError):
    """`request.getfixturevalue` of a name no fixture in scope provides."""


class Node:
    """The running test as `request.node`: its `name` (with the case id), `nodeid` and marks."""

    def __init__(self, case: Any):
        self._case = case
        fn_name = case.fn_name if case is not None else ""
        short = fn_name.rsplit("::", 1)[-1]
        param_id = case.param_id if case is not None else None
        self.name = short if param_id is None else f"{short}[{param_id}]"
        self.originalname = short
        self.nodeid = case.node_id if case is not None else ""
        self.path = Path(case.path) if case is not None else None

    def iter_markers(self, name: str | None = None) -> Iterator[Any]:
        for m in (self._case.marks if self._case is not None else ()):
            if name is None or m.name == name:
                yield m

    def get_closest_marker(self, name: str, default: Any = None) -> Any:
        return next(self.iter_markers(name), default)

    def __repr__(self) -> str:
        return f"<Node {self.nodeid}>"


class FixtureRequest:
    def __init__(self, session: Any, scope: Any, requester: FixtureDef | None, chain: list[FixtureDef],
                 own_def: FixtureDef, param: tuple[int, Any] | None = None):
        self._session = session
        self._scope = scope
        self._requester = requester
        self._chain = chain
        self._own_def = own_def
        self._param = param
        self.node = Node(scope.case)

    @property
    def param(self) -> Any:
        """The param this fixture runs with (only in a fixture declared with `params=`)."""
        if self._param is None:
            who = f"fixture '{self._requester.name}'" if self._requester else "a test"
            raise AttributeError(f"request.param: {who} has no params (declare the fixture with params=[...])")
        return self._param[1]

    @property
    def param_index(self) -> int:
        if self._param is None:
            raise AttributeError("request.param_index: the fixture has no params")
        return self._param[0]

    @property
    def fixturename(self) -> str | None:
        """The name of the fixture that asked for `request`; None when a test asked."""
        return self._requester.name if self._requester is not None else None

    @property
    def scope(self) -> str:
        return self._requester.scope if self._requester is not None else "function"

    @property
    def function(self) -> Any:
        case = self._scope.case
        return case.func if case is not None else None

    @property
    def cls(self) -> type | None:
        return self._scope.cls

    @property
    def instance(self) -> Any:
        return self._scope.instance

    @property
    def module(self) -> Any:
        state = self._session.modules.get(self._scope.test_path)
        return state.module if state is not None else None

    @property
    def path(self) -> Path:
        return Path(self._scope.test_path)

    @property
    def fixturenames(self) -> list[str]:
        case = self._scope.case
        return list(case.fixture_names) if case is not None else []

    def addfinalizer(self, finalizer: Callable[[], Any]) -> None:
        """Call `finalizer` when the asker's value is torn down (for a test: when it ends)."""
        from velmora._bridge.session import _Teardown

        if not callable(finalizer):
            raise TypeError(f"addfinalizer() needs a callable, got {finalizer!r}")
        teardown = _Teardown(self._requester or self._own_def, lambda: finalizer())
        session, requester = self._session, self._requester
        if requester is None or requester.scope == "function":
            self._scope.teardowns.append(teardown)
        elif requester.scope == "session":
            session._shared_teardowns.append((requester.scope_module, teardown))
        else:
            from velmora._bridge.session import _MODULE_WIDE

            owner_cls = self._scope.cls if requester.scope == "class" else _MODULE_WIDE
            session._scoped_teardowns.append((self._scope.test_path, owner_cls, teardown))

    def getfixturevalue(self, name: str) -> Any:
        """The value of the fixture `name`, set up now if it is not yet."""
        if not isinstance(name, str):
            raise TypeError(f"getfixturevalue() takes a fixture name, got {name!r}")
        if self._session._registry.resolve(name, self._scope.test_path, cls=self._scope.cls) is None \
                and name not in self._scope.params:
            error = self._session.lookup_error(name, self._scope.test_path, self._requester, self._scope.cls)
            where = self._scope.case.node_id if self._scope.case is not None else "the test"
            raise FixtureLookupError(f"request.getfixturevalue({name!r}) in {where}: {error}")
        return self._session._get(name, self._requester, self._scope, self._chain)

    def __repr__(self) -> str:
        return f"<FixtureRequest for {self.node.nodeid}>"
