"""Fixture sessions on sample projects: scoping, lifetime, teardown order, errors."""

from __future__ import annotations

from pathlib import Path

import pytest

LOG_MODULE = """
    import os
    def log(event):
        with open(os.environ["VEL_LOG"], "a") as f:
            f.write(event + "\\n")
"""


@pytest.fixture
def events(tmp_path, monkeypatch, project):
    log = tmp_path / "events.log"
    monkeypatch.setenv("VEL_LOG", str(log))
    project.write({"vlog.py": LOG_MODULE})

    def read() -> list[str]:
        return log.read_text().split() if log.exists() else []

    return read


def test_conftest_levels_and_overrides(project):
    project.write({
        "conftest.py": """
            import velmora
            @velmora.fixture
            def level() -> str:
                return "root"
            @velmora.fixture
            def only_root() -> str:
                return "r"
        """,
        "sub/conftest.py": """
            import velmora
            @velmora.fixture
            def level(level) -> str:          # extends the outer definition
                return level + ">sub"
        """,
        "sub/test_inner.py": """
            import velmora
            def test_inner(level, only_root):
                assert level == "root>sub>mod", level
                assert only_root == "r"
            @velmora.fixture
            def level(level) -> str:
                return level + ">mod"
        """,
        "test_outer.py": """
            def test_outer(level):
                assert level == "root", level
        """,
        "other/test_other.py": """
            def test_cannot_see_sub(level):
                assert level == "root", level
        """,
    })
    assert project.run("sub/test_inner.py", "test_inner").status == "passed"
    assert project.run("test_outer.py", "test_outer").status == "passed"
    assert project.run("other/test_other.py", "test_cannot_see_sub").status == "passed"


def test_a_conftest_fixture_is_resolved_per_directory_whatever_ran_before(project):
    # No module defines `where`: tests of one directory share what they see, and a test of another
    # directory (deeper, a sibling, above) must not be served what the first one saw.
    project.write({
        "conftest.py": """
            import velmora
            @velmora.fixture
            def where() -> str:
                return "root"
        """,
        "sub/conftest.py": """
            import velmora
            @velmora.fixture
            def where(where) -> str:
                return where + ">sub"
        """,
        "sub/test_a.py": "def test_a(where):\n    assert where == 'root>sub', where\n",
        "sub/test_a2.py": "def test_a2(where):\n    assert where == 'root>sub', where\n",
        "test_b.py": "def test_b(where):\n    assert where == 'root', where\n",
        "sub/deeper/test_c.py": "def test_c(where):\n    assert where == 'root>sub', where\n",
        "subway/test_d.py": "def test_d(where):\n    assert where == 'root', where\n",
        "test_e.py": "def test_e(where):\n    assert where == 'root', where\n",
    })
    for path, test in [("sub/test_a.py", "test_a"), ("test_b.py", "test_b"), ("sub/deeper/test_c.py", "test_c"),
                       ("subway/test_d.py", "test_d"), ("sub/test_a2.py", "test_a2"), ("test_e.py", "test_e")]:
        result = project.run(path, test)
        assert result.status == "passed", (path, result.message)


def test_teardown_runs_last_first_even_when_the_test_fails(project, events):
    project.write({
        "conftest.py": """
            from vlog import log
            import velmora
            @velmora.fixture
            def outer():
                log("setup-outer")
                yield "o"
                log("teardown-outer")
            @velmora.fixture
            def inner(outer):
                log("setup-inner")
                yield "i"
                log("teardown-inner")
        """,
        "test_t.py": """
            from vlog import log
            def test_fails(inner):
                log("test")
                assert False, "boom"
        """,
    })
    result = project.run("test_t.py", "test_fails")
    assert result.status == "failed"
    assert events() == ["setup-outer", "setup-inner", "test", "teardown-inner", "teardown-outer"]


