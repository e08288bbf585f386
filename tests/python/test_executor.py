"""Running tests through `executor.run_test`: every status, timeouts, output, failure details."""

from __future__ import annotations

import os

import pytest

RESULT_ATTRIBUTES = ("status", "message", "file", "lineno", "source_line", "no_message_lines", "left", "right",
                     "op", "strict", "exc_type", "frames", "field_diffs")

STATUS_MODULE = """
    import time, warnings
    import velmora

    def test_passed():
        assert 1 + 1 == 2

    def test_failed():
        assert [1, 2] == [1, 3], "lists differ"

    def test_failed_by_exception():
        {}["missing"]

    @velmora.fixture
    def broken() -> int:
        raise RuntimeError("no db")

    def test_error(broken):
        pass

    @velmora.mark.skip(reason="not today")
    def test_skipped_by_mark():
        raise AssertionError("never runs")

    @velmora.mark.skip(False, reason="condition false")
    def test_skip_condition_false():
        pass

    def test_skipped_by_call():
        velmora.skip("no network")

    def test_warned():
        warnings.warn("old api", DeprecationWarning)

    @velmora.mark.xfail(reason="bug 12")
    def test_xfailed():
        raise ValueError("still broken")

    def test_xfailed_by_call():
        velmora.xfail("known")

    @velmora.mark.xfail(reason="fixed?", strict=True)
    def test_xpassed_strict():
        pass

    @velmora.mark.xfail
    def test_xpassed():
        pass

    @velmora.mark.xfail(raises=KeyError)
    def test_xfail_wrong_exception():
        raise ValueError("not a key error")

    @velmora.mark.timeout(1)
    def test_timeout():
        time.sleep(30)

    def test_fail_call():
        velmora.fail("explicit failure")

    def test_raises_ok():
        with velmora.raises(ValueError, match="bad .* value"):
            int("x") if False else (_ for _ in ()).throw(ValueError("bad input value"))

    def test_raises_did_not_raise():
        with velmora.raises(KeyError):
            pass

    def test_raises_wrong_message():
        with velmora.raises(ValueError, match="^exact$"):
            raise ValueError("other")

    def test_system_exit():
        raise SystemExit(3)
"""


@pytest.fixture(scope="module")
def statuses(module_project):
    module_project.write({"test_status.py": STATUS_MODULE})
    return module_project.run_all("test_status.py")


@pytest.mark.parametrize("test, status, message", [
    ("test_passed", "passed", ""),
    ("test_failed", "failed", "AssertionError: lists differ"),
    ("test_failed_by_exception", "failed", "KeyError: 'missing'"),
    ("test_error", "error", "fixture 'broken' failed during setup: RuntimeError: no db"),
    ("test_skipped_by_mark", "skipped", "not today"),
    ("test_skip_condition_false", "passed", ""),
    ("test_skipped_by_call", "skipped", "no network"),
    ("test_warned", "warned", None),
    ("test_xfailed", "xfailed", "bug 12: ValueError: still broken"),
    ("test_xfailed_by_call", "xfailed", "known"),
    ("test_xpassed_strict", "xpassed", "fixed?"),
    ("test_xpassed", "xpassed", "expected to fail but passed"),
    ("test_xfail_wrong_exception", "failed", "ValueError: not a key error"),
    ("test_timeout", "timeout", "test exceeded its timeout of 1s (interrupted during call)"),
    ("test_fail_call", "failed", "explicit failure"),
    ("test_raises_ok", "passed", ""),
    ("test_raises_did_not_raise", "failed", "DID NOT RAISE KeyError"),
    ("test_raises_wrong_message", "failed",
     "AssertionError: raised ValueError, but its message 'other' does not match '^exact$'"),
    ("test_system_exit", "failed", "SystemExit: 3"),
])
def test_every_status(statuses, test, status, message):
    result = statuses[test]
    assert result.status == status, result.message
    if message is not None:
        assert result.message == message


def test_result_objects_have_exactly_the_read_attributes_with_their_types(statuses):
    for name, result in statuses.items():
        for attr in RESULT_ATTRIBUTES:
            assert hasattr(result, attr), (name, attr)
        texts = [result.status, result.message, result.file, result.source_line, result.left, result.right,
                 result.op, result.exc_type]
        assert all(isinstance(t, str) for t in texts), name
        assert isinstance(result.lineno, int) and result.lineno >= 0
        assert isinstance(result.strict, bool)
        assert all(isinstance(n, int) for n in result.no_message_lines)
        for frame in result.frames:
            assert isinstance(frame.file, str) and isinstance(frame.lineno, int) and frame.lineno >= 0
            assert isinstance(frame.name, str) and isinstance(frame.line, str)
            assert all(isinstance(k, str) and isinstance(v, str) for k, v in frame.locals)
        assert all(len(d) == 3 and all(isinstance(x, str) for x in d) for d in result.field_diffs)
    assert statuses["test_xpassed_strict"].strict is True
    assert statuses["test_xpassed"].strict is False


