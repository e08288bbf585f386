"""Plugins, async backends, query entries, the fixture tree and coverage."""

from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest
from velmora._bridge import _async_backend, fixture_lister, plugin_loader, query_bridge

PLUGIN = """
    import velmora

    class Recorder:
        def __init__(self):
            self.calls = []
        def test_started(self, node_id):
            self.calls.append(("started", node_id))
        def test_completed(self, node_id, outcome, duration_ms):
            self.calls.append(("completed", node_id, outcome))
        def finish(self, error_count, stopped_early):
            self.calls.append(("finish", error_count, stopped_early))

    class Runner:
        def __init__(self):
            self.ran = 0
        def run(self, coro):
            import asyncio
            self.ran += 1
            return asyncio.run(coro)

    RUNNER = Runner()

    @velmora.fixture(shared=True)
    def plugin_value() -> str:
        '''A value from the plugin.'''
        return "from-plugin"

    def velmora_plugin(registry, settings):
        registry.add_reporter(Recorder())
        registry.add_fixture(plugin_value)
        registry.add_async_backend("counting", RUNNER)
        registry.settings_seen = settings
"""


@pytest.fixture
def plugin_project(project, monkeypatch):
    project.write({"sample_plugin.py": PLUGIN, "other_plugin.py": "def velmora_plugin(r, s):\n    pass\n"})
    monkeypatch.syspath_prepend(str(project.root))
    return project


def test_plugin_adds_reporter_fixture_and_backend(plugin_project):
    project = plugin_project
    project.write({"test_p.py": """
        async def test_uses_plugin(plugin_value):
            assert plugin_value == "from-plugin"
    """})
    session, _ = project.open([])
    registry = plugin_loader.load_plugins(["sample_plugin", "other_plugin"], {"level": 3})
    session._plugin_registry = registry
    session._async_backend = _async_backend.resolve_backend("counting", session._plugin_registry)
    assert registry.settings_seen == {"level": 3}
    assert [type(r).__name__ for r in session._plugin_registry.reporters] == ["Recorder"]
    assert project.run("test_p.py", "test_uses_plugin").status == "passed"
    assert sys.modules["sample_plugin"].RUNNER.ran == 1
    assert query_bridge.plugin_entries(registry) == [
        {"name": "sample_plugin", "protocol": "reporter,fixtures,async_backend"},
        {"name": "other_plugin", "protocol": ""},
    ]
    entry = next(e for e in query_bridge.fixture_entries(session._registry) if e["name"] == "plugin_value")
    assert {k: entry[k] for k in ("description", "shared", "autouse", "async")} == {
        "description": "A value from the plugin.", "shared": "true", "autouse": "false", "async": "false"}
    assert all(isinstance(v, str) for e in query_bridge.fixture_entries(session._registry) for v in e.values())


@pytest.mark.parametrize("source, message", [
    (None, "cannot import plugin 'no_such_plugin': ModuleNotFoundError: No module named 'no_such_plugin'"),
    ("x = 1\n", "has no velmora_plugin(registry, settings) function"),
    ("def velmora_plugin(r, s):\n    raise ValueError('bad setting')\n",
     "plugin 'no_such_plugin' failed in velmora_plugin: ValueError: bad setting"),
    ("raise RuntimeError('broken at import')\n",
     "cannot import plugin 'no_such_plugin': RuntimeError: broken at import"),
], ids=["missing", "no-hook", "hook-raises", "import-raises"])
def test_plugin_that_cannot_load(project, monkeypatch, source, message):
    if source is not None:
        project.write({"no_such_plugin.py": source})
    monkeypatch.syspath_prepend(str(project.root))
    with pytest.raises(plugin_loader.PluginLoadError) as info:
        plugin_loader.load_plugins(["no_such_plugin"], {})
    assert message in str(info.value)


def test_session_has_a_plugin_registry_without_plugins(project):
    session, _ = project.open([])
    assert session._plugin_registry.reporters == []
    backend = _async_backend.resolve_backend("asyncio", session._plugin_registry)
    assert backend.run(_answer()) == 42
    backend.close()
    with pytest.raises(ValueError, match="unknown async backend 'trio' \\(available: asyncio\\)"):
        _async_backend.resolve_backend("trio", session._plugin_registry)


async def _answer() -> int:
    return 42