def test_shared_fixture_created_once_frozen_and_rebuilt_after_end_session(project, events):
    project.write({
        "conftest.py": """
            from vlog import log
            import velmora
            from models import Cfg
            @velmora.fixture(shared=True)
            def cfg() -> Cfg:
                log("setup-cfg")
                yield Cfg("ann", ["a"])
                log("teardown-cfg")
            @velmora.fixture(shared=True)
            def data() -> dict:
                return {"users": ["ann"], "meta": {"n": 1}}
        """,
        "models.py": """
            from dataclasses import dataclass, field
            @dataclass
            class Cfg:
                name: str
                tags: list = field(default_factory=list)
        """,
        "test_s.py": """
            import velmora
            from models import Cfg
            def test_reads(cfg, data):
                assert cfg == Cfg("ann", ["a"])
                assert isinstance(cfg, Cfg) and isinstance(data, dict)
                assert data == {"users": ["ann"], "meta": {"n": 1}}
            def test_set_attribute(cfg):
                cfg.name = "bob"
            def test_append_nested(data):
                data["users"].append("x")
            def test_set_nested_key(data):
                data["meta"]["n"] = 2
            def test_list_field(cfg):
                cfg.tags.append("b")
            def test_copy_is_mutable(data):
                import copy
                mine = copy.deepcopy(data)
                mine["users"].append("x")
                assert mine["users"] == ["ann", "x"]
        """,
    })
    results = project.run_all("test_s.py")
    assert results["test_reads"].status == "passed"
    assert results["test_copy_is_mutable"].status == "passed"
    for name in ("test_set_attribute", "test_append_nested", "test_set_nested_key", "test_list_field"):
        assert results[name].status == "failed", name
        assert "SharedFixtureMutationError" in results[name].message
    assert project.run("test_s.py", "test_reads").status == "passed"  # value unchanged
    assert events() == ["setup-cfg"]
    stats = project.session.get_cache_stats()
    assert (stats.total_misses, {e.name: e.misses for e in stats.breakdown}) == (2, {"cfg": 1, "data": 1})
    project.session.end_session()
    assert events() == ["setup-cfg", "teardown-cfg"]
    assert project.run("test_s.py", "test_reads").status == "passed"
    assert events() == ["setup-cfg", "teardown-cfg", "setup-cfg"]


def test_shared_fixture_of_a_test_module_ends_with_the_module(project, events):
    project.write({"test_m.py": """
        from vlog import log
        import velmora
        @velmora.fixture(shared=True)
        def conn():
            log("open")
            yield 1
            log("close")
        def test_a(conn): pass
        def test_b(conn): pass
    """})
    project.run_all("test_m.py")
    assert events() == ["open"]
    project.session.end_module(project.path("test_m.py"))
    assert events() == ["open", "close"]


def test_autouse_usefixtures_name_and_fixture_names_order(project, events):
    project.write({
        "conftest.py": """
            from vlog import log
            import velmora
            @velmora.fixture(autouse=True)
            def env() -> None:
                log("autouse")
            @velmora.fixture(name="answer")
            def _make_answer() -> int:
                return 42
            @velmora.fixture
            def side() -> None:
                log("side")
        """,
        "test_u.py": """
            import velmora
            from velmora import Fixture
            @velmora.mark.usefixtures("side")
            def test_x(answer: Fixture[int], tmp_dir, plain):
                assert answer == 42
            @velmora.fixture
            def plain() -> int:
                return 1
        """,
    })
    items, _ = project.collect("test_u.py")
    assert items[0].fixture_names == ["answer", "tmp_dir", "plain", "side", "env"]
    assert items[0].fixref_names == ["answer"]
    assert items[0].markers == ["usefixtures"]
    assert project.run("test_u.py", "test_x").status == "passed"
    assert events() == ["autouse", "side"]


def test_async_fixtures_and_tests_share_one_loop(project):
    project.write({
        "conftest.py": """
            import asyncio
            import velmora
            @velmora.fixture(shared=True)
            async def loop_id() -> int:
                return id(asyncio.get_running_loop())
            @velmora.fixture
            async def resource():
                await asyncio.sleep(0)
                yield "res"
                await asyncio.sleep(0)
        """,
        "test_async.py": """
            import asyncio
            async def test_a(loop_id, resource):
                assert resource == "res"
                assert id(asyncio.get_running_loop()) == loop_id
            async def test_b(loop_id):
                assert id(asyncio.get_running_loop()) == loop_id
            class TestC:
                async def test_method(self, resource):
                    await asyncio.sleep(0)
                    assert resource == "res"
        """,
    })
    items, _ = project.collect("test_async.py")
    assert [i.is_async for i in items] == [True, True, True]
    results = project.run_all("test_async.py")
    assert {k: r.status for k, r in results.items()} == {
        "test_a": "passed", "test_b": "passed", "TestC::test_method": "passed"}


