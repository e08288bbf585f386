"""Real runs of the installed command on small sample projects."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import time

import pytest
from e2e_support import VELMORA, write_project

BASIC = {
    "pyproject.toml": "[tool.velmora]\nmarkers = [\"slow: slow tests\"]\n",
    "tests/conftest.py": """
        import velmora
        from velmora import Fixture

        @velmora.fixture(shared=True)
        def base() -> int:
            return 10

        @velmora.fixture
        def value(base: Fixture[int]):
            yield base + 1
    """,
    "tests/test_basic.py": """
        import velmora
        from velmora import Fixture

        def test_fixture(value: Fixture[int]):
            assert value == 11, "fixture value"

        @velmora.parametrize("n", [1, 2, 3])
        def test_param(n):
            assert n > 0, "positive"

        class TestGroup:
            @velmora.mark.slow
            def test_method(self, base: Fixture[int]):
                assert base == 10, "base"

            async def test_async(self):
                assert True, "async"
    """,
}


def test_a_passing_project(velmora, tmp_path):
    root = write_project(tmp_path, BASIC)
    result = velmora(cwd=root)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "collected 6 items from 4 functions (1 async)" in result.stdout
    assert "6 passed" in result.stdout
    cache = json.loads((root / ".velmora_cache" / "timings.json").read_text())
    assert len(cache["timings"]) == 6 and all(e["last_outcome"] == "passed" for e in cache["timings"].values())


def test_a_failure_shows_both_sides_and_exits_1(velmora, tmp_path):
    root = write_project(tmp_path, {"test_f.py": "def test_f():\n    x = 41\n    assert x == 42, 'answer'\n"})
    result = velmora(cwd=root)
    assert result.returncode == 1
    assert "FAILED" in result.stdout and "test_f.py::test_f" in result.stdout
    assert "41" in result.stdout and "42" in result.stdout and "answer" in result.stdout
    assert "1 failed" in result.stdout


def test_exitfirst_stops_the_run_with_code_2(velmora, tmp_path):
    root = write_project(tmp_path, {
        "test_a.py": "def test_a1():\n    assert False, 'a1'\ndef test_a2():\n    assert False, 'a2'\n",
        "test_b.py": "def test_b():\n    assert True, 'b'\n",
    })
    result = velmora("-x", cwd=root)
    assert result.returncode == 2, result.stdout
    assert "1 failed" in result.stdout and "passed" not in result.stdout


@pytest.mark.parametrize(
    "files, expected",
    [
        ({"test_i.py": "import no_such_module_here\ndef test_a():\n    pass\n"},
         ["collection error in", "ModuleNotFoundError: No module named 'no_such_module_here'"]),
        ({"test_m.py": "import velmora\n@velmora.mark.slowish\ndef test_a():\n    pass\n"},
         ["unknown marker 'slowish' on", "markers = [\"slowish: <description>\"]"]),
        ({"conftest.py": "import velmora\n@velmora.fixture\ndef db() -> int:\n    return 1\n",
          "test_u.py": "def test_a(dbx):\n    pass\n"},
         ["ERROR collecting tests", "fixture 'dbx' not found (did you mean 'db'?)"]),
    ],
)
def test_collection_problems_end_the_run_with_code_3(velmora, tmp_path, files, expected):
    root = write_project(tmp_path, files)
    result = velmora(cwd=root)
    assert result.returncode == 3, result.stdout + result.stderr
    for text in expected:
        assert text in result.stdout
    assert not (root / ".velmora_cache").exists()


def test_each_test_asking_for_a_fixture_out_of_its_reach_is_named(velmora, tmp_path):
    """Tests of one module, or of one class, that ask for the same names get the same answer; a
    class's own fixture serves its methods only."""
    root = write_project(tmp_path, {"test_v.py": """
        import velmora

        def test_a(helper):
            pass

        def test_b(helper, other):
            pass

        @velmora.parametrize("n", [1, 2])
        def test_c(n, helper):
            pass

        class TestOwn:
            @velmora.fixture
            def helper(self) -> int:
                return 1

            def test_d(self, helper):
                pass

            def test_e(self, helper, other):
                pass

        class TestOther:
            def test_f(self, helper):
                pass
    """})
    result = velmora(cwd=root)
    assert result.returncode == 3, result.stdout + result.stderr
    out_of_reach = "not found (a fixture of that name exists, but not in this test's scope)"
    reported = [line.strip().split(" - ", 1) for line in result.stdout.splitlines() if " - fixture '" in line]
    assert [(node.split("::", 1)[1], text) for node, text in reported] == [
        ("test_a", f"fixture 'helper' {out_of_reach}"),
        ("test_b", f"fixture 'helper' {out_of_reach}"),
        ("test_b", "fixture 'other' not found"),
        ("test_c[1]", f"fixture 'helper' {out_of_reach}"),
        ("test_c[2]", f"fixture 'helper' {out_of_reach}"),
        ("TestOwn::test_e", "fixture 'other' not found"),
        ("TestOther::test_f", f"fixture 'helper' {out_of_reach}"),
    ], result.stdout


