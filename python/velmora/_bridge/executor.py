"""Running one test: marks, fixtures, the call, timeout, output capture, teardown, the result.

A test runs in three phases: fixture set-up, the call, teardown. An exception in set-up makes the
result `error`, in the call `failed`; teardown always runs, and a teardown failure of an otherwise
good test makes it `error`. `KeyboardInterrupt` is never turned into a result: fixtures are torn
down and it propagates, so Ctrl-C (or a test raising it) stops the run. Quitting the debugger stops
the run the same way (`DebuggerQuit`).
"""

from __future__ import annotations

import gc
import io
import sys
import warnings
from time import perf_counter
from typing import Any

from velmora._bridge import _context, run_settings
from velmora._bridge._result import CAPTURE_HEADER, TestResult, exception_text, fill_failure
from velmora._bridge._run_helpers import TestTimeout
from velmora._bridge.importer import PlainTests, find_case
from velmora._bridge.rewrite_hook import BARE_ASSERTS
from velmora._bridge.session import FixtureError, TestScope
from velmora.marks import Mark
from velmora.outcomes import Skipped, XFailed


class DebuggerQuit(KeyboardInterrupt):
    """The user quit the debugger: the run stops.

    `result` is the test's result when it was already known (quitting at the post-mortem prompt of
    a failed test), so the runner reports it before stopping; None when the test was abandoned
    half-way (quitting while stepping through it).
    """

    def __init__(self, result: TestResult | None = None):
        super().__init__("debugger quit")
        self.result = result


class _Timer:
    """Interrupts the test with `TestTimeout` after `seconds`, through SIGALRM (main thread only)."""

    def __init__(self, seconds: float | None):
        self.seconds = seconds
        self.armed = False
        self._previous: Any = None

    def _fire(self, signum: int, frame: Any) -> None:
        if self.armed:
            self.armed = False
            raise TestTimeout(self.seconds)

    def start(self) -> None:
        if not self.seconds or self.seconds <= 0:
            return
        import signal
        import threading

        if not hasattr(signal, "setitimer") or threading.current_thread() is not threading.main_thread():
            return
        self._previous = signal.signal(signal.SIGALRM, self._fire)
        self.armed = True
        signal.setitimer(signal.ITIMER_REAL, float(self.seconds))

    def stop(self) -> None:
        if self._previous is None:
            return
        import signal

        self.armed = False
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, self._previous)
        self._previous = None


class _CaptureStream(io.StringIO):
    encoding = "utf-8"

    def isatty(self) -> bool:
        return False

    def close(self) -> None:
        """A test closing `sys.stdout` ends nothing: what it wrote is still its output."""


class _Capture:
    """Collects what the test writes to sys.stdout and sys.stderr, interleaved."""

    def __init__(self, enabled: bool):
        self.enabled = enabled
        self.stream = _CaptureStream()
        self._saved: tuple[Any, Any] | None = None

    def start(self) -> None:
        if self.enabled:
            self._saved = (sys.stdout, sys.stderr)
            sys.stdout = sys.stderr = self.stream

    def stop(self) -> str:
        if self._saved is not None:
            sys.stdout, sys.stderr = self._saved
            self._saved = None
        return self.stream.getvalue()


