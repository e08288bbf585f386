"""Fixture scopes (function, class, module, session), params with ids, and `request`. The same
module runs through velmora and through pytest: outcomes, ids and the set-ups and teardowns each
fixture goes through must agree."""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap
from collections import Counter
from pathlib import Path

from e2e_support import write_project

MODULE = '''
    import os
    import velmora as pytest


    def log(event):
        with open(os.path.join(os.path.dirname(__file__), "events.log"), "a") as f:
            f.write(event + "\\n")


    @pytest.fixture(scope="module")
    def db():
        log("db setup")
        yield {"rows": []}
        log("db teardown")


    @pytest.fixture(scope="class")
    def conn(db, request):
        log(f"conn setup {request.cls.__name__ if request.cls else None}")
        request.addfinalizer(lambda: log("conn finalizer"))
        return object()


    @pytest.fixture(scope="module", params=[1, 2], ids=["one", "two"])
    def number(request):
        log(f"number setup {request.param}")
        yield request.param * 10
        log(f"number teardown {request.param}")


    @pytest.fixture(params=["x", pytest.param("y", id="why")])
    def letter(request):
        assert request.fixturename == "letter", "the asking fixture"
        log(f"letter {request.param}")
        return request.param


    @pytest.fixture(scope="session")
    def config():
        log("config setup")
        return {"k": 1}


    @pytest.fixture
    def per_test(request):
        request.addfinalizer(lambda: log("per_test finalizer"))
        return request.node.name


    class TestA:
        def test_one(self, conn, db):
            db["rows"].append(1)

        def test_two(self, conn, request, per_test):
            assert per_test == request.node.name == "test_two", "node name"
            assert request.getfixturevalue("db")["rows"] == [1], "the same module value"


    class TestB:
        def test_three(self, conn):
            pass


    def test_numbers(number, letter, request):
        assert number in (10, 20) and letter in ("x", "y"), "params"
        assert request.node.name.startswith("test_numbers["), "node name with its case"


    @pytest.mark.parametrize("n", [7])
    def test_numbers_and_parametrize(n, number):
        assert n == 7 and number in (10, 20), "both"


    def test_session(config):
        assert config["k"] == 1, "session value"


    def test_unknown_fixture_value(request):
        request.getfixturevalue("no_such_fixture")
'''

RECORDER = '''
import json

class Recorder:
    def __init__(self):
        self.out = {}
    def test_started(self, node_id):
        pass
    def test_completed(self, node_id, outcome, duration_ms):
        self.out[node_id.split("::", 1)[1]] = outcome
    def finish(self, *args):
        with open("velmora_outcomes.json", "w") as f:
            json.dump(self.out, f)

def velmora_plugin(registry, settings):
    registry.add_reporter(Recorder())
'''


def _pytest_run(root: Path) -> dict[str, str]:
    source = (root / "test_scopes.py").read_text().replace("import velmora as pytest", "import pytest")
    other = root / "pytest_side"
    other.mkdir()
    (other / "test_scopes.py").write_text(source)
    report = other / "report.xml"
    subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--junitxml", str(report),
                    "test_scopes.py"], cwd=other, capture_output=True, text=True, timeout=120)
    import xml.etree.ElementTree as ET

    out = {}
    for case in ET.parse(report).getroot().iter("testcase"):
        status = "passed"
        for child in case:
            status = {"failure": "failed", "error": "error", "skipped": "skipped"}.get(child.tag, status)
        cls = case.get("classname").split("test_scopes", 1)[1].strip(".")  # "" or "TestA"
        name = f"{cls}::{case.get('name')}" if cls else case.get("name")
        out[name] = status
    return out, (other / "events.log").read_text().splitlines()


def test_scopes_params_and_request_match_pytest(velmora, tmp_path):
    root = write_project(tmp_path, {"pyproject.toml": '[tool.velmora]\nplugins = ["recorder"]\n',
                                    "recorder.py": RECORDER, "test_scopes.py": textwrap.dedent(MODULE)})
    result = velmora("--color", "never", cwd=root, env={"PYTHONPATH": str(root)})
    ours = json.loads((root / "velmora_outcomes.json").read_text())
    our_events = (root / "events.log").read_text().splitlines()
    theirs, their_events = _pytest_run(root)
    assert ours == theirs, result.stdout
    assert sorted(ours) == sorted([
        "TestA::test_one", "TestA::test_two", "TestB::test_three",
        "test_numbers[one-x]", "test_numbers[one-why]", "test_numbers[two-x]", "test_numbers[two-why]",
        "test_numbers_and_parametrize[one-7]", "test_numbers_and_parametrize[two-7]",
        "test_session", "test_unknown_fixture_value"])
    assert ours["test_unknown_fixture_value"] == "failed"
    # Each value is set up and torn down as often under both runners (pytest orders tests by param,
    # so the order of the events may differ).
    assert Counter(our_events) == Counter(their_events)
    assert Counter(our_events)["db setup"] == 1 and Counter(our_events)["number setup 1"] == 1
    assert "request.getfixturevalue('no_such_fixture')" in result.stdout
    # The listed cases are those a run gives.
    listed = velmora("query", "tests", "test_scopes.py", cwd=root).stdout.splitlines()
    assert sorted(line.split("::", 1)[1] for line in listed) == sorted(ours)


def test_declaration_mistakes_fail_only_the_tests_that_use_the_fixture(velmora, tmp_path):
    root = write_project(tmp_path, {"pyproject.toml": "", "test_mistakes.py": """
        import velmora


        @velmora.fixture(scope="mdule")
        def misspelt_scope():
            return 1


        @velmora.fixture(params=5)
        def not_a_list(request):
            return request.param


        @velmora.fixture(params={"a": 1})
        def a_mapping(request):
            return request.param


        @velmora.fixture
        def per_test():
            return 1


        @velmora.fixture(scope="module")
        def wider(per_test):
            return per_test


        def test_scope(misspelt_scope):
            pass


        def test_params(not_a_list):
            pass


        def test_mapping(a_mapping):
            pass


        def test_mismatch(wider):
            pass


        def test_fine():
            assert True, "unaffected"
    """})
    result = velmora("--color", "never", "--tb", "line", cwd=root)
    out = result.stdout
    assert result.returncode == 1
    assert "4 errors · 1 passed" in out
    path = root / "test_mistakes.py"
    assert (f"fixture 'misspelt_scope' ({path}:6): scope must be one of function, class, module, session, "
            "got 'mdule'") in out
    assert f"fixture 'not_a_list' ({path}:11): params must be a list or tuple of values, got int 5" in out
    assert "params must be a list or tuple of values, got dict {'a': 1}" in out
    assert ("module-scoped fixture 'wider' requests 'per_test', which is function-scoped; a fixture may "
            "request only fixtures that live at least as long") in out
