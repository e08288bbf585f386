"""Helpers for driving the companion package on small sample projects written to tmp_path."""

from __future__ import annotations

import contextlib
import sys
import textwrap
from pathlib import Path
from typing import Any

import pytest


class Project:
    """A sample project: write files, open a fixture session, collect modules, run tests."""

    def __init__(self, root: Path):
        self.root = root
        self.session: Any = None

    def write(self, files: dict[str, str]) -> "Project":
        for rel, text in files.items():
            path = self.root / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(textwrap.dedent(text))
        return self

    def path(self, rel: str) -> str:
        return str(self.root / rel)

    def conftests(self) -> list[str]:
        return sorted(str(p) for p in self.root.rglob("conftest.py"))

    def open(self, conftests: list[str] | None = None) -> tuple[Any, list]:
        from velmora._bridge import conftest_loader

        self.session, violations = conftest_loader.create_session(
            self.conftests() if conftests is None else conftests)
        return self.session, violations

    def collect(self, rel: str, strict: bool = False) -> tuple[list, list]:
        from velmora._bridge import importer

        if self.session is None:
            self.open()
        items, violations, _fixtures = importer.collect_module(self.path(rel), self.session, strict)
        return items, violations

    def run(self, rel: str, fn_name: str, param_id: str | None = None, *, timeout: int | None = None,
            debugger: str | None = None, keep_tmp: str | None = None, show_locals: bool = False,
            show_internals: bool = False) -> Any:
        from velmora._bridge import executor
        from velmora._bridge._test_meta import TestMeta

        if self.session is None:
            self.open()
        path = self.path(rel)
        node = f"{path}::{fn_name}" + (f"[{param_id}]" if param_id is not None else "")
        meta = TestMeta(path, fn_name, node, param_id, frozenset())
        return executor.run_test(meta, self.session, timeout, debugger, keep_tmp, show_locals, show_internals)

    def run_all(self, rel: str, **options: Any) -> dict[str, Any]:
        items, _ = self.collect(rel)
        results = {}
        for item in items:
            key = item.fn_name + (f"[{item.param_id}]" if item.param_id is not None else "")
            results[key] = self.run(rel, item.fn_name, item.param_id, **options)
        return results


@contextlib.contextmanager
def isolated_project(root: Path):
    # Sample projects reuse module names (conftest, test_a): keep each project's imports to itself.
    saved_modules = set(sys.modules)
    saved_path = list(sys.path)
    saved_meta = list(sys.meta_path)
    proj = Project(root)
    try:
        yield proj
    finally:
        if proj.session is not None:
            try:
                proj.session.end_session()
            except Exception:
                pass
        root_text = str(root)
        for name in set(sys.modules) - saved_modules:
            file = getattr(sys.modules[name], "__file__", None) or ""
            if file.startswith(root_text) or name.startswith(("conftest", "test_")):
                del sys.modules[name]
        sys.path[:] = saved_path
        sys.meta_path[:] = saved_meta


@pytest.fixture
def project(tmp_path: Path):
    with isolated_project(tmp_path) as proj:
        yield proj


@pytest.fixture(scope="module")
def module_project(tmp_path_factory):
    """One sample project shared by the tests of a module (for slow-to-run samples)."""
    with isolated_project(tmp_path_factory.mktemp("project")) as proj:
        yield proj



# Lines a test wants shown in the terminal summary (counts worth reading after a run).
SUMMARY_KEY = pytest.StashKey[list[str]]()


@pytest.fixture
def report_summary(request) -> callable:
    """Adds a line to the summary printed at the end of the test run."""
    lines = request.config.stash.setdefault(SUMMARY_KEY, [])
    return lines.append


def pytest_terminal_summary(terminalreporter, exitstatus, config) -> None:
    for line in config.stash.get(SUMMARY_KEY, []):
        terminalreporter.write_line(line)