class _Recording:
    """What tests write and warn, recorded: output captured (unless `capture` is off) and every
    warning kept, with the project's filters in front. A run of tests shares one (`take` empties
    it after each test) as long as it stays `intact`."""

    def __init__(self, capture: bool):
        self._warnings = warnings.catch_warnings(record=True)
        self.caught: list[warnings.WarningMessage] = self._warnings.__enter__()
        self._gc_left_out = _CollectorWarningsLeftOut(self.caught)
        self._gc_left_out.__enter__()
        _record_all_warnings()
        self._filters = warnings.filters
        self._filters_seen = list(self._filters)
        self._show = (warnings.showwarning, warnings._showwarnmsg_impl)  # type: ignore[attr-defined]
        self._capture = _Capture(enabled=capture)
        self._capture.start()
        self.stream = self._capture.stream  # what the tests write, when it is captured

    def intact(self) -> bool:
        """Whether the tests so far left output capture and the warnings machinery as they found
        them (a test may replace sys.stdout or change the filters, for the tests after it too)."""
        stream = self._capture.stream
        show, show_impl = self._show
        return (warnings.filters is self._filters and self._filters == self._filters_seen
                and warnings.showwarning is show and warnings._showwarnmsg_impl is show_impl  # type: ignore[attr-defined]
                and (not self._capture.enabled or (sys.stdout is stream and sys.stderr is stream)))

    def is_empty(self) -> bool:
        """Whether nothing was written or warned since the last `take`."""
        return not self.caught and not self.stream.tell()

    def take(self) -> tuple[str, list[warnings.WarningMessage]]:
        """(output, warnings) recorded since the last `take`; both are empty afterwards."""
        stream = self._capture.stream
        output = stream.getvalue()
        if output:
            stream.seek(0)
            stream.truncate()
        caught = self.caught
        if not caught:
            return output, []
        taken = list(caught)
        caught.clear()
        return output, taken

    def close(self) -> None:
        self._capture.stop()
        self._gc_left_out.__exit__()
        self._warnings.__exit__(None, None, None)


def _first(marks: list[Mark], name: str) -> Mark | None:
    return next((m for m in marks if m.name == name), None)


class MarkConditionError(Exception):
    """A skip or xfail condition written as a string that does not evaluate."""


def _condition(m: Mark, case: Any = None) -> bool:
    """Whether a skip or xfail mark applies. A string condition (as suites written for other
    runners use: "sys.platform == 'win32'") is evaluated with the test module's globals and
    os, sys and platform; an error there is raised as a `MarkConditionError`."""
    if not m.args:
        return True
    condition = m.args[0]
    if not isinstance(condition, str):
        return bool(condition)
    import os
    import platform

    namespace = {"os": os, "sys": sys, "platform": platform,
                 **(getattr(getattr(case, "func", None), "__globals__", None) or {})}
    try:
        return bool(eval(condition, namespace))  # noqa: S307 - the test suite's own expression
    except Exception as exc:
        raise MarkConditionError(f"cannot evaluate the condition {condition!r} of mark {m.name}: "
                                 f"{type(exc).__name__}: {exc}") from None


def _reason(m: Mark, default: str) -> str:
    if not m.kwargs.get("reason") and m.args and isinstance(m.args[0], str):
        return f"condition: {m.args[0]}"
    return str(m.kwargs.get("reason") or default)


# A timeout longer than this (about 31 years; infinity included) means no limit: the interval
# timer overflows somewhere above 9.2e9 seconds.
LONGEST_TIMEOUT = 1e9


class _BadTimeout(ValueError):
    pass


def _limited(seconds: float) -> float | None:
    if seconds != seconds:  # NaN, the one float unequal to itself
        raise _BadTimeout(f"needs a number of seconds, got {seconds!r}")
    return None if seconds > LONGEST_TIMEOUT else seconds


def _effective_timeout(marks: list[Mark], timeout: Any) -> float | None:
    m = _first(marks, "timeout")
    if m is not None and m.args:
        return _limited(float(m.args[0]))
    return _limited(float(timeout)) if timeout else None


def run_test(meta: Any, session: Any, timeout: Any = None, debugger: str | None = None,
             keep_tmp: str | None = None, show_locals: bool = False, show_internals: bool = False) -> TestResult:
    # Texts leave as UTF-8 can carry them, the same in this process and in a worker.
    return _run_case(session, meta.path, meta.function, meta.param_id, timeout, debugger, keep_tmp, show_locals,
                     show_internals).utf8_safe()