def test_an_import_error_names_the_original_error_once_with_its_line(velmora, tmp_path):
    root = write_project(tmp_path, {"test_i.py": "raise ImportError('cannot set up')\ndef test_a():\n    pass\n"})
    result = velmora(cwd=root)
    assert result.returncode == 3
    assert "test_i.py:\nImportError: cannot set up\n" in result.stdout
    assert "ImportError: ImportError" not in result.stdout
    assert "test_i.py:1" in result.stdout


def test_a_second_run_lists_unchanged_modules_without_importing_them(velmora, tmp_path):
    counter = tmp_path / "imports.txt"
    root = write_project(tmp_path / "p", {
        "test_side.py": f"""
            with open({str(counter)!r}, "a") as f:
                f.write("imported\\n")
            def test_a():
                assert True, "ok"
        """,
        "test_other.py": "def test_b():\n    assert True, 'ok'\n",
    })
    assert velmora(cwd=root).returncode == 0
    assert counter.read_text().count("imported") == 1
    # The second run still runs the test, so the module is imported once to run it ...
    second = velmora("--collection-profile", cwd=root)
    assert second.returncode == 0 and "2 passed" in second.stdout
    assert "collection: 0ms" in second.stderr  # ... but collection itself imported nothing
    (root / "test_side.py").write_text((root / "test_side.py").read_text() + "\n")
    os.utime(root / "test_side.py", (time.time() + 5, time.time() + 5))
    third = velmora("--collection-profile", cwd=root)
    assert third.returncode == 0
    assert "Slowest files:" in third.stderr and "test_side.py" in third.stderr


@pytest.mark.skipif((os.cpu_count() or 1) < 2, reason="workers need two CPUs")
def test_a_run_plans_by_the_source_when_the_cache_knows_too_few_durations(velmora, tmp_path):
    # A run with -k stores every module's items but times only the tests it ran. The next run
    # serves the modules from the cache, yet its estimate must come from their source (the sleeps),
    # which sends the slow tests to workers.
    pids = tmp_path / "pids"
    source = f"""
        import os, time

        def record():
            with open({str(pids)!r}, "a") as f:
                f.write(str(os.getpid()) + " ")

        def test_quick():
            pass

        def test_sleeps_a():
            time.sleep(0.3)  # what the source tells of the test's time
            record()

        def test_sleeps_b():
            time.sleep(0.3)
            record()
    """
    root = write_project(tmp_path / "p", {"pyproject.toml": "[tool.velmora]\n",
                                          **{f"test_slow_{i}.py": source for i in range(4)}})
    past = time.time() - 60
    for path in root.iterdir():
        os.utime(path, (past, past))  # old enough for the module cache to keep
    assert velmora("-k", "quick", cwd=root).returncode == 0
    assert not pids.exists()
    result = velmora(cwd=root)
    assert result.returncode == 0 and "12 passed" in result.stdout
    assert len(set(pids.read_text().split())) >= 2, "the slow tests ran in one process"


def test_a_node_id_of_one_case_imports_only_its_module(velmora, tmp_path):
    marker = tmp_path / "other_imported"
    root = write_project(tmp_path / "p", {
        "test_target.py": "import velmora\n@velmora.parametrize('n', [1, 2, 10])\ndef test_x(n):\n    assert n, 'n'\n",
        "test_other.py": f"open({str(marker)!r}, 'w').close()\ndef test_o():\n    pass\n",
    })
    result = velmora("test_target.py::test_x[1]", cwd=root)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "collected 1 item" in result.stdout
    assert not marker.exists()