def test_warning_text_names_the_category_and_place(statuses, module_project):
    message = statuses["test_warned"].message
    assert message.startswith(module_project.path("test_status.py") + ":")
    assert message.endswith(": DeprecationWarning: old api")


def test_failure_location_and_frames_run_from_the_test_inward(project):
    project.write({"test_f.py": """
        import json

        def parse(text):
            return json.loads(text)

        def test_bad_json():
            value = "{not json"
            parse(value)
    """})
    result = project.run("test_f.py", "test_bad_json", show_locals=True)
    assert result.status == "failed"
    assert result.message.startswith("json.decoder.JSONDecodeError: Expecting property name")
    # The location is the innermost frame of the project's own code, not of the json module.
    assert (result.file, result.lineno, result.source_line) == (project.path("test_f.py"), 5,
                                                                  "return json.loads(text)")
    names = [f.name for f in result.frames]
    assert names[:2] == ["test_bad_json", "parse"] and "run_test" not in names
    assert not any("velmora" in f.file for f in result.frames)
    assert ("value", "'{not json'") in result.frames[0].locals


def test_locals_are_left_out_without_show_locals_and_long_values_are_shortened(project):
    project.write({"test_f.py": """
        def test_x():
            big = "x" * 5000
            raise ValueError("boom")
    """})
    without = project.run("test_f.py", "test_x")
    assert without.frames[0].locals == []
    with_locals = project.run("test_f.py", "test_x", show_locals=True)
    (name, text), = with_locals.frames[0].locals
    assert name == "big" and "..." in text and len(text) <= 200


def test_show_internals_includes_velmora_frames(project):
    project.write({"test_f.py": """
        import velmora
        def test_x():
            with velmora.raises(KeyError):
                pass
    """})
    hidden = project.run("test_f.py", "test_x")
    shown = project.run("test_f.py", "test_x", show_internals=True)
    assert not any("velmora" in f.file for f in hidden.frames)
    assert any(f.file.endswith(os.path.join("velmora", "outcomes.py")) for f in shown.frames)
    assert any(f.name == "_call" for f in shown.frames)


def test_captured_output_is_appended_to_failures_only(project):
    project.write({"test_o.py": """
        import sys
        def test_fails():
            print("to stdout")
            print("to stderr", file=sys.stderr)
            assert False, "nope"
        def test_passes():
            print("dropped")
    """})
    failing = project.run("test_o.py", "test_fails")
    assert failing.message == "AssertionError: nope\n----- captured output -----\nto stdout\nto stderr"
    assert project.run("test_o.py", "test_passes").message == ""


def test_debugger_modes_capture_nothing(project, capsys):
    project.write({"test_o.py": "def test_passes():\n    print('visible')\n"})
    project.run("test_o.py", "test_passes", debugger="post-mortem")
    assert "visible" in capsys.readouterr().out


def test_configured_timeout_interrupts_setup_and_the_mark_overrides_it(project):
    project.write({"test_t.py": """
        import time
        import velmora
        @velmora.fixture
        def slow() -> int:
            time.sleep(30)
            return 1
        def test_slow_fixture(slow):
            pass
        def test_loops():
            while True:
                pass
        @velmora.mark.timeout(5)
        def test_quick_with_mark():
            time.sleep(1.2)
    """})
    assert project.run("test_t.py", "test_slow_fixture", timeout=1).message == \
        "test exceeded its timeout of 1s (interrupted during setup)"
    assert project.run("test_t.py", "test_loops", timeout=1).status == "timeout"
    assert project.run("test_t.py", "test_quick_with_mark", timeout=1).status == "passed"


def test_endless_timeouts_are_no_limit_and_nan_is_the_tests_error(project):
    project.write({"test_t.py": """
        import velmora
        @velmora.mark.timeout(float("inf"))
        def test_inf():
            pass
        @velmora.mark.timeout(1e300)
        def test_huge():
            pass
        @velmora.mark.timeout(float("nan"))
        def test_nan():
            pass
        def test_plain():
            pass
    """})
    assert project.run("test_t.py", "test_inf").status == "passed"
    assert project.run("test_t.py", "test_huge").status == "passed"
    assert project.run("test_t.py", "test_plain", timeout=2**64 - 1).status == "passed"
    nan = project.run("test_t.py", "test_nan")
    assert (nan.status, nan.lineno) == ("error", 9)
    assert nan.message == f"mark.timeout of {project.path('test_t.py')}::test_nan needs a number of seconds, got nan"