def _run_case(session: Any, path: str, function: str, param_id: str | None, timeout: Any, debugger: str | None,
              keep_tmp: str | None, show_locals: bool, show_internals: bool,
              recording: _Recording | None = None) -> TestResult:
    if function.startswith("<doctest>"):
        from velmora._bridge import _doctest

        return _doctest.run_doctest(path, function, session, timeout, debugger, show_locals, show_internals)
    try:
        case = find_case(session, path, function, param_id)
    except (ImportError, LookupError) as exc:
        return TestResult("error", f"{type(exc).__name__}: {exc}", exc_type=type(exc).__name__)
    run_class = _unittest_run_class() if case.unittest else _TestRun
    return run_class(case, session, timeout, debugger, keep_tmp, bool(show_locals), bool(show_internals)).run(
        recording)


def run_batch(session: Any, path: str, functions: list[str], param_ids: list[str | None], out: list[Any],
              keep_tmp: str | None, show_locals: bool, show_internals: bool, budget_s: float) -> None:
    """Runs tests of the module `path` one after the other, with no timeout and no debugger,
    appending one entry per test to `out`: its duration in ms for a pass with nothing to tell, else
    `(ms, TestResult)`. It stops after a result that is not a pass, so the runner can end the run
    there, and once `budget_s` has gone by, so the runner can show progress. On Ctrl-C, `out` holds
    the tests that finished.

    The runner hands over tests in batches because a call into Python, a description of the test
    and a result record read back field by field cost more than a quick test itself. For the same
    reason the tests of a batch share one output capture and warnings record, and a test that is a
    plain call (`plain_test`) is called without the set-up other tests need."""
    clock = perf_counter
    batch_start = clock()
    batch = Batch(session, keep_tmp, bool(show_locals), bool(show_internals))
    try:
        for function, param_id in zip(functions, param_ids):
            entry = batch.run(path, function, param_id)
            out.append(entry)
            if entry.__class__ is tuple and (entry[1].status != "passed" or entry[1].message):
                return
            if clock() - batch_start > budget_s:
                return
    finally:
        batch.close()


