"""`unittest.TestCase` classes, run with their own protocol.

A TestCase subclass in a test module is a test class whatever its name; its tests are the names
unittest's own loader gives (`test*` methods, alphabetical; `runTest` when there are none). Each
test runs through `TestCase.run`, which does what the standard library's runner does for one test:
skips, `setUp`, the method, `tearDown`, cleanups, `expectedFailure` and sub-tests. What the runner
does around a test is done here: `setUpModule` before the module's first TestCase test,
`setUpClass` before a class's first test, `tearDownClass` when the next test belongs to another
class (or the module ends), and `tearDownModule` with the module's cleanups when the module ends.
A failure in a class or module set-up makes each test of that class or module an error; one in a
teardown is reported as a teardown error of the module.
"""

from __future__ import annotations

import unittest
from typing import Any

from velmora._bridge._result import TestResult, exception_text
from velmora._bridge._run_helpers import TestTimeout
from velmora._bridge.session import FixtureError
from velmora.outcomes import Skipped, XFailed


def test_names(cls: type) -> list[str]:
    """The tests of a TestCase class, as unittest's loader names them. A class that says
    `__test__ = False` has none."""
    if not getattr(cls, "__test__", True):
        return []
    try:
        names = list(unittest.TestLoader().getTestCaseNames(cls))
    except Exception:
        return []
    if not names and hasattr(cls, "runTest"):
        names = ["runTest"]
    return names


class _SetUpFailed:
    """A class or module set-up that did not succeed: each of its tests reports this."""

    __slots__ = ("where", "exc")

    def __init__(self, where: str, exc: BaseException):
        self.where = where
        self.exc = exc

    def raise_for_test(self) -> None:
        if isinstance(self.exc, (unittest.SkipTest, Skipped)):
            raise Skipped(_skip_reason(self.exc))
        raise FixtureError(f"{self.where} failed: {exception_text(self.exc)}", cause=self.exc)


class ModuleFixtures:
    """Class- and module-level set-up state of one test module's TestCase classes."""

    def __init__(self, module: Any):
        self.module = module
        self.module_ready: bool = False
        self.module_failed: _SetUpFailed | None = None
        self.current_class: type | None = None
        self.class_failed: _SetUpFailed | None = None
        self.errors: list[FixtureError] = []  # teardown errors, reported when the module ends

    def enter(self, cls: type) -> None:
        """Make sure the module and `cls` are set up; raise what a test of `cls` must report."""
        if not self.module_ready:
            self.module_ready = True
            self._call_module("setUpModule")
        if self.module_failed is not None:
            self.module_failed.raise_for_test()
        if cls is not self.current_class:
            self.leave_class()
            self.current_class = cls
            self.class_failed = None
            if not getattr(cls, "__unittest_skip__", False):
                self._set_up_class(cls)
        if self.class_failed is not None:
            self.class_failed.raise_for_test()

    def _call_module(self, name: str) -> None:
        hook = getattr(self.module, name, None)
        if not callable(hook):
            return
        try:
            hook()
        except BaseException as exc:  # noqa: BLE001 - reported on every test of the module
            if isinstance(exc, KeyboardInterrupt):
                raise
            self.module_failed = _SetUpFailed(name, exc)
            _module_cleanups(self.errors)

    def _set_up_class(self, cls: type) -> None:
        try:
            cls.setUpClass()
        except BaseException as exc:  # noqa: BLE001
            if isinstance(exc, KeyboardInterrupt):
                raise
            self.class_failed = _SetUpFailed(f"{cls.__qualname__}.setUpClass", exc)
            self._class_cleanups(cls)

    def leave_class(self) -> None:
        cls, self.current_class = self.current_class, None
        if cls is None or self.class_failed is not None or getattr(cls, "__unittest_skip__", False):
            return
        try:
            cls.tearDownClass()
        except BaseException as exc:  # noqa: BLE001
            if isinstance(exc, KeyboardInterrupt):
                raise
            self.errors.append(_teardown_error(f"{cls.__qualname__}.tearDownClass", exc))
        self._class_cleanups(cls)

    def _class_cleanups(self, cls: type) -> None:
        try:
            cls.doClassCleanups()
        except Exception as exc:
            self.errors.append(_teardown_error(f"{cls.__qualname__} class cleanup", exc))
        for _, exc, _ in getattr(cls, "tearDown_exceptions", ()) or ():
            self.errors.append(_teardown_error(f"{cls.__qualname__} class cleanup", exc))
        try:
            cls.tearDown_exceptions = []
        except (AttributeError, TypeError):
            pass

    def finish(self) -> list[FixtureError]:
        """Tear down the last class and the module; the errors of every teardown so far."""
        self.leave_class()
        if self.module_ready and self.module_failed is None:
            hook = getattr(self.module, "tearDownModule", None)
            if callable(hook):
                try:
                    hook()
                except BaseException as exc:  # noqa: BLE001
                    if isinstance(exc, KeyboardInterrupt):
                        raise
                    self.errors.append(_teardown_error("tearDownModule", exc))
            _module_cleanups(self.errors)
        self.module_ready = False
        self.module_failed = None
        errors, self.errors = self.errors, []
        return errors