@pytest.mark.parametrize("fixture_code, expected", [
    ("@velmora.fixture\ndef f() -> int:\n    raise ValueError('cannot connect')",
     "fixture 'f' failed during setup: ValueError: cannot connect"),
    ("@velmora.fixture\ndef f():\n    yield 1\n    yield 2",
     "fixture 'f' yielded more than once"),
    ("@velmora.fixture\ndef f():\n    if False:\n        yield 1",
     "fixture 'f' did not yield a value"),
    ("@velmora.fixture\ndef f(g) -> int:\n    return 1\n@velmora.fixture\ndef g(f) -> int:\n    return 2",
     "fixture cycle: f -> g -> f"),
    ("@velmora.fixture\ndef f(nosuch) -> int:\n    return 1",
     "fixture 'nosuch' not found (requested by fixture 'f')"),
    ("@velmora.fixture(shared=True)\ndef f(tmp_dir) -> int:\n    return 1",
     "shared fixture 'f' requests 'tmp_dir', which is not shared"),
], ids=["raises", "yields-twice", "never-yields", "cycle", "unknown", "shared-needs-function"])
def test_fixture_errors_are_error_results(project, fixture_code, expected):
    project.write({"test_e.py": "import velmora\n" + fixture_code + "\n"
                   "def test_one(f):\n    pass\n"
                   "def test_two(f):\n    pass\n"
                   "def test_free():\n    pass\n"})
    results = project.run_all("test_e.py")
    for name in ("test_one", "test_two"):
        assert results[name].status == "error", (name, results[name].message)
        assert expected in results[name].message
        assert "velmora/_bridge" not in results[name].message
    assert results["test_free"].status == "passed"


def test_fixture_setup_error_points_at_the_fixture(project):
    project.write({"test_e.py": """
        import velmora
        @velmora.fixture
        def db() -> int:
            raise ConnectionError("down")
        def test_x(db):
            pass
    """})
    result = project.run("test_e.py", "test_x")
    assert result.status == "error"
    assert (result.file, result.lineno, result.source_line) == (project.path("test_e.py"), 5,
                                                                  'raise ConnectionError("down")')
    assert [f.name for f in result.frames] == ["db"]


def test_unknown_fixture_suggests_the_closest_name(project):
    project.write({"test_e.py": """
        import velmora
        @velmora.fixture
        def database() -> int:
            return 1
        def test_x(databse):
            pass
    """})
    result = project.run("test_e.py", "test_x")
    assert result.status == "error"
    assert "fixture 'databse' not found; did you mean 'database'?" in result.message
    assert result.lineno == 6 and result.source_line == "def test_x(databse):"


def test_teardown_failure_of_a_passing_test_is_an_error_and_of_a_failing_one_is_appended(project):
    project.write({"test_td.py": """
        import velmora
        @velmora.fixture
        def res():
            yield 1
            raise OSError("disk gone")
        def test_passes(res):
            pass
        def test_fails(res):
            assert res == 2, "wrong"
    """})
    passing = project.run("test_td.py", "test_passes")
    assert passing.status == "error"
    assert passing.message == "fixture 'res' failed during teardown: OSError: disk gone"
    assert passing.lineno == 6
    failing = project.run("test_td.py", "test_fails")
    assert failing.status == "failed"
    assert failing.message.startswith("AssertionError: wrong\nthen, during teardown: fixture 'res' failed")


def test_shared_fixture_error_is_remembered_for_every_test(project, events):
    project.write({"test_s.py": """
        from vlog import log
        import velmora
        @velmora.fixture(shared=True)
        def broken() -> int:
            log("attempt")
            raise RuntimeError("no service")
        def test_a(broken): pass
        def test_b(broken): pass
    """})
    results = project.run_all("test_s.py")
    assert [r.status for r in results.values()] == ["error", "error"]
    assert events() == ["attempt"]