def test_timeout_of_an_async_test_leaves_the_loop_usable(project):
    project.write({"test_t.py": """
        import asyncio
        async def test_hangs():
            await asyncio.sleep(30)
        async def test_after():
            await asyncio.sleep(0)
    """})
    assert project.run("test_t.py", "test_hangs", timeout=1).status == "timeout"
    assert project.run("test_t.py", "test_after").status == "passed"


def test_keyboard_interrupt_propagates_after_teardown(project, tmp_path):
    marker = tmp_path / "torn-down"
    project.write({"test_k.py": f"""
        import velmora
        @velmora.fixture
        def res():
            yield 1
            open({str(marker)!r}, "w").close()
        def test_ctrl_c(res):
            raise KeyboardInterrupt
    """})
    with pytest.raises(KeyboardInterrupt):
        project.run("test_k.py", "test_ctrl_c")
    assert marker.exists()


@pytest.mark.parametrize("keep_tmp, outcome, kept", [
    (None, "pass", False), (None, "fail", False),
    ("failed", "pass", False), ("failed", "fail", True),
    ("always", "pass", True), ("always", "fail", True),
])
def test_tmp_dir_keep_modes(project, tmp_path, keep_tmp, outcome, kept, capsys):
    record = tmp_path / "where.txt"
    project.write({"test_tmp.py": f"""
        def test_it(tmp_dir):
            (tmp_dir / "file.txt").write_text("data")
            with open({str(record)!r}, "w") as f:
                f.write(str(tmp_dir))
            assert {outcome!r} == "pass", "asked to fail"
    """})
    result = project.run("test_tmp.py", "test_it", keep_tmp=keep_tmp)
    assert result.status == ("passed" if outcome == "pass" else "failed")
    path = record.read_text()
    assert os.path.isdir(path) == kept
    project.session.end_session()
    from velmora._bridge import builtin_fixtures

    builtin_fixtures.report_kept()  # what the process prints when it ends
    err = capsys.readouterr().err
    assert (f"kept temporary directories:\n  {project.path('test_tmp.py')}::test_it: {path}" in err) == kept


def test_test_class_that_cannot_be_instantiated_is_an_error(project):
    project.write({"test_c.py": """
        class TestNeedsArg:
            def __init__(self, x):
                self.x = x
            def test_a(self):
                pass
    """})
    result = project.run("test_c.py", "TestNeedsArg::test_a")
    assert result.status == "error"
    assert result.message.startswith("cannot create an instance of test class TestNeedsArg: TypeError")


def test_unknown_test_and_unimportable_module_are_error_results(project):
    project.write({"test_x.py": "def test_a(): pass\n", "test_broken.py": "def oops(:\n"})
    missing = project.run("test_x.py", "test_nope")
    assert missing.status == "error"
    assert missing.message == f"LookupError: test 'test_nope' not found in {project.path('test_x.py')} " \
                              "(tests there: test_a)"
    broken = project.run("test_broken.py", "test_a")
    assert broken.status == "error" and broken.message.startswith("ImportError: SyntaxError")


@pytest.mark.parametrize("test, text", [
    ("test_forgot_async", "returned a coroutine; declare it `async def`"),
    ("test_yields", "test_yields is a generator: a test must not yield"),
    ("test_async_yields", "test_async_yields is an async generator"),
])
def test_a_test_whose_body_would_not_run_fails_clearly(project, test, text):
    project.write({"test_c.py": """
        async def helper():
            pass
        def test_forgot_async():
            return helper()
        def test_yields():
            yield 1
        async def test_async_yields():
            yield 1
    """})
    result = project.run("test_c.py", test)
    assert result.status == "failed"
    assert text in result.message


def test_comparison_failure_reports_both_sides(project):
    project.write({"test_a.py": """
        from dataclasses import dataclass
        @dataclass
        class User:
            name: str
            age: int
            city: str = "Oslo"
        def test_dataclasses():
            assert User("ann", 30) == User("ann", 31, "Rome")
        def test_long():
            assert "a" * 2000 == "b"
        def test_value():
            items = []
            assert items
        def test_bare_lines():
            assert 1 == 1
            assert True, "has message"
            assert 2 == 2
    """})
    dc = project.run("test_a.py", "test_dataclasses")
    assert (dc.left, dc.op, dc.right) == ("User(name='ann', age=30, city='Oslo')", "==",
                                          "User(name='ann', age=31, city='Rome')")
    assert dc.field_diffs == [("age", "30", "31"), ("city", "'Oslo'", "'Rome'")]
    assert dc.message.startswith("AssertionError: assert User(name='ann'")
    long = project.run("test_a.py", "test_long")
    assert "..." in long.left and len(long.left) < 2000
    value = project.run("test_a.py", "test_value")
    assert (value.left, value.op, value.right, value.message) == ("[]", "", "", "AssertionError: assert []")
    bare = project.run("test_a.py", "test_bare_lines")
    assert bare.status == "passed" and bare.no_message_lines == [16, 18]