class Batch:
    """The tests of one `run_batch` call, run under one `_Recording`; each test's output and
    warnings are still its own. A test that leaves the recording not intact makes the next one
    start with a fresh recording."""

    def __init__(self, session: Any, keep_tmp: str | None, show_locals: bool, show_internals: bool):
        self.session = session
        self.keep_tmp = keep_tmp
        self.show_locals = show_locals
        self.show_internals = show_internals
        self.recording: _Recording | None = None
        self.plain_tests = PlainTests(session)
        # What the running plain call is; one record serves them all (what may keep it, a test's
        # own fixture, is torn down before the next test starts).
        self.plain_running = _context.RunningTest("", keep_tmp, session)

    def close(self) -> None:
        if self.recording is not None:
            self.recording.close()
            self.recording = None

    def _fresh_recording(self) -> _Recording:
        recording = self.recording
        if recording is None or not recording.intact():
            self.close()
            recording = self.recording = _Recording(capture=run_settings.CAPTURE)
        return recording

    def run(self, path: str, function: str, param_id: str | None) -> float | tuple[float, TestResult]:
        """The test's entry: its duration in ms for a pass with nothing to tell, else (ms, result)."""
        if function.startswith("<doctest>"):
            self.close()  # doctests capture their output their own way
            recording = None
        else:
            plain = self.plain_tests.of(path, function, param_id)
            if plain is not None:
                func, cls, test_path, arguments, plan = plain
                if plan is None or self.session.shared_values_ready(plan):
                    return self._run_plain(path, function, param_id, func, cls, test_path, arguments, plan)
            recording = self._fresh_recording()
        start = perf_counter()
        result = _run_case(self.session, path, function, param_id, None, None, self.keep_tmp, self.show_locals,
                           self.show_internals, recording)
        ms = (perf_counter() - start) * 1000.0
        if result.status != "passed" or result.message:
            return ms, result.utf8_safe()
        return (ms, result) if result.no_message_lines else ms

    def _run_plain(self, path: str, fn_name: str, param_id: str | None, func: Any, cls: type | None,
                   test_path: str, arguments: dict[str, Any] | None, plan: Any) -> float | tuple[float, TestResult]:
        """A plain call: no scope, no marks to look at; its arguments are given (parametrize values,
        or none), or a `FixturePlan` sets up its fixtures (its shared values are ready) and they are
        torn down after it, as `_TestRun.run` does. Its result is made by `_TestRun` when it is not
        a plain pass. The run of most tests: what small helpers would do is written out here, as a
        call costs about as much as the test itself."""
        recording = self.recording
        if recording is None or not recording.intact():
            recording = self._fresh_recording()
        session = self.session
        running = self.plain_running
        running.node_id = f"{path}::{fn_name}" if param_id is None else f"{path}::{fn_name}[{param_id}]"
        running.failed = False
        previous_running, _context.current = _context.current, running
        if session._current_class.get(test_path, _NO_CLASS_YET) is not cls:
            session._enter_class(test_path, cls)
        teardowns: list[Any] = _NO_TEARDOWNS if plan is None else []
        phase = "setup"
        exc: BaseException | None = None
        start = perf_counter()
        try:
            try:
                instance = None if cls is None else _new_instance(cls)
                kwargs = arguments if plan is None else session.set_up_plan(plan, teardowns)
                phase = "call"
                value = func(**kwargs) if cls is None else func.__get__(instance, cls)(**kwargs)
                if value is not None:
                    _refuse_unrun_body(fn_name, value)
            except KeyboardInterrupt:
                _tear_down_quietly(session, teardowns)
                raise
            except BaseException as e:  # noqa: BLE001 - every other exception is the test's outcome
                if _is_debugger_quit(e):
                    _tear_down_quietly(session, teardowns)
                    raise DebuggerQuit() from None
                exc = e
            running.failed = exc is not None and not isinstance(exc, (Skipped, XFailed))
            teardown_errors = _tear_down(session, teardowns) if teardowns else _NO_ERRORS
        finally:
            _context.current = previous_running
        ms = (perf_counter() - start) * 1000.0
        if recording.caught or recording.stream.tell():
            output, caught = recording.take()
        else:
            output, caught = "", _NOTHING_CAUGHT
        if exc is None and not caught and not teardown_errors:
            in_file = BARE_ASSERTS.get(func.__code__.co_filename)  # `_no_message_lines`, without a call
            lines = in_file.get(func.__name__) if in_file else None
            return (ms, TestResult("passed", no_message_lines=list(lines))) if lines else ms
        case = find_case(session, path, fn_name, param_id)
        run = _TestRun(case, session, None, None, self.keep_tmp, self.show_locals, self.show_internals)
        return ms, run.result_of(exc, phase, None, teardown_errors, caught, output).utf8_safe()


def _tear_down(session: Any, teardowns: list[Any]) -> list[FixtureError]:
    """Tear down what a test set up, last first, as `TestScope.teardown` does."""
    errors = []
    while teardowns:
        err = session._finish(teardowns.pop())
        if err is not None:
            errors.append(err)
    return errors


def _tear_down_quietly(session: Any, teardowns: list[Any]) -> None:
    try:
        _tear_down(session, teardowns)
    except KeyboardInterrupt:
        pass


# Not a class: the session has not seen a test of the module yet.
_NO_CLASS_YET = object()

# What a test that warned nothing caught, the teardown errors of one with nothing to tear down,
# and the teardowns of one without fixtures (never changed).
_NOTHING_CAUGHT: list[warnings.WarningMessage] = []
_NO_ERRORS: list[FixtureError] = []
_NO_TEARDOWNS: list[Any] = []  # of a test without fixtures: nothing is ever added

_UNITTEST_RUN: Any = None