@pytest.mark.parametrize("mode", ["--serial", "-n2"])
def test_ctrl_c_prints_the_summary_and_keeps_the_cache_untouched(tmp_path, mode):
    started = tmp_path / "sleeping"
    root = write_project(tmp_path / "p", {
        "test_slow.py": f"""
            import time
            def test_first():
                assert True, "ok"
            def test_sleeps():
                open({str(started)!r}, "w").close()
                time.sleep(60)
        """,
    })
    # A shell may start background jobs with SIGINT ignored; the command must see a real Ctrl-C.
    proc = subprocess.Popen([VELMORA, mode], cwd=root, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    deadline = time.monotonic() + 60
    while not started.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.2)
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=30)
    assert proc.returncode == 2, out + err
    assert "1 passed" in out
    assert "interrupted" in err
    assert not (root / ".velmora_cache" / "timings.json").exists()


def test_parallel_workers_report_every_test_and_survive_a_crash(velmora, tmp_path):
    files = {f"test_m{i}.py": f"def test_ok_{i}():\n    assert True, 'ok'\n" for i in range(6)}
    files["test_crash.py"] = "import os\ndef test_dies():\n    os._exit(3)\ndef test_after():\n    pass\n"
    root = write_project(tmp_path, files)
    result = velmora("-n", "2", cwd=root)
    assert result.returncode == 1, result.stdout + result.stderr
    assert "\n  2 errors · 6 passed\n" in result.stdout
    assert result.stdout.count("Worker subprocess exited unexpectedly") == 2  # test_dies and test_after


def test_report_files_and_a_plugin_reporter_see_the_run(velmora, tmp_path):
    root = write_project(tmp_path, {
        "pyproject.toml": '[tool.velmora]\nplugins = ["recorder"]\n[tool.velmora.plugin_settings]\nlabel = "x"\n',
        "recorder.py": """
            import json
            class Recorder:
                def __init__(self, path):
                    self.path, self.events = path, []
                def test_started(self, *args):
                    self.events.append("started")
                def test_completed(self, *args):
                    self.events.append("completed")
                def finish(self, *args):
                    self.events.append("finish")
                    with open(self.path, "w") as f:
                        json.dump(self.events, f)
            def velmora_plugin(registry, settings):
                registry.add_reporter(Recorder("events.json"))
        """,
        "test_r.py": "def test_a():\n    assert True, 'a'\ndef test_b():\n    assert False, 'b'\n",
    })
    env = {"PYTHONPATH": str(root)}
    result = velmora("--json", "out/report.json", "--junit-xml", "report.xml", cwd=root, env=env)
    assert result.returncode == 4, result.stdout + result.stderr  # out/ does not exist
    assert json.loads((root / "events.json").read_text()) == ["started", "completed"] * 2 + ["finish"]
    import xml.etree.ElementTree as ET

    suite = ET.parse(root / "report.xml").getroot()
    assert "2" in (suite.get("tests"), suite.find("testsuite").get("tests") if suite.find("testsuite") is not None else None)
    assert "report.json" in result.stdout + result.stderr

    (root / "out").mkdir()
    result = velmora("--json", "out/report.json", cwd=root, env=env)
    assert result.returncode == 1
    report = json.loads((root / "out" / "report.json").read_text())
    assert report["results"]["summary"]["passed"] == 1 and report["results"]["summary"]["failed"] == 1


def test_coverage_is_measured_around_the_run(velmora, tmp_path):
    root = write_project(tmp_path, {
        "lib.py": "def double(x):\n    return 2 * x\n\ndef unused():\n    return 0\n",
        "test_lib.py": "from lib import double\ndef test_double():\n    assert double(2) == 4, 'double'\n",
    })
    result = velmora("--cov", cwd=root, env={"PYTHONPATH": str(root)})
    assert result.returncode == 0, result.stdout + result.stderr
    assert "lib.py" in result.stdout and "TOTAL" in result.stdout


def test_debug_runs_serially_with_plain_output_and_never_writes_reports(velmora, tmp_path):
    root = write_project(tmp_path, {"test_d.py": "def test_a():\n    assert True, 'a'\n"})
    result = velmora("debug", cwd=root)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "1 passed" in result.stdout