def test_shared_teardown_error_raises_from_end_session(project):
    project.write({"test_s.py": """
        import velmora
        @velmora.fixture(shared=True)
        def res():
            yield 1
            print("closing")
            raise OSError("close failed")
        def test_a(res): pass
    """})
    project.run_all("test_s.py")
    with pytest.raises(Exception) as info:  # a shared fixture of a test module ends with the module
        project.session.end_module(project.path("test_s.py"))
    assert str(info.value) == ("fixture 'res' failed during teardown: OSError: close failed\n"
                               "----- captured output -----\nclosing")
    project.write({"conftest.py": """
        import velmora
        @velmora.fixture(shared=True)
        def res2():
            yield 1
            raise OSError("close failed")
    """, "test_t.py": "def test_b(res2): pass\n"})
    project.open()
    assert project.run("test_t.py", "test_b").status == "passed"
    with pytest.raises(Exception, match="fixture 'res2' failed during teardown: OSError: close failed"):
        project.session.end_session()
    project.session.end_session()  # nothing left to tear down


def test_session_queries(project):
    project.write({
        "conftest.py": """
            import velmora
            @velmora.fixture(shared=True)
            def db() -> int:
                return 1
            @velmora.fixture
            def user(db) -> int:
                return db
            @velmora.fixture
            def admin(user) -> int:
                return user
            @velmora.fixture(shared=True)
            def cache() -> int:
                return 2
            @velmora.fixture
            def unused(cache) -> int:
                return 3
            @velmora.fixture
            def helper_only() -> int:
                return 4
            @velmora.fixture
            def needs_helper(helper_only) -> int:
                return 5
            @velmora.fixture(autouse=True)
            def auto() -> None:
                pass
        """,
        "test_q.py": """
            def test_a(admin): pass
            def test_b(needs_helper, missing): pass
        """,
    })
    session, _ = project.open()
    items, _ = project.collect("test_q.py")
    rows = [{"node_id": f"{project.path('test_q.py')}::{i.fn_name}", "fixture_names": i.fixture_names,
             "fixref_names": i.fixref_names} for i in items]
    assert session.validate_fixture_names(rows) == [(rows[1]["node_id"], "missing")]
    assert session.shared_fixture_names() == ["db", "cache"]
    assert session.shared_fixture_groups() == [["db", "user", "admin"], ["cache", "unused"]]
    conftest = project.path("conftest.py")
    assert session.find_unused_fixtures([{"fixture_names": r["fixture_names"]} for r in rows]) == [
        (f"{conftest}::cache", "cache"), (f"{conftest}::unused", "unused")]
    assert session.registered_fixture_names() == sorted(
        ["db", "user", "admin", "cache", "unused", "helper_only", "needs_helper", "auto", "tmp_dir", "tmp_path",
         "monkeypatch", "capsys", "capfd", "caplog", "recwarn", "request"])
    project.run("test_q.py", "test_a")
    timings = {t.name: (t.setup_count, t.teardown_count) for t in session.get_fixture_timings()}
    assert timings["db"] == (1, 0) and timings["admin"] == (1, 0) and timings["auto"] == (1, 0)


def test_conftest_that_raises_on_import_names_the_file(project):
    project.write({"conftest.py": "import velmora\nraise RuntimeError('bad config')\n"})
    with pytest.raises(ImportError) as info:
        project.open()
    text = str(info.value)
    assert text.startswith(f"error in conftest {project.path('conftest.py')}:\nRuntimeError: bad config")
    assert "velmora/_bridge" not in text and "importlib" not in text


def test_conftest_without_return_annotation_is_a_strict_finding(project):
    project.write({"conftest.py": """
        import velmora
        @velmora.fixture
        def bare():
            return 1
        @velmora.fixture
        def typed() -> int:
            return 1
    """})
    _, violations = project.open()
    assert [(v.node_id, v.kind, v.detail) for v in violations] == [
        (f"{project.path('conftest.py')}::bare", "missing_return_annotation", "bare")]


