"""Running the examples of one docstring (`<doctest>module.Class.method` items)."""

from __future__ import annotations

import doctest
from typing import Any

from velmora._bridge._loading import import_path
from velmora._bridge._result import TestResult, fill_failure

PREFIX = "<doctest>"


class _FirstFailure(Exception):
    def __init__(self, test: doctest.DocTest, example: doctest.Example, text: str):
        super().__init__(text)
        self.test = test
        self.example = example


class _Runner(doctest.DocTestRunner):
    """Stops at the first failing example and keeps its report."""

    def report_failure(self, out: Any, test: doctest.DocTest, example: doctest.Example, got: str) -> None:
        raise _FirstFailure(test, example, self._failure_header(test, example)
                            + self._checker.output_difference(example, got, self.optionflags))

    def report_unexpected_exception(self, out: Any, test: doctest.DocTest, example: doctest.Example,
                                    exc_info: Any) -> None:
        exc = exc_info[1]
        error = _FirstFailure(test, example, self._failure_header(test, example)
                              + f"raised {type(exc).__name__}: {exc}")
        error.__cause__ = exc
        raise error


def _target(module: Any, dotted: str) -> Any:
    obj = module
    for part in dotted.split(".")[1:]:
        obj = getattr(obj, part)
    return obj


def run_doctest(path: str, function: str, session: Any, timeout: Any, debugger: str | None, show_locals: bool,
                show_internals: bool) -> TestResult:
    location = function[len(PREFIX):]
    try:
        module = import_path(path, rewrite=False)
        obj = _target(module, location)
    except ImportError as exc:
        return TestResult("error", f"cannot import {path} for its doctests: {exc}")
    except AttributeError as exc:
        return TestResult("error", f"doctest location {location!r} not found in {path}: {exc}")
    finder = doctest.DocTestFinder(recurse=False)
    try:
        tests = [t for t in finder.find(obj, location, module=module, globs=dict(vars(module))) if t.examples]
    except ValueError as exc:
        return TestResult("error", f"cannot read the doctests of {location}: {exc}")
    if not tests:
        return TestResult("skipped", f"no examples in the docstring of {location}")
    from velmora._bridge import run_settings

    runner = _Runner(optionflags=run_settings.doctest_flags(), verbose=False)
    from velmora._bridge._run_helpers import TestTimeout
    from velmora._bridge.executor import _Capture, _effective_timeout, _Timer

    capture = _Capture(enabled=debugger is None)
    timer = _Timer(_effective_timeout([], timeout))
    capture.start()
    try:
        try:
            timer.start()
            for test in tests:
                runner.run(test, out=lambda text: None, clear_globs=True)
        finally:
            timer.stop()
    except _FirstFailure as failure:
        capture.stop()
        return _failed(failure, show_locals, show_internals)
    except TestTimeout:
        capture.stop()
        return TestResult("timeout", f"doctest exceeded its timeout of {timeout}s")
    finally:
        capture.stop()
    return TestResult("passed")


def _failed(failure: _FirstFailure, show_locals: bool, show_internals: bool) -> TestResult:
    test, example = failure.test, failure.example
    result = TestResult("failed")
    cause = failure.__cause__
    if cause is not None:
        fill_failure(result, cause, None, show_locals, show_internals)
    result.message = str(failure).rstrip()
    result.exc_type = "DocTestFailure"
    result.file = test.filename or ""
    result.lineno = (test.lineno or 0) + example.lineno + 1
    result.source_line = ">>> " + example.source.strip().splitlines()[0]
    result.left, result.right, result.op = "", "", ""
    return result
