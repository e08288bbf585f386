"""The everyday fixtures under the names users know: monkeypatch, capsys, capfd, caplog, recwarn
and tmp_path. One test module per fixture exercises its methods; the test after it checks that
teardown undid everything. Each module runs through velmora and through pytest, which must agree
test for test."""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from e2e_support import write_project

MODULES = {
    "test_monkeypatch.py": '''
        import os
        import sys

        import velmora


        class Thing:
            value = 1

            @staticmethod
            def make():
                return "made"


        thing = Thing()
        HOME = os.environ.get("HOME")
        CWD = os.getcwd()
        PATH = list(sys.path)
        REGISTRY = {"a": 1, "b": 2}


        def test_setattr_forms(monkeypatch):
            monkeypatch.setattr(Thing, "value", 2)
            monkeypatch.setattr(Thing, "make", staticmethod(lambda: "patched"))
            monkeypatch.setattr(thing, "value", 3)
            monkeypatch.setattr("os.path.sep", "|")
            monkeypatch.setattr(Thing, "missing", 4, raising=False)
            with velmora.raises(AttributeError):
                monkeypatch.setattr(Thing, "absent", 5)
            assert (Thing.value, Thing.make(), thing.value, os.path.sep, Thing.missing) == (2, "patched", 3, "|", 4)


        def test_delattr_items_and_environment(monkeypatch):
            monkeypatch.delattr(Thing, "value")
            monkeypatch.delattr("os.path.altsep", raising=False)
            with velmora.raises(AttributeError):
                monkeypatch.delattr(Thing, "nothing")
            monkeypatch.delattr(Thing, "nothing", raising=False)
            monkeypatch.setitem(REGISTRY, "a", 10)
            monkeypatch.setitem(REGISTRY, "c", 3)
            monkeypatch.delitem(REGISTRY, "b")
            monkeypatch.delitem(REGISTRY, "zz", raising=False)
            with velmora.raises(KeyError):
                monkeypatch.delitem(REGISTRY, "zz")
            monkeypatch.setenv("VELMORA_FIXTURE_TEST", "x")
            monkeypatch.setenv("VELMORA_FIXTURE_TEST", "y", prepend=":")
            monkeypatch.delenv("HOME")
            monkeypatch.delenv("VELMORA_NOT_SET", raising=False)
            assert not hasattr(Thing, "value")
            assert REGISTRY == {"a": 10, "c": 3}
            assert os.environ["VELMORA_FIXTURE_TEST"] == "y:x" and "HOME" not in os.environ


        def test_path_cwd_and_order(monkeypatch, tmp_path):
            monkeypatch.syspath_prepend(tmp_path)
            monkeypatch.chdir(tmp_path)
            monkeypatch.setattr(Thing, "value", "first")
            monkeypatch.setattr(Thing, "value", "second")
            (tmp_path / "patched_module_xyz.py").write_text("X = 7\\n")
            import patched_module_xyz

            assert patched_module_xyz.X == 7 and os.getcwd() == str(tmp_path) and sys.path[0] == str(tmp_path)
            monkeypatch.undo()
            assert Thing.value == 1 and os.getcwd() == CWD
            monkeypatch.setattr(Thing, "value", "after undo")


        def test_context():
            with velmora.MonkeyPatch.context() as patch:
                patch.setattr(Thing, "value", 9)
                assert Thing.value == 9
            assert Thing.value == 1


        def test_everything_was_undone():
            assert (Thing.value, Thing.make(), thing.value, os.path.sep) == (1, "made", 1, "/")
            assert "value" not in vars(thing) and not hasattr(Thing, "missing")
            assert isinstance(vars(Thing)["make"], staticmethod)
            assert REGISTRY == {"a": 1, "b": 2}
            assert "VELMORA_FIXTURE_TEST" not in os.environ and os.environ.get("HOME") == HOME
            assert os.getcwd() == CWD and sys.path == PATH
    ''',
    "test_capsys.py": '''
        import sys

        import velmora


        def test_reads_and_resets(capsys):
            print("out 1")
            sys.stderr.write("err 1\\n")
            assert capsys.readouterr() == ("out 1\\n", "err 1\\n")
            print("out 2")
            captured = capsys.readouterr()
            assert (captured.out, captured.err) == ("out 2\\n", "")
            assert capsys.readouterr() == ("", "")


        def test_disabled(capsys):
            with capsys.disabled():
                print("straight to the terminal")
            assert capsys.readouterr().out == ""


        def test_unread_output_shows_under_the_failure(capsys):
            print("left unread")
            assert False, "fails on purpose"


        def test_streams_are_back():
            assert type(sys.stdout).__name__ != "_Stream"


        # annotations as typed suites write them, evaluated when the module is imported
        def test_typed_annotations(capsys: velmora.CaptureFixture[str]) -> None:
            print("typed")
            captured: velmora.CaptureResult[str] = capsys.readouterr()
            assert captured.out == "typed\\n"
    ''',
    "test_capfd.py": '''
        import os
        import subprocess
        import sys


        def test_descriptors_and_children(capfd):
            print("from print")
            os.write(1, b"from fd 1\\n")
            os.write(2, b"from fd 2\\n")
            subprocess.run([sys.executable, "-c", "print('from a child')"], check=True)
            out, err = capfd.readouterr()
            assert out == "from print\\nfrom fd 1\\nfrom a child\\n"
            assert err == "from fd 2\\n"
            os.write(1, b"again\\n")
            assert capfd.readouterr().out == "again\\n"


        def test_disabled(capfd):
            with capfd.disabled():
                os.write(1, b"")
            assert capfd.readouterr() == ("", "")
    ''',
    "test_caplog.py": '''
        import logging

        log = logging.getLogger("app.part")


        def test_records_and_views(caplog):
            caplog.set_level(logging.INFO)
            log.info("hello %s", "world")
            log.warning("careful")
            log.debug("not at this level")
            assert caplog.messages == ["hello world", "careful"]
            assert caplog.record_tuples == [("app.part", logging.INFO, "hello world"),
                                            ("app.part", logging.WARNING, "careful")]
            assert [r.levelname for r in caplog.records] == ["INFO", "WARNING"]
            assert "hello world" in caplog.text and "WARNING" in caplog.text
            caplog.clear()
            assert caplog.records == [] and caplog.text == ""


        def test_at_level_and_logger_levels(caplog):
            with caplog.at_level(logging.DEBUG, logger="app"):
                log.debug("inside")
            log.debug("outside")
            assert caplog.messages == ["inside"]
            caplog.set_level(logging.ERROR, logger="app")
            log.warning("dropped")
            assert caplog.messages == ["inside"]


        def test_levels_were_restored():
            assert logging.getLogger("app").level == logging.NOTSET
            assert logging.getLogger().level == logging.WARNING
    ''',
    "test_recwarn.py": '''
        import warnings


        def test_records_every_warning(recwarn):
            warnings.warn("first", UserWarning)
            warnings.warn("old", DeprecationWarning)
            warnings.warn("first", UserWarning)
            assert len(recwarn) == 3
            assert str(recwarn.pop(DeprecationWarning).message) == "old"
            assert [str(w.message) for w in recwarn] == ["first", "first"]
            assert recwarn[0].category is UserWarning
            recwarn.clear()
            assert len(recwarn.list) == 0


        def test_recorded_warnings_do_not_warn_the_test(recwarn):
            warnings.warn("quiet", UserWarning)
            assert len(recwarn) == 1
    ''',
    "test_tmp_path.py": '''
        import pathlib

        SEEN = []


        def test_same_directory_as_tmp_dir(tmp_path, tmp_dir):
            assert isinstance(tmp_path, pathlib.Path) and tmp_path.is_dir()
            assert tmp_path == tmp_dir and list(tmp_path.iterdir()) == []
            (tmp_path / "file.txt").write_text("x")
            SEEN.append(tmp_path)


        def test_fresh_per_test(tmp_path):
            assert tmp_path != SEEN[0] and list(tmp_path.iterdir()) == []
    ''',
}