def _unittest_run_class() -> Any:
    global _UNITTEST_RUN
    if _UNITTEST_RUN is None:
        from velmora._bridge import _unittest

        _UNITTEST_RUN = _unittest.make_run_class(_TestRun)
    return _UNITTEST_RUN


class _TestRun:
    __test__ = False

    def __init__(self, case: Any, session: Any, timeout: Any, debugger: str | None, keep_tmp: str | None,
                 show_locals: bool, show_internals: bool):
        self.case = case
        self.session = session
        self.timeout_problem = ""
        try:
            self.timeout = _effective_timeout(case.marks, timeout) if case.marks or timeout else None
        except _BadTimeout as exc:
            self.timeout, self.timeout_problem = None, f"mark.timeout of {case.node_id} {exc}"
        self.debugger = debugger
        self.keep_tmp = keep_tmp
        self.show_locals = show_locals
        self.show_internals = show_internals

    def run(self, recording: _Recording | None = None) -> TestResult:
        """The test's result. It runs under `recording` when given (which it leaves empty), else
        under a recording of its own."""
        case = self.case
        skip = xfail = None
        if case.marks:
            try:
                skip = next((m for m in case.marks if m.name == "skip" and _condition(m, case)), None)
                xfail = next((m for m in case.marks if m.name == "xfail" and _condition(m, case)), None)
            except MarkConditionError as exc:
                return TestResult("error", str(exc), exc_type="MarkConditionError")
        if skip is not None:
            return TestResult("skipped", _reason(skip, "skipped"))
        if case.empty_reason:
            return TestResult("skipped", case.empty_reason)
        if self.timeout_problem:
            bad = TestResult("error", self.timeout_problem, exc_type="ValueError")
            self._point_at_test(bad)
            return bad

        running = _context.RunningTest(case.node_id, self.keep_tmp, self.session)
        previous_running, _context.current = _context.current, running
        own_recording = recording is None
        if recording is None:
            recording = _Recording(capture=self.debugger is None and run_settings.CAPTURE)
        scope = TestScope(self.session, case.test_path, case.params, case.cls, case=case)
        phase = "setup"
        exc: BaseException | None = None
        try:
            try:
                timer = _Timer(self.timeout)
                try:
                    timer.start()
                    kwargs = self._set_up(scope)
                    phase = "call"
                    self._call(kwargs, scope.instance)
                finally:
                    timer.stop()
            except KeyboardInterrupt:
                self._teardown_quietly(scope)
                raise
            except BaseException as e:  # noqa: BLE001 - every other exception is the test's outcome
                if _is_debugger_quit(e):
                    self._teardown_quietly(scope)
                    raise DebuggerQuit() from None
                exc = e
            running.failed = exc is not None and not isinstance(exc, (Skipped, XFailed))
            quit_after = False
            if exc is not None and self.debugger is not None and running.failed:
                quit_after = _post_mortem(exc)
            teardown_errors = scope.teardown()
        finally:
            output, caught = recording.take()
            if own_recording:
                recording.close()
            _context.current = previous_running
        result = self.result_of(exc, phase, xfail, teardown_errors, caught, output)
        if quit_after:
            raise DebuggerQuit(result)
        return result

    def result_of(self, exc: BaseException | None, phase: str, xfail: Mark | None,
                  teardown_errors: list[FixtureError], caught: list[warnings.WarningMessage],
                  output: str) -> TestResult:
        """The result of the test, from what went wrong (if anything) and what it left behind."""
        result = self._classify(exc, phase, xfail)
        self._add_teardown_errors(result, teardown_errors)
        if result.status == "passed" and caught:
            result.status = "warned"
            result.message = _warning_text(caught, self.case.func)
        if result.status in ("failed", "error", "timeout") and output:
            result.message = f"{result.message}\n{CAPTURE_HEADER}\n{output.rstrip()}"
        result.no_message_lines = _no_message_lines(self.case.func)
        return result

    # ---- phases --------------------------------------------------------------------------

    def _set_up(self, scope: TestScope) -> dict[str, Any]:
        case = self.case
        if case.cls is not None:
            scope.instance = self._instance()
        self._request_implicit_fixtures(scope)
        return {name: scope.request(name) for name in case.test_names} if case.test_names else {}

    def _instance(self, *args: Any) -> Any:
        return _new_instance(self.case.cls, *args)

    def _request_implicit_fixtures(self, scope: TestScope) -> None:
        """Set up the autouse fixtures in scope, then the `usefixtures` names of the test."""
        case = self.case
        for fixture in self.session._registry.autouse_for(scope.test_path, case.cls):
            scope.request(fixture.name)
        for m in case.marks:
            if m.name == "usefixtures":
                for name in m.args:
                    scope.request(name)

    def _call(self, kwargs: dict[str, Any], instance: Any) -> None:
        case = self.case
        func = case.func
        if case.cls is not None:
            func = func.__get__(instance, case.cls)
        if self.debugger == "always":
            code = getattr(case.func, "__code__", None)
            if case.is_async:
                _step_through(code, lambda: self.session.run_async(func(**kwargs)))
            else:
                _step_through(code, lambda: func(**kwargs))
            return
        if case.is_async:
            self.session.run_async(func(**kwargs))
        else:
            result = func(**kwargs)
            if result is not None:
                _refuse_unrun_body(case.fn_name, result)

    def _teardown_quietly(self, scope: TestScope) -> None:
        try:
            scope.teardown()
        except KeyboardInterrupt:
            pass

    # ---- results -------------------------------------------------------------------------

    def _classify(self, exc: BaseException | None, phase: str, xfail: Mark | None) -> TestResult:
        if exc is None:
            if xfail is not None:
                return TestResult("xpassed", _reason(xfail, "expected to fail but passed"),
                                  strict=bool(xfail.kwargs.get("strict", run_settings.XFAIL_STRICT)))
            return TestResult("passed")
        if isinstance(exc, TestTimeout):
            return TestResult("timeout", f"test exceeded its timeout of {_seconds(self.timeout)}s "
                                         f"(interrupted during {phase})", exc_type="TestTimeout")
        if isinstance(exc, Skipped):
            return TestResult("skipped", exc.message or "skipped")
        if isinstance(exc, XFailed):
            return TestResult("xfailed", exc.message or "expected failure")
        if isinstance(exc, FixtureError) or phase == "setup":
            return self._error(exc)
        if xfail is not None:
            expected = xfail.kwargs.get("raises")
            if expected is None or isinstance(exc, expected):
                reason = xfail.kwargs.get("reason")
                text = exception_text(exc)
                return TestResult("xfailed", f"{reason}: {text}" if reason else text)
        result = TestResult("failed")
        fill_failure(result, exc, getattr(self.case.func, "__code__", None), self.show_locals,
                     self.show_internals)
        return result

    def _error(self, exc: BaseException) -> TestResult:
        result = TestResult("error")
        if isinstance(exc, FixtureError):
            cause = exc.cause
            if cause is not None:
                start = getattr(exc.fixture.func, "__code__", None) if exc.fixture else None
                fill_failure(result, cause, start, self.show_locals, self.show_internals)
            else:
                self._point_at_test(result)
            result.message = str(exc)
            result.exc_type = "FixtureError"
            return result
        fill_failure(result, exc, None, self.show_locals, self.show_internals)
        return result

    def _point_at_test(self, result: TestResult) -> None:
        import linecache

        code = getattr(self.case.func, "__code__", None)
        if code is not None:
            result.file, result.lineno = code.co_filename, code.co_firstlineno
            result.source_line = linecache.getline(code.co_filename, code.co_firstlineno).strip()

    def _add_teardown_errors(self, result: TestResult, errors: list[FixtureError]) -> None:
        if not errors:
            return
        text = "\n".join(str(e) for e in errors)
        if result.status in ("failed", "error", "timeout"):
            result.message = f"{result.message}\nthen, during teardown: {text}"
            return
        first = errors[0]
        teardown = TestResult("error")
        if first.cause is not None:
            start = getattr(first.fixture.func, "__code__", None) if first.fixture else None
            fill_failure(teardown, first.cause, start, self.show_locals, self.show_internals)
        teardown.message = text
        teardown.exc_type = "FixtureError"
        for slot in TestResult.__slots__:
            setattr(result, slot, getattr(teardown, slot))



