"""Shared fixture values are frozen: a test that changes one fails with SharedFixtureMutationError
and the next test sees the value unchanged, in the main process and in workers. Objects keep
working through their own methods, copies are the test's to change, and values whose type cannot
be guarded (a C type) are used as they are, never copied."""

from __future__ import annotations

import json

import pytest
from e2e_support import write_project

CONFTEST = """
    import sqlite3
    import types

    import velmora


    class Client:
        def __init__(self):
            self.host = "db"
            self.calls = 0

        def call(self):
            self.calls += 1
            _note_last_call(self)
            return self.calls

        def __eq__(self, other):
            return other.__class__ is self.__class__ and other.host == self.host


    def _note_last_call(client):
        client.last = "call"  # a helper the object's own method calls


    class Point:
        __slots__ = ("x", "y")

        def __init__(self):
            self.x, self.y = 1, 2


    @velmora.fixture(shared=True)
    def client() -> Client:
        return Client()


    @velmora.fixture(shared=True)
    def settings() -> types.SimpleNamespace:
        return types.SimpleNamespace(debug=False, hosts=["a", "b"])


    @velmora.fixture(shared=True)
    def point() -> Point:
        return Point()


    @velmora.fixture(shared=True)
    def connection() -> sqlite3.Connection:
        return sqlite3.connect(":memory:")


    @velmora.fixture(shared=True)
    def named_client(client) -> Client:
        client.name = "primary"  # a shared fixture may build on the shared values it requests
        return client
"""

TESTS = """
    import copy
    import pickle
    import types

    from conftest import Client


    def test_a_sets_an_attribute(client):
        client.host = "elsewhere"

    def test_a_deletes_an_attribute(client):
        del client.host

    def test_a_sets_a_namespace_attribute(settings):
        settings.debug = True

    def test_a_changes_a_namespace_list(settings):
        settings.hosts.append("c")

    def test_a_sets_a_slot(point):
        point.x = 10

    def test_b_own_methods_still_change_the_object(client):
        assert client.call() >= 1, "a method of the object changes it"
        assert client.last == "call", "and so do the helpers it calls"

    def test_b_copies_are_the_tests_own(client, settings):
        mine = copy.copy(client)
        mine.host = "mine"
        deep = copy.deepcopy(settings)
        deep.hosts.append("c")
        assert pickle.loads(pickle.dumps(client)).host == "db", "a pickle round-trips"
        assert type(mine) is Client and client.__class__ is Client, "the class is the user's"

    def test_b_guarded_values_compare_like_fresh_ones(client, settings, named_client):
        assert client == Client(), "equal to a fresh instance"
        assert settings == types.SimpleNamespace(debug=False, hosts=["a", "b"]), "equal namespace"
        assert named_client.name == "primary", "built on by another shared fixture"

    def test_b_a_c_type_is_used_as_it_is(connection):
        assert connection.execute("select 1").fetchone() == (1,), "usable"

    def test_c_nothing_leaked(client, settings, point):
        assert (client.host, settings.debug, settings.hosts, point.x) == ("db", False, ["a", "b"], 1), "unchanged"
"""

MUTATING = {"test_a_sets_an_attribute", "test_a_deletes_an_attribute", "test_a_sets_a_namespace_attribute",
            "test_a_changes_a_namespace_list", "test_a_sets_a_slot"}


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    return write_project(tmp_path_factory.mktemp("shared"), {
        # No gathering of shared-fixture tests in the main process: with -n they go to workers.
        "pyproject.toml": "[tool.velmora]\nauto_arrange = false\n", "conftest.py": CONFTEST, "test_values.py": TESTS,
    })


@pytest.mark.parametrize("mode", [["--serial"], ["-n", "2"]], ids=["serial", "workers"])
def test_mutations_of_shared_values_fail_and_leak_nothing(velmora, project, mode):
    report = project / f"report-{mode[0]}.json"
    result = velmora(*mode, "--json", str(report), cwd=project)
    tests = {t["name"].rsplit("::", 1)[1]: t for t in json.loads(report.read_text())["results"]["tests"]}
    statuses = {name: t["status"] for name, t in tests.items()}
    assert {name for name, status in statuses.items() if status == "failed"} == MUTATING, result.stdout
    assert all(status == "passed" for name, status in statuses.items() if name not in MUTATING), result.stdout
    assert result.stdout.count("SharedFixtureMutationError") >= len(MUTATING), result.stdout
    assert result.returncode == 1