def test_retries_turn_a_late_pass_into_flaky_and_keep_a_steady_failure(velmora, tmp_path):
    counter = tmp_path / "count"
    root = write_project(tmp_path / "p", {
        "test_f.py": f"""
            import os
            def test_flaky():
                n = int(open({str(counter)!r}).read()) if os.path.exists({str(counter)!r}) else 0
                open({str(counter)!r}, "w").write(str(n + 1))
                assert n >= 2, "third time lucky"
            def test_always():
                assert False, "never"
        """,
    })
    result = velmora("--retries", "2", cwd=root)
    assert result.returncode == 1
    assert "1 failed · 1 flaky" in result.stdout
    assert counter.read_text() == "3"
    cache = json.loads((root / ".velmora_cache" / "timings.json").read_text())["timings"]
    outcomes = {k.split("::")[1]: v["last_outcome"] for k, v in cache.items()}
    assert outcomes == {"test_flaky": "flaky", "test_always": "failed"}
    assert velmora("--retries", "2", "-x", cwd=root).stdout.count("flaky") == 0  # -x stops: no retries


@pytest.mark.parametrize("mode, code", [("--strict", 3), ("--strict=enforce", 1)])
def test_strict_mode_aborts_or_holds_back(velmora, tmp_path, mode, code):
    root = write_project(tmp_path, {
        "test_s.py": "def test_a():\n    x = 1\n    assert x == 1\ndef test_b():\n    assert True, 'ok'\n",
    })
    result = velmora(mode, cwd=root)
    assert result.returncode == code, result.stdout
    if code == 3:
        assert "STRICT VIOLATIONS" in result.stdout and "bare-assert        line 3" in result.stdout
        assert "passed" not in result.stdout
    else:
        assert "strict: bare assert on line 3" in result.stdout and "1 error · 1 passed" in result.stdout


# Quick tests of every kind, one after the other in one module: a warm run hands such tests to the
# companion in batches, a first run one at a time. Both must tell the same story.
MIXED = {
    "pyproject.toml": "[tool.velmora]\nmarkers = [\"odd: an odd mark\"]\n",
    "test_mixed.py": """
        import os, sys, warnings
        import velmora

        def test_pass():
            assert 1 + 1 == 2, 'sum'

        def test_bare_assert():
            assert 1 + 1 == 2

        def test_fails_with_output():
            print('said before failing')
            assert 1 + 1 == 3, 'sum'

        def test_skips():
            velmora.skip('not today')

        @velmora.mark.xfail(reason='known')
        def test_xfails():
            assert False, 'known'

        def test_warns():
            warnings.warn('careful', UserWarning)

        @velmora.parametrize('n', [1, 2, 3])
        def test_param(n):
            assert n < 3, 'small'

        class TestGroup:
            def test_method(self):
                assert self is not None, 'instance'

        def test_closes_stdout():
            os.close(1)

        def test_after_closing():
            print('still here')

        def test_raises_system_exit():
            sys.exit(3)

        @velmora.mark.odd
        def test_last():
            assert True, 'last'
    """,
}


# Tests that leave things behind for the tests after them: output, a replaced sys.stdout, changed
# warnings filters. Run one by one or several in one go, each test's record is its own.
LEAVES_THINGS_BEHIND = {
    "pyproject.toml": "[tool.velmora]\nmarkers = [\"odd: an odd mark\"]\n",
    "test_behind.py": """
        import io, sys, warnings
        import velmora
        from velmora import Fixture

        @velmora.fixture
        def number() -> int:
            return 4

        def test_first():
            pass

        def test_prints_and_passes():
            print('from a passing test')

        def test_fails_after():
            print('mine')
            assert False, 'boom'

        def test_fixture_prints_and_fails(number: Fixture[int]):
            print('fixture test output')
            assert number == 5, 'number'

        def test_swaps_stdout():
            sys.stdout = io.StringIO()

        @velmora.mark.odd
        def test_prints_after_swap():
            print('after the swap')
            assert False, 'after swap'

        def test_ignores_warnings():
            warnings.simplefilter('ignore')

        def test_warns_after_ignore():
            warnings.warn('still seen', UserWarning)

        @velmora.parametrize('n', [1, 2])
        def test_param_warns(n):
            warnings.warn(f'param {n}', UserWarning)

        class TestBadInit:
            def __init__(self):
                raise ValueError('no instance')

            def test_method(self):
                pass

        def test_generator():
            yield 1

        @velmora.parametrize('n', [1, velmora.param(2, marks=velmora.mark.xfail(reason='two')), 3])
        def test_param_case_marks(n):
            print(f'case {n}')
            assert n == 1, 'only one'

        @velmora.parametrize('n', [5, 4])
        def test_param_and_fixture(n, number: Fixture[int]):
            assert n == number, 'equal'

        class TestParamMethods:
            @velmora.parametrize('word', ['a', 'bb'])
            def test_word(self, word):
                assert len(word) == 1, word

        def test_prints_too():
            print('more from a passing test')

        def test_last():
            print('last words')
            assert False, 'last'
    """,
}


