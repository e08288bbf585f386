"""unittest.TestCase classes run as the standard library's runner runs them.

Each case below is one test module, run twice on the same files: by `python -m unittest`'s own
machinery (`unittest.main` with a runner that records each test's outcome) and by velmora (a
plugin reporter records the outcomes). The outcomes must agree test for test, and so must the
order of the set-up and teardown events the module logs.
"""

from __future__ import annotations

import json
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from e2e_support import write_project

# `python -m unittest MODULE`, with a result that records every test's outcome. Tests that never
# started because their class or module set-up failed (or skipped) get that outcome, as velmora
# reports them one by one.
ORACLE = r'''
import json, sys, unittest

def flatten(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from flatten(test)
        else:
            yield test

def key(test):
    return f"{type(test).__name__}::{test._testMethodName}"

class Recording(unittest.TestResult):
    def __init__(self):
        super().__init__()
        self.out, self.holders = {}, {}
    def startTest(self, test):
        super().startTest(test)
        self.out[key(test)] = "passed"
    def _holder(self, test, outcome):
        self.holders[test.description] = outcome
    def addError(self, test, err):
        if isinstance(test, unittest.suite._ErrorHolder):
            return self._holder(test, "error")
        self.out[key(test)] = "failed"
    def addFailure(self, test, err):
        self.out[key(test)] = "failed"
    def addSubTest(self, test, subtest, err):
        if err is not None:
            self.out[key(test)] = "failed"
    def addSkip(self, test, reason):
        if isinstance(test, unittest.suite._ErrorHolder):
            return self._holder(test, "skipped")
        if not isinstance(test, unittest.case._SubTest):
            self.out[key(test)] = "skipped"
    def addExpectedFailure(self, test, err):
        self.out[key(test)] = "xfailed"
    def addUnexpectedSuccess(self, test):
        self.out[key(test)] = "xpassed"

class Runner:
    def __init__(self, *args, **kwargs):
        pass
    def run(self, suite):
        result = Recording()
        suite(result)
        module = sys.argv[2]
        for test in flatten(unittest.defaultTestLoader.loadTestsFromName(module)):
            if key(test) in result.out:
                continue
            cls = type(test)
            for where in (f"setUpClass ({module}.{cls.__qualname__})", f"setUpModule ({module})"):
                if where in result.holders:
                    result.out[key(test)] = result.holders[where]
                    break
        outcomes = {"tests": result.out,
                    "teardown": sorted(d for d in result.holders if d.startswith("tearDown"))}
        with open(sys.argv[1], "w") as f:
            json.dump(outcomes, f)
        return result

unittest.main(module=None, argv=["python -m unittest", sys.argv[2]], testRunner=Runner, exit=False)
'''

RECORDER = '''
import json
import os

class Recorder:
    def __init__(self):
        self.out = {}
    def test_started(self, node_id):
        pass
    def test_completed(self, node_id, outcome, duration_ms):
        path, rest = node_id.split("::", 1)
        self.out[f"{os.path.basename(path)}::{rest}"] = outcome
    def finish(self, *args):
        with open("velmora_outcomes.json", "w") as f:
            json.dump(self.out, f)

def velmora_plugin(registry, settings):
    registry.add_reporter(Recorder())
'''

LOG = '''
import os
def log(event):
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "events.log"), "a") as f:
        f.write(event + "\\n")
'''