def _new_instance(cls: type, *args: Any) -> Any:
    """A fresh instance of the test's class; a failing constructor is a set-up error."""
    try:
        return cls(*args)
    except Exception as exc:
        raise FixtureError(f"cannot create an instance of test class {cls.__name__}: "
                           f"{type(exc).__name__}: {exc}", cause=exc) from exc


def _no_message_lines(func: Any) -> list[int]:
    """The lines of the test's asserts that have no message of their own."""
    code = getattr(func, "__code__", None)
    in_file = BARE_ASSERTS.get(code.co_filename) if code is not None else None
    lines = in_file.get(func.__name__) if in_file else None
    return list(lines) if lines else []


def _refuse_unrun_body(fn_name: str, result: Any) -> None:
    """A test that returned a coroutine or generator did not run its body: fail it, loudly."""
    if hasattr(result, "__await__") and hasattr(result, "close"):
        result.close()
        raise TypeError(f"{fn_name} returned a coroutine; declare it `async def` so the async backend "
                        "runs it")
    if hasattr(result, "__next__") and hasattr(result, "gi_code"):
        result.close()
        raise TypeError(f"{fn_name} is a generator: a test must not yield, so its body never ran "
                        "(for one run per value use velmora.parametrize)")
    if hasattr(result, "__anext__") and hasattr(result, "ag_code"):
        raise TypeError(f"{fn_name} is an async generator: a test must not yield, so its body never ran")