# test_same_directory_as_tmp_dir asks for tmp_dir too, which only velmora has.
PYTEST_CONFTEST = "import pytest\n\n@pytest.fixture\ndef tmp_dir(tmp_path):\n    return tmp_path\n"

RECORDER = '''
import json

class Recorder:
    def __init__(self):
        self.out = {}
    def test_started(self, node_id):
        pass
    def test_completed(self, node_id, outcome, duration_ms):
        path, name = node_id.split("::", 1)
        self.out[path.rsplit("/", 1)[-1] + "::" + name] = outcome
    def finish(self, *args):
        with open("velmora_outcomes.json", "w") as f:
            json.dump(self.out, f)

def velmora_plugin(registry, settings):
    registry.add_reporter(Recorder())
'''


def pytest_outcomes(root: Path) -> dict[str, str]:
    report = root / "pytest.xml"
    subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--junitxml", str(report),
                    *MODULES], cwd=root, capture_output=True, text=True, timeout=120)
    import xml.etree.ElementTree as ET

    out = {}
    for case in ET.parse(report).getroot().iter("testcase"):
        status = "passed"
        for child in case:
            status = {"failure": "failed", "error": "error", "skipped": "skipped"}.get(child.tag, status)
        out[f"{case.get('classname').rsplit('.', 1)[-1]}.py::{case.get('name')}"] = status
    return out


@pytest.fixture(scope="module")
def project(tmp_path_factory) -> Path:
    root = tmp_path_factory.mktemp("builtin_fixtures")
    files = {name: textwrap.dedent(text) for name, text in MODULES.items()}
    return write_project(root, {"pyproject.toml": '[tool.velmora]\nplugins = ["recorder"]\n',
                                "recorder.py": RECORDER, **files})


@pytest.mark.parametrize("workers", [[], ["-n", "2"]], ids=["serial", "workers"])
def test_each_fixture_works_and_is_undone_as_under_pytest(velmora, project, workers):
    result = velmora("--color", "never", *workers, cwd=project, env={"PYTHONPATH": str(project)})
    ours = json.loads((project / "velmora_outcomes.json").read_text())
    (project / "conftest.py").write_text(PYTEST_CONFTEST)
    try:
        theirs = pytest_outcomes(project)
    finally:
        (project / "conftest.py").unlink()
    assert ours == theirs, result.stdout + result.stderr
    assert list(ours.values()).count("failed") == 1  # the deliberate one
    assert ours["test_capsys.py::test_typed_annotations"] == "passed"
    assert "left unread" in result.stdout
    assert "straight to the terminal" not in result.stdout.split("FAILURES")[-1]