def test_fixture_tree(project):
    project.write({"conftest.py": """
        import velmora
        @velmora.fixture(shared=True)
        def db() -> int:
            '''The database.'''
            return 1
        @velmora.fixture
        def user(db, missing) -> int:
            return db
        @velmora.fixture(autouse=True)
        async def clock() -> int:
            return 0
    """})
    session, _ = project.open()
    tree = fixture_lister.tree_fixtures_from_registry(session._registry, 1, None, False)
    conftest = project.path("conftest.py")
    lines = tree.splitlines()
    assert lines[0] == "built-in"
    assert lines[1].startswith("  tmp_dir  ") and "A fresh empty directory" in lines[1]
    start = lines.index(conftest)
    assert lines[start + 1].startswith("  db [shared]  ") and lines[start + 1].endswith("conftest.py:4  — The database.")
    assert lines[start + 2].startswith("  user  ")
    assert lines[start + 3].startswith("    ├── db [shared]  ")
    assert lines[start + 4] == "    └── missing (not found)"
    assert lines[start + 5].startswith("  clock [autouse, async]  ")
    filtered = fixture_lister.tree_fixtures_from_registry(session._registry, 0, "use", False)
    assert [line for line in filtered.splitlines() if line.startswith("  ")][0].startswith("  user")
    assert fixture_lister.tree_fixtures_from_registry(session._registry, 0, "zzz", False).startswith("error:")
    colored = fixture_lister.tree_fixtures_from_registry(session._registry, 0, None, True)
    assert "\033[" in colored


def test_coverage_measures_a_sample_run(project, tmp_path, monkeypatch):
    pytest.importorskip("coverage")
    project.write({"lib.py": "def f(x):\n    if x:\n        return 1\n    return 2\n",
                   "test_cov.py": "from lib import f\ndef test_f():\n    assert f(True) == 1\n"})
    monkeypatch.chdir(project.root)
    from velmora._bridge import _coverage

    provider = _coverage.resolve_provider_standalone()
    provider.start(None)
    assert project.run("test_cov.py", "test_f").status == "passed"
    provider.stop()
    provider.report(_coverage.CovReportFormat("json"))
    import json

    report = json.loads((project.root / "coverage.json").read_text())
    lib = next(v for k, v in report["files"].items() if k.endswith("lib.py"))
    assert lib["missing_lines"] == [4]
    assert not any("velmora" in k for k in report["files"])


def test_coverage_missing_names_the_package(tmp_path):
    # A Python that cannot import coverage: the error names the package to install.
    code = textwrap.dedent("""
        import sys
        sys.modules["coverage"] = None
        from velmora._bridge import _coverage
        try:
            _coverage.resolve_provider_standalone()
        except ImportError as exc:
            print(type(exc).__name__, exc)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60).stdout
    assert "'coverage' package is not installed" in out and "pip install coverage" in out


def test_coverage_includes_what_worker_processes_ran(project, monkeypatch):
    pytest.importorskip("coverage")
    import json
    import os

    project.write({"lib.py": "def f(x):\n    if x:\n        return 1\n    return 2\n",
                   "test_cov.py": "from lib import f\ndef test_f():\n    assert f(False) == 2\n"})
    monkeypatch.chdir(project.root)
    from velmora._bridge import _coverage

    provider = _coverage.resolve_provider_standalone()
    provider.start(None)
    try:
        task = {"module_path": project.path("test_cov.py"), "conftest_paths": [], "timeout_secs": None,
                "items": [{"fn_name": "test_f", "param_id": None, "node_id": "n", "markers": []}]}
        worker = subprocess.run([sys.executable, "-m", "velmora._bridge.worker"], input=json.dumps(task) + "\n",
                                capture_output=True, text=True, timeout=60, env=dict(os.environ))
    finally:
        provider.stop()
    result, done = worker.stdout.splitlines()
    assert json.loads(result)["outcome"] == "passed", worker.stderr
    assert json.loads(done) == {"task_done": project.path("test_cov.py")}
    assert _coverage.WORKER_ENV not in os.environ
    provider.report(_coverage.CovReportFormat("json"))
    report = json.loads((project.root / "coverage.json").read_text())
    lib = next(v for k, v in report["files"].items() if k.endswith("lib.py"))
    assert lib["missing_lines"] == [3]  # measured in the worker: the False branch ran there
    assert not [p for p in os.listdir(project.root) if p.startswith(".coverage.velmora-")]