# (filters found, project filters, the filters a test then runs with): tests one after the other
# find the same filters, so the list they run with is made once. The project's filters list is
# replaced when the run is configured, never changed in place, so it is compared by identity.
_test_filters: tuple[list, list, list] | None = None


def _record_all_warnings() -> None:
    """Record every warning, while keeping the filters that turn warnings into errors; the
    project's `filterwarnings` go in front. Called right after `catch_warnings` was entered, on the
    copy of the filters it made: no warning was issued in between, so replacing the list's content
    needs no further notice to the warnings machinery."""
    global _test_filters
    found = warnings.filters
    made = _test_filters
    if made is not None and made[1] is run_settings.FILTERS and made[0] == found:
        found[:] = made[2]
        return
    snapshot = list(found)
    errors = [f for f in found if f[0] == "error"]
    warnings.simplefilter("always")
    for action, message, category, module, lineno in reversed(errors):
        warnings.filterwarnings(action, message.pattern if message else "", category,
                                module.pattern if module else "", lineno)
    run_settings.apply_filters()
    _test_filters = (snapshot, run_settings.FILTERS, list(warnings.filters))


def _seconds(value: float | None) -> str:
    if value is None:
        return "?"
    return str(int(value)) if float(value).is_integer() else f"{value:g}"


def _warning_text(caught: list[warnings.WarningMessage], test_func: Any) -> str:
    """One line per distinct warning. A warning raised in the runner's own code (an object the
    test left behind, finalized when the test's frame or its fixtures went away) is shown at the
    test's `def` line instead."""
    from velmora._bridge._loading import is_internal_file

    code = getattr(test_func, "__code__", None)
    lines: list[str] = []
    for w in caught:
        filename, lineno = w.filename, w.lineno
        if is_internal_file(filename) and code is not None:
            from velmora.fixtures import def_line

            filename, lineno = code.co_filename, def_line(code)
        line = f"{filename}:{lineno}: {w.category.__name__}: {w.message}"
        if line not in lines:
            lines.append(line)
    return "\n".join(lines)