CASES = {
    "set_up_order": '''
        import unittest
        from events import log

        def setUpModule():
            log("setUpModule")
            unittest.addModuleCleanup(log, "module cleanup")

        def tearDownModule():
            log("tearDownModule")

        class Alpha(unittest.TestCase):
            @classmethod
            def setUpClass(cls):
                log("Alpha.setUpClass")
                cls.addClassCleanup(log, "Alpha class cleanup")

            @classmethod
            def tearDownClass(cls):
                log("Alpha.tearDownClass")

            def setUp(self):
                log(f"setUp {self._testMethodName}")
                self.addCleanup(log, f"cleanup {self._testMethodName}")

            def tearDown(self):
                log(f"tearDown {self._testMethodName}")

            def test_b(self):
                log("test_b")

            def test_a(self):
                log("test_a")

        class Beta(unittest.TestCase):
            @classmethod
            def setUpClass(cls):
                log("Beta.setUpClass")

            @classmethod
            def tearDownClass(cls):
                log("Beta.tearDownClass")

            def runTest(self):
                log("Beta.runTest")
    ''',
    "cleanups_after_failures": '''
        import unittest
        from events import log

        class Cleanups(unittest.TestCase):
            def setUp(self):
                self.addCleanup(log, f"first cleanup {self._testMethodName}")
                self.addCleanup(log, f"second cleanup {self._testMethodName}")
                if self._testMethodName == "test_setup_fails":
                    raise RuntimeError("setUp broke")

            def tearDown(self):
                log(f"tearDown {self._testMethodName}")
                if self._testMethodName == "test_teardown_fails":
                    raise RuntimeError("tearDown broke")

            def test_fails(self):
                self.assertEqual(1, 2, "one is not two")

            def test_errors(self):
                {}["missing"]

            def test_setup_fails(self):
                log("never runs")

            def test_teardown_fails(self):
                log("test_teardown_fails")

            def test_cleanup_fails(self):
                self.addCleanup(lambda: 1 / 0)

            def test_passes(self):
                self.assertTrue(True)
    ''',
    "skips": '''
        import sys
        import unittest
        from events import log

        @unittest.skip("the whole class")
        class Skipped(unittest.TestCase):
            @classmethod
            def setUpClass(cls):
                log("Skipped.setUpClass must not run")

            def test_a(self):
                pass

        class Methods(unittest.TestCase):
            @unittest.skip("always")
            def test_skip(self):
                pass

            @unittest.skipIf(sys.version_info > (3,), "on Python 3")
            def test_skip_if(self):
                pass

            @unittest.skipUnless(sys.platform == "no-such-platform", "needs another platform")
            def test_skip_unless(self):
                pass

            @unittest.skipIf(False, "never")
            def test_not_skipped(self):
                pass

            def test_skip_test(self):
                self.skipTest("decided in the test")

            def test_raise_skip(self):
                raise unittest.SkipTest("raised")

            def setUp(self):
                if self._testMethodName == "test_skip_in_setup":
                    self.skipTest("decided in setUp")

            def test_skip_in_setup(self):
                log("never runs")

        class ClassSkipsItself(unittest.TestCase):
            @classmethod
            def setUpClass(cls):
                raise unittest.SkipTest("no resource")

            def test_a(self):
                pass

            def test_b(self):
                pass
    ''',
    "expected_failures": '''
        import unittest

        class Expected(unittest.TestCase):
            @unittest.expectedFailure
            def test_fails_as_expected(self):
                self.assertEqual(1, 2)

            @unittest.expectedFailure
            def test_passes_unexpectedly(self):
                pass

            @unittest.expectedFailure
            def test_errors_as_expected(self):
                raise ValueError("known bug")
    ''',
    "sub_tests": '''
        import unittest

        class Sub(unittest.TestCase):
            def test_some_fail(self):
                for i in range(4):
                    with self.subTest(i=i):
                        self.assertLess(i, 2)

            def test_all_pass(self):
                for i in range(3):
                    with self.subTest(i=i):
                        self.assertGreaterEqual(i, 0)

            def test_skipped_sub_tests(self):
                for i in range(2):
                    with self.subTest(i=i):
                        self.skipTest("not this one")

            def test_sub_test_error(self):
                with self.subTest("named"):
                    raise KeyError("k")
    ''',
    "class_set_up_fails": '''
        import unittest
        from events import log

        class Broken(unittest.TestCase):
            @classmethod
            def setUpClass(cls):
                cls.addClassCleanup(log, "Broken class cleanup")
                raise RuntimeError("no database")

            @classmethod
            def tearDownClass(cls):
                log("Broken.tearDownClass must not run")

            def test_a(self):
                pass

            def test_b(self):
                pass

        class Fine(unittest.TestCase):
            def test_c(self):
                pass

        class TearDownClassFails(unittest.TestCase):
            @classmethod
            def tearDownClass(cls):
                raise RuntimeError("tearDownClass broke")

            def test_d(self):
                pass
    ''',
    "module_set_up_fails": '''
        import unittest
        from events import log

        def setUpModule():
            raise RuntimeError("no server")

        def tearDownModule():
            log("tearDownModule must not run")

        class One(unittest.TestCase):
            def test_a(self):
                pass

        class Two(unittest.TestCase):
            def test_b(self):
                pass
    ''',
    "module_set_up_skips": '''
        import unittest

        def setUpModule():
            raise unittest.SkipTest("module not wanted here")

        class One(unittest.TestCase):
            def test_a(self):
                pass
    ''',
    "async_cases": '''
        import asyncio
        import unittest
        from events import log

        class Async(unittest.IsolatedAsyncioTestCase):
            async def asyncSetUp(self):
                log(f"asyncSetUp {self._testMethodName}")
                self.addAsyncCleanup(self.cleanup)

            async def cleanup(self):
                log(f"async cleanup {self._testMethodName}")

            async def asyncTearDown(self):
                log(f"asyncTearDown {self._testMethodName}")

            async def test_sleeps(self):
                await asyncio.sleep(0)
                log("test_sleeps")

            async def test_fails(self):
                self.assertEqual(await asyncio.sleep(0, "x"), "y")

            def test_sync_method(self):
                log("test_sync_method")
    ''',
}