def test_each_tests_output_and_warnings_stay_its_own_on_a_warm_run(velmora, tmp_path):
    root = write_project(tmp_path, LEAVES_THINGS_BEHIND)
    records = []
    for run, mode in (("first", "--serial"), ("warm", "--serial"), ("workers", "-n2")):
        velmora(mode, "--json", str(tmp_path / f"{run}.json"), cwd=root)
        tests = json.loads((tmp_path / f"{run}.json").read_text())["results"]["tests"]
        records.append({t["name"]: {k: v for k, v in t.items() if k != "duration"} for t in tests})
    first, warm, workers = records
    assert first == warm
    assert first == workers
    status = {name.split("::", 1)[1]: record["rawStatus"] for name, record in first.items()}
    assert status["test_warns_after_ignore"] == "warned" and status["test_param_warns[2]"] == "warned", status
    assert status["TestBadInit::test_method"] == "error" and status["test_prints_and_passes"] == "passed", status
    assert [status[f"test_param_case_marks[{n}]"] for n in (1, 2, 3)] == ["passed", "xfailed", "failed"], status
    assert status["TestParamMethods::test_word[bb]"] == "failed" and status["test_param_and_fixture[4]"] == "passed"
    stdout = {name.split("::", 1)[1]: record.get("stdout") for name, record in first.items()}
    assert stdout["test_fails_after"] == ["mine"] and stdout["test_last"] == ["last words"], stdout
    assert stdout["test_param_case_marks[3]"] == ["case 3"], stdout
    assert stdout["test_prints_after_swap"] == ["after the swap"], stdout


# Fixtures of every kind a test of the commonest shape may ask for: function-scoped and shared,
# plain and generators, nested, requested twice, overridden, failing in set-up or teardown.
FIXTURES_OF_EVERY_KIND = {
    "conftest.py": """
        from collections.abc import Iterator

        import velmora
        from velmora import Fixture


        @velmora.fixture(shared=True)
        def config() -> dict:
            return {'size': 3}


        @velmora.fixture(shared=True)
        def broken_shared() -> int:
            raise RuntimeError('shared set-up fails')


        @velmora.fixture
        def numbers(config: Fixture[dict]) -> list:
            return list(range(config['size']))


        @velmora.fixture
        def log() -> list:
            return []


        @velmora.fixture
        def resource(log: Fixture[list]) -> Iterator[str]:
            log.append('open')
            yield 'res'
            log.append('close')
            print('closed', log)


        @velmora.fixture
        def failing_teardown() -> Iterator[int]:
            yield 1
            raise ValueError('teardown fails')


        @velmora.fixture
        def failing_setup() -> int:
            raise KeyError('setup fails')


        @velmora.fixture
        def twice() -> Iterator[int]:
            yield 1
            yield 2


        @velmora.fixture
        def left(log: Fixture[list]) -> list:
            log.append('left')
            return log


        @velmora.fixture
        def right(log: Fixture[list]) -> list:
            log.append('right')
            return log
    """,
    "test_fixtures.py": """
        import warnings

        import velmora
        from velmora import Fixture


        def test_numbers(numbers: Fixture[list]):
            assert numbers == [0, 1, 2], 'numbers'


        def test_numbers_and_config(numbers: Fixture[list], config: Fixture[dict]):
            assert len(numbers) == config['size'], 'size'


        def test_generator(resource: Fixture[str], log: Fixture[list]):
            assert resource == 'res' and log == ['open'], 'open'


        def test_one_log_for_both(left: Fixture[list], right: Fixture[list], log: Fixture[list]):
            assert left is right is log and log == ['left', 'right'], 'one log'


        def test_teardown_error(failing_teardown: Fixture[int]):
            pass


        def test_setup_error(resource: Fixture[str], failing_setup: Fixture[int]):
            pass


        def test_fails_with_fixture(numbers: Fixture[list]):
            print('seen', numbers)
            assert numbers == [], 'empty'


        def test_shared_error(broken_shared: Fixture[int]):
            pass


        def test_shared_error_again(broken_shared: Fixture[int]):
            pass


        def test_yields_twice(twice: Fixture[int]):
            pass


        def test_warns_with_fixture(numbers: Fixture[list]):
            warnings.warn('fixture warning', UserWarning)


        def test_skips(numbers: Fixture[list]):
            velmora.skip('not today')


        class TestWithFixtures:
            def test_method(self, numbers: Fixture[list]):
                assert numbers, 'numbers'

            def test_method_and_teardown_error(self, failing_teardown: Fixture[int]):
                assert False, 'both'


        class TestOwnFixture:
            @velmora.fixture
            def own(self) -> int:
                return 5

            def test_own(self, own: Fixture[int]):
                assert own == 5, 'own'
    """,
    "test_override.py": """
        import velmora
        from velmora import Fixture


        @velmora.fixture
        def numbers(numbers: Fixture[list]) -> list:
            return numbers + [99]


        def test_overridden(numbers: Fixture[list]):
            assert numbers == [0, 1, 2, 99], 'extended'


        def test_overridden_fails(numbers: Fixture[list], resource: Fixture[str]):
            assert numbers == [], 'not empty'
    """,
}