def test_fixture_methods_of_a_test_class(project):
    project.write({"test_cls.py": """
        import velmora

        @velmora.fixture
        def level() -> str:
            return "module"

        class TestBase:
            @velmora.fixture
            def level(self, level) -> str:
                return level + ">base"

            @velmora.fixture(autouse=True)
            def prepare(self) -> None:
                self.prepared = True

            def test_base(self, level):
                assert level.startswith("module>base"), level  # a subclass may extend it
                assert self.prepared

        class TestChild(TestBase):
            @velmora.fixture
            def level(self, level) -> str:
                return level + ">child"

            def test_child(self, level):
                assert level == "module>base>child", level

        def test_outside(level):
            assert level == "module"
    """})
    items, _ = project.collect("test_cls.py")
    fixture_names = {i.fn_name: i.fixture_names for i in items}
    assert fixture_names["TestBase::test_base"] == ["level", "prepare"]
    assert fixture_names["test_outside"] == ["level"]
    results = project.run_all("test_cls.py")
    assert {k: r.status for k, r in results.items()} == {
        "TestBase::test_base": "passed", "TestChild::test_child": "passed", "TestChild::test_base": "passed",
        "test_outside": "passed"}, {k: r.message for k, r in results.items()}
    p = project.path("test_cls.py")
    rows = [{"node_id": f"{p}::TestChild::test_child", "fixture_names": ["level", "prepare"]},
            {"node_id": f"{p}::test_outside", "fixture_names": ["prepare"]}]
    assert project.session.validate_fixture_names(rows) == [(f"{p}::test_outside", "prepare")]


def test_suggestions_follow_the_rule_shared_with_the_native_side():
    """The same table the native closest_match is checked against."""
    import json

    from velmora._bridge import _suggest

    table = json.loads((Path(__file__).parents[1] / "cases" / "closest_match.json").read_text(encoding="utf-8"))
    assert table["max_distance"] == _suggest.MAX_DISTANCE
    for case in table["cases"]:
        assert _suggest.closest(case["target"], case["candidates"]) == case["expected"], case


def _signature_cases():
    """Functions of every shape a fixture or a test takes, with a code object read directly."""
    import functools
    import inspect

    def plain(a, b): ...
    def with_defaults(a, b=1, *, c, d=2): ...
    def positional_only(a, b=1, /, c=2, *args, d, **kwargs): ...
    def posonly_all_defaulted(a=1, /, b=2): ...
    def gen(a):
        yield a
    async def coro(a, *, b): ...
    async def agen(a):
        yield a
    def marked(a): ...
    inspect.markcoroutinefunction(marked)

    @functools.wraps(plain)
    def wrapper(*args, **kwargs): ...

    def resigned(x): ...
    resigned.__signature__ = inspect.Signature([inspect.Parameter("y", inspect.Parameter.KEYWORD_ONLY)])

    class Callable_:
        def __call__(self, q, r=1): ...

    return [plain, with_defaults, positional_only, posonly_all_defaulted, gen, coro, agen, marked, wrapper,
            resigned, functools.partial(with_defaults, 1), Callable_(), Callable_.__call__]


@pytest.mark.parametrize("func", _signature_cases(), ids=lambda f: getattr(f, "__name__", type(f).__name__))
def test_fixture_signatures_read_from_code_agree_with_inspect(func):
    import inspect

    from velmora.fixtures import _argnames, _kind_of

    params = inspect.signature(func).parameters.values()
    expected = tuple(p.name for p in params if p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)
                     and p.default is p.empty)
    kind = ("async_generator" if inspect.isasyncgenfunction(func) else "async" if inspect.iscoroutinefunction(func)
            else "generator" if inspect.isgeneratorfunction(func) else "value")
    assert (_argnames(func), _kind_of(func)) == (expected, kind)


def test_a_fixture_definition_copies_with_changes_and_refuses_unknown_fields():
    from velmora.fixtures import FixtureDef

    def make() -> int:
        return 1

    original = FixtureDef("make", make, params=[1, 2], extra={"k": 1})
    copy = original.replace(origin="conftest", name="other")
    assert (copy.name, copy.func, copy.origin, copy.params, copy.scope) == ("other", make, "conftest", [1, 2], "function")
    assert (original.name, original.origin) == ("make", "")
    assert copy.extra is original.extra and copy != original
    with pytest.raises(TypeError, match="no field nope"):
        original.replace(nope=1)
    assert FixtureDef("a", make).extra == {} and FixtureDef("a", make).extra is not FixtureDef("b", make).extra