def _run_both(tmp_path: Path, velmora, name: str, source: str) -> tuple[dict, list[str], dict, list[str], str]:
    module = f"test_{name}"
    root = write_project(tmp_path, {
        "pyproject.toml": '[tool.velmora]\nplugins = ["recorder"]\n',
        "recorder.py": RECORDER,
        "events.py": LOG,
        f"{module}.py": source,
        "oracle.py": ORACLE,
    })
    events = root / "events.log"
    oracle = subprocess.run([sys.executable, "oracle.py", "unittest_outcomes.json", module], cwd=root,
                            capture_output=True, text=True, timeout=60)
    assert (root / "unittest_outcomes.json").exists(), oracle.stderr
    expected = json.loads((root / "unittest_outcomes.json").read_text())
    expected_events = events.read_text().splitlines() if events.exists() else []
    events.unlink(missing_ok=True)

    result = velmora("--color", "never", f"{module}.py", cwd=root, env={"PYTHONPATH": str(root)})
    assert (root / "velmora_outcomes.json").exists(), result.stdout + result.stderr
    ours = {node.split("::", 1)[1]: outcome
            for node, outcome in json.loads((root / "velmora_outcomes.json").read_text()).items()}
    our_events = events.read_text().splitlines() if events.exists() else []
    return expected, expected_events, ours, our_events, result.stdout + result.stderr


@pytest.mark.parametrize("name", list(CASES))
def test_outcomes_and_set_up_order_match_unittest(velmora, tmp_path, name):
    expected, expected_events, ours, our_events, output = _run_both(
        tmp_path, velmora, name, textwrap.dedent(CASES[name]))
    assert ours == expected["tests"], output
    assert our_events == expected_events, output
    for where in expected["teardown"]:  # "tearDownClass (module.Class)"
        hook, owner = re.match(r"(\w+) \(([\w.]+)\)", where).groups()
        label = f"{owner.rsplit('.', 1)[-1]}.{hook}" if hook == "tearDownClass" else hook
        assert f"{label} failed" in output


def test_failure_blocks_show_the_assert_methods_message(velmora, tmp_path):
    *_, output = _run_both(tmp_path, velmora, "cleanups_after_failures",
                           textwrap.dedent(CASES["cleanups_after_failures"]))
    assert "AssertionError: 1 != 2 : one is not two" in output
    # the failure points at the test's line, not into unittest's own code
    assert "self.assertEqual(1, 2, \"one is not two\")" in output
    assert "case.py" not in output


def test_each_failing_sub_test_is_reported_under_its_parameters(velmora, tmp_path):
    *_, output = _run_both(tmp_path, velmora, "sub_tests", textwrap.dedent(CASES["sub_tests"]))
    assert "2 of 4 sub-tests failed" in output
    assert "(i=2): AssertionError: 2 not less than 2" in output
    assert "(i=3): AssertionError: 3 not less than 2" in output
    assert "[named]: KeyError: 'k'" in output


# ---- finding TestCase classes without importing them ----------------------------------------

FOUND_STATICALLY = {
    "test_names.py": '''
        import unittest
        import unittest as ut
        from unittest import TestCase as Base, IsolatedAsyncioTestCase
        from collections import OrderedDict

        class Widgets(unittest.TestCase):
            def testShape(self): pass
            def test_size(self): pass
            def helper(self): pass

        class Gadgets(ut.TestCase):
            def test_a(self): pass

        class Mixin:
            def test_from_mixin(self): pass

        class Aliased(Mixin, Base):
            def test_b(self): pass

        class Derived(Widgets):
            def test_c(self): pass

        class Loop(IsolatedAsyncioTestCase):
            async def test_d(self): pass

        class Single(unittest.TestCase):
            def runTest(self): pass

        class NotCollected(unittest.TestCase):
            __test__ = False
            def test_e(self): pass

        class Plain(OrderedDict):
            def test_not_a_test(self): pass
    ''',
}