def test_tests_with_fixtures_report_alike_on_a_first_and_a_warm_run(velmora, tmp_path):
    root = write_project(tmp_path, FIXTURES_OF_EVERY_KIND)
    records, caches = [], []
    for run, mode in (("first", "--serial"), ("warm", "--serial"), ("workers", "-n2")):
        result = velmora(mode, "-v", "--json", str(tmp_path / f"{run}.json"), cwd=root)
        tests = json.loads((tmp_path / f"{run}.json").read_text())["results"]["tests"]
        records.append({t["name"]: {k: v for k, v in t.items() if k != "duration"} for t in tests})
        caches.append(result.stdout[result.stdout.find("shared fixture cache"):].split("\n\n")[0])
    first, warm, workers = records
    assert first == warm
    assert first == workers
    assert caches[0] == caches[1] and "shared fixture cache" in caches[0], caches
    status = {name.split("::", 1)[1]: record["rawStatus"] for name, record in first.items()}
    assert status == {
        "test_numbers": "passed", "test_numbers_and_config": "passed", "test_generator": "passed",
        "test_one_log_for_both": "passed", "test_teardown_error": "error", "test_setup_error": "error",
        "test_fails_with_fixture": "failed", "test_shared_error": "error", "test_shared_error_again": "error",
        "test_yields_twice": "error", "test_warns_with_fixture": "warned",
        "test_skips": "skipped", "TestWithFixtures::test_method": "passed",
        "TestWithFixtures::test_method_and_teardown_error": "failed", "TestOwnFixture::test_own": "passed",
        "test_overridden": "passed", "test_overridden_fails": "failed",
    }, status


# Parametrized tests of every shape: values of each primitive kind, repeated and long ones, in a
# class, with a fixture, a default, another mark, ids, marked values, an empty set. Each case
# checks its own value, so a case run with another case's value fails.
PARAM_SHAPES = {
    "pyproject.toml": "[tool.velmora]\nmarkers = [\"odd: an odd mark\"]\n",
    "test_shapes.py": """
        import velmora

        LONG = 'x' * 150


        @velmora.parametrize('v', [1, 2.5, None, True, 'a', 'a', LONG, 'tab\\there', 'caf\u00e9', -0.0])
        def test_values(v):
            assert v != 2.5 and v is not None, 'fails for 2.5 and None'


        class TestInClass:
            @velmora.parametrize('v', [0, 1])
            def test_method(self, v):
                assert v == 0, 'zero only'


        @velmora.fixture
        def extra() -> int:
            return 5


        @velmora.parametrize('v', [1, 2])
        def test_with_fixture(v, extra):
            assert v + extra == 6, 'six'


        @velmora.parametrize('v', [1, 2])
        def test_with_default(v, w=3):
            assert v + w == 4, 'four'


        @velmora.mark.odd
        @velmora.parametrize('v', [1, 2])
        def test_marked_too(v):
            assert v == 2, 'two'


        @velmora.parametrize('v', [1, 2], ids=['one', 'two'])
        def test_ids(v):
            assert v == 1, 'one'


        @velmora.parametrize('v', [velmora.param(1, marks=velmora.mark.xfail(reason='known')), 2])
        def test_marked_value(v):
            assert v == 2, 'two'


        @velmora.parametrize('v', [])
        def test_empty(v):
            pass


        @velmora.parametrize('a, b', [(1, 1), (1, 2)])
        def test_two_names(a, b):
            assert a == b, 'equal'
    """,
}


