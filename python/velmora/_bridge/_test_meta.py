"""The description of one test that the runner hands to `executor.run_test`."""

from __future__ import annotations


class TestMeta:
    __slots__ = ("path", "function", "node_id", "param_id", "markers")
    __test__ = False

    def __init__(self, path: str, function: str, node_id: str, param_id: str | None = None,
                 markers: frozenset[str] = frozenset()):
        self.path = str(path)
        self.function = str(function)
        self.node_id = str(node_id)
        self.param_id = param_id
        self.markers = frozenset(markers)

    def __repr__(self) -> str:
        return f"TestMeta({self.node_id!r})"