def test_the_prescan_finds_testcase_classes_whatever_their_name(velmora, tmp_path):
    root = write_project(tmp_path, {"pyproject.toml": "", **FOUND_STATICALLY})
    listed = velmora("query", "tests", "--format", "jsonl", cwd=root)
    assert listed.returncode == 0, listed.stderr
    names = sorted(json.loads(line)["name"].split("::", 1)[1] for line in listed.stdout.splitlines())
    collected = subprocess.run(
        [sys.executable, "-c", textwrap.dedent("""
            import sys
            from velmora._bridge import conftest_loader, importer
            session, _ = conftest_loader.create_session([])
            items, _, _ = importer.collect_module(sys.argv[1], session, False)
            print("\\n".join(sorted(item.fn_name for item in items)))
        """), str(root / "test_names.py")], capture_output=True, text=True, cwd=root)
    assert collected.returncode == 0, collected.stderr
    assert names == collected.stdout.split()
    assert "Widgets::testShape" in names and "Single::runTest" in names and "Loop::test_d" in names
    assert not any(n.startswith(("NotCollected", "Plain", "Mixin")) for n in names)


def test_a_class_with_a_base_from_another_module_is_found_at_import(velmora, tmp_path):
    root = write_project(tmp_path, {
        "pyproject.toml": "",
        "helpers.py": "import unittest\n\nclass Base(unittest.TestCase):\n    pass\n",
        "test_dynamic.py": "from helpers import Base\n\n\nclass Things(Base):\n    def test_x(self):\n        pass\n",
        "test_plain_bases.py": "import enum\n\n\nclass Colour(enum.Enum):\n    RED = 1\n\n\n"
                               "def test_y():\n    assert Colour.RED.value == 1, 'enum'\n",
    })
    result = velmora("--color", "never", "-E", "name(Things)", cwd=root)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "1 passed" in result.stdout
    # a base from the standard library is known, so selection may skip that module unimported
    assert "test_plain_bases" not in result.stdout


# ---- CPython's own test suite ---------------------------------------------------------------

# Fast modules of CPython's Lib/test whose classes are all TestCases (a mixin named Test* would be
# a test class of its own here, as in other runners, but not for unittest), between them holding
# skips, expected failures, sub-tests, class set-up and failures.
STDLIB_MODULES = ["test_textwrap", "test_fnmatch", "test_shlex", "test_operator", "test_string", "test_binascii",
                  "test_pulldom", "test_property", "test_mimetypes", "test_plistlib", "test_descr", "test_float"]


def _unittest_counts(root: Path, module: str) -> dict[str, int]:
    """Counts from the summary of `python -m unittest MODULE`."""
    result = subprocess.run([sys.executable, "-m", "unittest", module], cwd=root, capture_output=True, text=True,
                            timeout=120)
    ran = re.search(r"^Ran (\d+) tests?", result.stderr, re.M)
    assert ran, result.stderr[-2000:]
    counts = {"run": int(ran.group(1)), "failed": 0, "skipped": 0, "xfailed": 0, "xpassed": 0}
    summary = result.stderr.strip().splitlines()[-1]
    names = {"failures": "failed", "errors": "failed", "skipped": "skipped", "expected failures": "xfailed",
             "unexpected successes": "xpassed"}
    for name, number in re.findall(r"([a-z ]+)=(\d+)", summary):
        counts[names[name.strip()]] += int(number)
    return counts


def test_cpython_test_modules_give_the_counts_of_python_m_unittest(velmora, tmp_path):
    import shutil
    import sysconfig

    suite = Path(sysconfig.get_paths()["stdlib"]) / "test"
    modules = [m for m in STDLIB_MODULES if (suite / f"{m}.py").is_file()]
    if len(modules) < 8:
        pytest.skip("this Python has no test suite")
    root = write_project(tmp_path, {"pyproject.toml": '[tool.velmora]\nplugins = ["recorder"]\n',
                                    "recorder.py": RECORDER})
    for module in modules:
        shutil.copy(suite / f"{module}.py", root / f"{module}.py")

    result = velmora("--color", "never", "-q", *(f"{m}.py" for m in modules), cwd=root,
                     env={"PYTHONPATH": str(root)}, timeout=300)
    ours = json.loads((root / "velmora_outcomes.json").read_text())
    status_of = {"passed": "run", "warned": "run", "failed": "failed", "error": "failed", "timeout": "failed",
                 "skipped": "skipped", "xfailed": "xfailed", "xpassed": "xpassed"}
    total = 0
    for module in modules:
        counts = {"run": 0, "failed": 0, "skipped": 0, "xfailed": 0, "xpassed": 0}
        for node, outcome in ours.items():
            if node.startswith(f"{module}.py::"):
                counts["run"] += 1
                if status_of[outcome] != "run":
                    counts[status_of[outcome]] += 1
        assert counts == _unittest_counts(root, module), (module, result.stdout[-3000:])
        total += counts["run"]
    assert total > 500