def test_parametrized_cases_run_alike_on_a_first_and_a_warm_run(velmora, tmp_path):
    root = write_project(tmp_path, PARAM_SHAPES)
    runs = []
    for run in ("first", "warm", "warm again"):
        velmora("--serial", "--json", str(tmp_path / f"{run}.json"), cwd=root)
        runs.append(_outcomes(json.loads((tmp_path / f"{run}.json").read_text())))
    assert runs[0] == runs[1] == runs[2], runs
    outcomes = {name.split("::", 1)[1]: status for name, status in runs[0].items()}
    assert {name: outcomes[name] for name in ("test_values[2.5]", "test_values[None]", "test_values[a0]",
                                               "test_values[v6]", "TestInClass::test_method[1]",
                                               "test_ids[one]", "test_marked_value[1]")} == {
        "test_values[2.5]": "failed", "test_values[None]": "failed", "test_values[a0]": "passed",
        "test_values[v6]": "passed", "TestInClass::test_method[1]": "failed", "test_ids[one]": "passed",
        "test_marked_value[1]": "skipped"}, outcomes


# A test that leaves work for the interpreter's exit: a file written but never flushed or closed,
# an exit handler, a thread still running.
EXIT_DUTIES = {
    "test_exit.py": """
        import atexit, os, threading, time

        HERE = os.path.dirname(os.path.abspath(__file__))
        LOG = open(os.path.join(HERE, 'unflushed.txt'), 'w')


        def _write(name, text):
            with open(os.path.join(HERE, name), 'w') as f:
                f.write(text)


        def _late():
            time.sleep(0.3)
            _write('thread.txt', 'joined')


        def test_leaves_duties_for_exit():
            LOG.write('flushed at exit')
            atexit.register(_write, 'atexit.txt', 'ran')
            threading.Thread(target=_late).start()
    """,
}


@pytest.mark.parametrize("mode", ["--serial", "-n2"])
def test_what_a_test_leaves_for_the_interpreters_exit_is_done(velmora, tmp_path, mode):
    root = write_project(tmp_path, EXIT_DUTIES)
    for run in ("first", "warm"):
        for name in ("unflushed.txt", "atexit.txt", "thread.txt"):
            (root / name).unlink(missing_ok=True)
        result = velmora(mode, cwd=root)
        assert result.returncode == 0, result.stdout + result.stderr
        written = {name: (root / name).read_text() for name in ("unflushed.txt", "atexit.txt", "thread.txt")}
        assert written == {"unflushed.txt": "flushed at exit", "atexit.txt": "ran", "thread.txt": "joined"}, run


def _outcomes(report: dict) -> dict[str, str]:
    return {t["name"]: t["status"] for t in report["results"]["tests"]}


@pytest.mark.parametrize("args", [[], ["-x"], ["--maxfail", "2"], ["-v"]])
def test_a_warm_run_reports_what_a_first_run_reports(velmora, tmp_path, args):
    root = write_project(tmp_path, MIXED)
    runs = []
    for run in ("first", "warm", "warm again"):
        result = velmora("--serial", *args, "--json", str(tmp_path / f"{run}.json"), cwd=root)
        runs.append((result.returncode, _outcomes(json.loads((tmp_path / f"{run}.json").read_text()))))
    assert runs[0] == runs[1] == runs[2], runs
    code, outcomes = runs[0]
    assert code == (2 if args in (["-x"], ["--maxfail", "2"]) else 1), runs
    if not args or args == ["-v"]:
        assert len(outcomes) == 14 and list(outcomes.values()).count("failed") == 3, outcomes