class _CollectorWarnings:
    """Warnings raised while the garbage collector runs come from whatever objects it finalizes
    (a file left open in a reference cycle by an earlier test, usually), not from the test that
    happens to be running: they are taken back out of that test's record."""

    recording: list[warnings.WarningMessage] | None = None
    mark = 0

    @classmethod
    def on_gc(cls, phase: str, info: dict) -> None:
        recording = cls.recording
        if recording is None:
            return
        if phase == "start":
            cls.mark = len(recording)
        else:
            del recording[cls.mark:]


gc.callbacks.append(_CollectorWarnings.on_gc)


class _CollectorWarningsLeftOut:
    """While a test runs, the garbage collector's warnings are taken out of its record."""

    __slots__ = ("caught", "previous")

    def __init__(self, caught: list[warnings.WarningMessage]):
        self.caught = caught
        self.previous: list[warnings.WarningMessage] | None = None

    def __enter__(self) -> None:
        self.previous, _CollectorWarnings.recording = _CollectorWarnings.recording, self.caught

    def __exit__(self, *exc_info: Any) -> None:
        _CollectorWarnings.recording = self.previous


def _is_debugger_quit(exc: BaseException) -> bool:
    bdb = sys.modules.get("bdb")
    return bdb is not None and isinstance(exc, bdb.BdbQuit)


# Modules the debugger never stops in: the runner's own code and the event loop's, so stepping
# starts at the test's first line and never wanders into the machinery around it.
_NOT_STEPPED_INTO = ("velmora", "velmora.*", "asyncio", "asyncio.*")


def _step_through(test_code: Any, call: Any) -> None:
    """Run `call` under pdb, stopping first at the first line of the test (`test_code`).

    Unlike `Pdb.runcall`, which swallows `BdbQuit`, quitting (`q`, or end of input) propagates
    it, so a test the user walked away from is never reported as passed.
    """
    debugger = _test_debugger_class()(test_code)
    debugger.reset()
    sys.settrace(debugger.trace_dispatch)
    try:
        call()
    finally:
        debugger.quitting = True
        sys.settrace(None)


_TEST_DEBUGGER: Any = None


def _test_debugger_class() -> Any:
    """pdb that stays silent until the test's own code runs (the event loop of an async test, the
    call through the runner), then behaves as usual."""
    global _TEST_DEBUGGER
    if _TEST_DEBUGGER is not None:
        return _TEST_DEBUGGER
    import pdb

    class TestDebugger(pdb.Pdb):
        def __init__(self, test_code: Any):
            super().__init__(skip=_NOT_STEPPED_INTO)
            self._test_code = test_code
            self._in_test = test_code is None

        def stop_here(self, frame: Any) -> bool:
            if not self._in_test:
                return frame.f_code is self._test_code
            return super().stop_here(frame)

        def user_call(self, frame: Any, argument_list: Any) -> None:
            if self._in_test:  # the first stop is the test's first line, not its call
                super().user_call(frame, argument_list)

        def user_line(self, frame: Any) -> None:
            self._in_test = True
            super().user_line(frame)

    _TEST_DEBUGGER = TestDebugger
    return TestDebugger


def _post_mortem(exc: BaseException) -> bool:
    """Open pdb on a failure; True when the user quit it (`q`, or end of input)."""
    import pdb

    tb = exc.__traceback__
    if isinstance(exc, FixtureError) and exc.cause is not None:
        tb = exc.cause.__traceback__
    if tb is None:
        return False
    debugger = pdb.Pdb(skip=_NOT_STEPPED_INTO)
    try:
        debugger.reset()
        debugger.interaction(None, tb)
    except Exception:
        return False
    return bool(getattr(debugger, "quitting", False))