def test_plain_assert_without_rewriting_still_fails_with_its_source(project):
    project.write({"helper_checks.py": "def check(x):\n    assert x > 1\n",
                   "test_h.py": "from helper_checks import check\ndef test_h():\n    check(0)\n"})
    result = project.run("test_h.py", "test_h")
    assert result.status == "failed"
    assert result.message == "AssertionError: assert x > 1"
    assert result.source_line == "assert x > 1"


def test_doctests(project):
    project.write({"utils.py": '''
        """Utilities.

        >>> add(1, 2)
        3
        """

        def add(a, b):
            """
            >>> add(2, 2)
            4
            """
            return a + b

        class Stack:
            def push(self, x):
                """
                >>> Stack().push(1)
                'pushed 1'
                """
                return "pushed %d" % x

        def wrong():
            """
            >>> wrong()
            2
            """
            return 1

        def raises():
            """
            >>> raises()
            >>> 1
            1
            """
            raise ValueError("inside doctest")
    '''})
    from velmora._bridge import executor
    from velmora._bridge._test_meta import TestMeta

    project.open([])

    def run(location):
        meta = TestMeta(project.path("utils.py"), f"<doctest>{location}", f"x::<doctest>{location}", None,
                        frozenset({"doctest"}))
        return executor.run_test(meta, project.session, None, None, None, False, False)

    assert [run(loc).status for loc in ("utils", "utils.add", "utils.Stack.push")] == ["passed"] * 3
    wrong = run("utils.wrong")
    assert wrong.status == "failed"
    assert "Expected:\n    2\nGot:\n    1" in wrong.message
    assert (wrong.file, wrong.lineno, wrong.source_line) == (project.path("utils.py"), 25, ">>> wrong()")
    raised = run("utils.raises")
    assert raised.status == "failed" and "raised ValueError: inside doctest" in raised.message
    assert run("utils.nothing").status == "error"


def test_warnings_turned_into_errors_by_the_project_stay_errors(project):
    project.write({"test_w.py": """
        import warnings
        warnings.filterwarnings("error", category=UserWarning)
        def test_user_warning():
            warnings.warn("strict project")
        def test_other_warning():
            warnings.warn("soft", DeprecationWarning)
    """})
    results = project.run_all("test_w.py")
    assert (results["test_user_warning"].status, results["test_user_warning"].message) == (
        "failed", "UserWarning: strict project")
    assert results["test_other_warning"].status == "warned"


def test_system_exit_in_a_fixture_is_an_error_and_ctrl_c_in_teardown_stops_the_run(project):
    project.write({"test_x.py": """
        import sys
        import velmora
        @velmora.fixture
        def exits() -> int:
            sys.exit(2)
        @velmora.fixture
        def interrupts():
            yield 1
            raise KeyboardInterrupt
        def test_exit(exits):
            pass
        def test_interrupt(interrupts):
            pass
    """})
    result = project.run("test_x.py", "test_exit")
    assert (result.status, result.message) == ("error", "fixture 'exits' failed during setup: SystemExit: 2")
    with pytest.raises(KeyboardInterrupt):
        project.run("test_x.py", "test_interrupt")
    import sys

    assert type(sys.stdout).__name__ != "_CaptureStream"  # output capture was undone


@pytest.mark.parametrize("mode, test, status, prompt_seen", [
    ("always", "test_passes", "passed", True),
    ("post-mortem", "test_passes", "passed", False),
    ("post-mortem", "test_fails", "failed", True),
])
def test_debugger_modes_drive_pdb(tmp_path, mode, test, status, prompt_seen):
    import subprocess
    import sys
    import textwrap

    (tmp_path / "test_d.py").write_text("def test_passes():\n    x = 1\ndef test_fails():\n    assert 1 == 2\n")
    script = textwrap.dedent(f"""
        from velmora._bridge import conftest_loader, executor
        from velmora._bridge._test_meta import TestMeta
        session, _ = conftest_loader.create_session([])
        path = {str(tmp_path / "test_d.py")!r}
        result = executor.run_test(TestMeta(path, {test!r}, "n", None, frozenset()), session, None, {mode!r},
                                   None, False, False)
        print("STATUS", result.status)
    """)
    proc = subprocess.run([sys.executable, "-c", script], input="c\n", capture_output=True, text=True,
                          timeout=60)
    assert f"STATUS {status}" in proc.stdout, proc.stdout + proc.stderr
    assert ("(Pdb)" in proc.stdout) == prompt_seen