def _module_cleanups(errors: list[FixtureError]) -> None:
    try:
        unittest.case.doModuleCleanups()
    except Exception as exc:
        errors.append(_teardown_error("module cleanup", exc))


def _teardown_error(where: str, exc: BaseException) -> FixtureError:
    return FixtureError(f"{where} failed: {exception_text(exc)}", cause=exc, phase="teardown")


def _skip_reason(exc: BaseException) -> str:
    if isinstance(exc, Skipped):
        return exc.message or "skipped"
    return str(exc) or "skipped"


def fixtures_of(state: Any) -> ModuleFixtures:
    found = getattr(state, "unittest", None)
    if found is None:
        found = state.unittest = ModuleFixtures(state.module)
    return found


# ---- one test -----------------------------------------------------------------------------


class _Recorder(unittest.TestResult):
    """What `TestCase.run` reports about one test, kept for the verdict."""

    def __init__(self) -> None:
        super().__init__()
        self.problems: list[tuple[str, BaseException]] = []  # (sub-test label or "", exception)
        self.skip_reason: str | None = None
        self.expected: BaseException | None = None
        self.unexpected_success = False
        self.subtests = 0

    def addError(self, test: Any, err: Any) -> None:
        self.problems.append((_label(test), err[1]))

    def addFailure(self, test: Any, err: Any) -> None:
        self.problems.append((_label(test), err[1]))

    def addSubTest(self, test: Any, subtest: Any, err: Any) -> None:
        self.subtests += 1
        if err is not None:
            self.problems.append((_label(subtest), err[1]))

    def addSkip(self, test: Any, reason: str) -> None:
        if not isinstance(test, unittest.case._SubTest):  # a skipped sub-test does not skip the test
            self.skip_reason = reason

    def addExpectedFailure(self, test: Any, err: Any) -> None:
        self.expected = err[1]

    def addUnexpectedSuccess(self, test: Any) -> None:
        self.unexpected_success = True

    def addSuccess(self, test: Any) -> None:
        pass

    def addDuration(self, test: Any, elapsed: float) -> None:
        pass


def _label(test: Any) -> str:
    if isinstance(test, unittest.case._SubTest):
        return test._subDescription()
    return ""


def _control(problems: list[tuple[str, BaseException]]) -> BaseException | None:
    """An exception that steers the test rather than fails it (a timeout, velmora.skip() or
    velmora.xfail() called inside the test), if any was recorded."""
    for _, exc in problems:
        if isinstance(exc, TestTimeout):
            return exc
    for _, exc in problems:
        if isinstance(exc, (Skipped, XFailed)):
            return exc
    return None


def make_run_class(base: type) -> type:
    """The executor's test run, adapted to a TestCase test (`base` is the executor's `_TestRun`)."""

    class UnittestRun(base):
        def _set_up(self, scope: Any) -> dict[str, Any]:
            case = self.case
            from velmora._bridge.importer import load_module

            fixtures_of(load_module(self.session, case.path)).enter(case.cls)
            method = case.fn_name.rsplit("::", 1)[-1]
            scope.instance = self._instance(method)
            self._request_implicit_fixtures(scope)
            return {}

        def _call(self, kwargs: dict[str, Any], instance: Any) -> None:
            recorder = _Recorder()
            self._recorder = recorder
            if self.debugger == "always":
                from velmora._bridge.executor import _step_through

                method = getattr(instance, instance._testMethodName)
                code = getattr(getattr(method, "__func__", method), "__code__", None)
                _step_through(code, lambda: instance.run(recorder))
            else:
                instance.run(recorder)
            control = _control(recorder.problems)
            if control is not None:
                raise control
            if recorder.problems:
                raise recorder.problems[0][1]
            if recorder.skip_reason is not None:
                raise Skipped(recorder.skip_reason or "skipped")
            if recorder.expected is not None:
                raise XFailed(f"expected failure: {exception_text(recorder.expected)}")

        def _classify(self, exc: BaseException | None, phase: str, xfail: Any) -> TestResult:
            recorder: _Recorder | None = getattr(self, "_recorder", None)
            if exc is None and recorder is not None and recorder.unexpected_success:
                return TestResult("xpassed", "unexpected success (the test is marked expectedFailure)",
                                  strict=True)
            if isinstance(exc, unittest.SkipTest):
                return TestResult("skipped", str(exc) or "skipped")
            result = super()._classify(exc, phase, xfail)
            if recorder is not None and result.status == "failed" and _has_subtest_failure(recorder):
                result.message = _subtest_message(recorder)
            return result

    return UnittestRun


def _has_subtest_failure(recorder: _Recorder) -> bool:
    return any(label for label, _ in recorder.problems)


def _subtest_message(recorder: _Recorder) -> str:
    failed = [(label, exc) for label, exc in recorder.problems]
    sub = sum(1 for label, _ in failed if label)
    lines = [f"{sub} of {recorder.subtests} sub-tests failed"]
    for label, exc in failed:
        text = exception_text(exc).replace("\n", "\n    ")
        lines.append(f"  {label or '(the test itself)'}: {text}")
    return "\n".join(lines)

