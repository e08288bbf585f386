"""Strict mode's two modes see the same findings: whatever `--strict` (abort) lists stops the run,
and `--strict=enforce` either holds the test back as an error or, for a finding that names no test
(a fixture's, a marker's), lists it before the summary and fails the run."""

from __future__ import annotations

import re

import pytest
from e2e_support import write_project


@pytest.fixture
def project(tmp_path):
    return write_project(tmp_path, {
        "pyproject.toml": """
            [tool.velmora]
            markers = ["slow"]
        """,
        "conftest.py": """
            import velmora

            @velmora.fixture
            def unannotated():
                return 1

            @velmora.fixture
            def never_used() -> int:
                return 2
        """,
        "tests/test_findings.py": """
            import velmora

            @velmora.fixture
            def local_unannotated():
                return 3

            def test_clean(unannotated, local_unannotated):
                assert unannotated + local_unannotated == 4, "sum"

            def test_bare_assert():
                assert 1 + 1 == 2
        """,
    })


def abort_listing(stdout: str) -> list[str]:
    lines = stdout.splitlines()
    start = lines.index("STRICT VIOLATIONS") + 2
    end = next(i for i, line in enumerate(lines) if line.startswith("strict violations found"))
    return [line.strip() for line in lines[start:end]]


def suite_section(stdout: str) -> list[str]:
    lines = stdout.splitlines()
    start = next(i for i, line in enumerate(lines) if re.fullmatch(r"STRICT ═+", line)) + 1
    section = []
    for line in lines[start:]:
        if not line.startswith("  "):
            break
        section.append(line.strip())
    return section


def test_enforce_reports_every_finding_abort_lists(velmora, project):
    aborted = velmora("--strict", cwd=project)
    assert aborted.returncode == 3, aborted.stdout
    findings = abort_listing(aborted.stdout)
    labels = sorted(f.split()[1] if "::" in f else f for f in findings)
    assert labels == ["bare-assert", 'markers["slow"]   no description', "missing-return-annotation",
                      "missing-return-annotation", "unused-fixture"], findings

    enforced = velmora("--strict=enforce", cwd=project)
    assert enforced.returncode == 1, enforced.stdout
    suite = suite_section(enforced.stdout)
    held_back = [f for f in findings if "::test_" in f.split()[0]]
    assert [f.split()[0].rsplit("::", 1)[1] for f in held_back] == ["test_bare_assert"]
    assert "strict: bare assert on line 12" in enforced.stdout
    assert sorted(suite) == sorted(f for f in findings if f not in held_back), enforced.stdout
    assert any("conftest.py::unannotated" in line and "missing-return-annotation" in line for line in suite)
    assert any("test_findings.py::local_unannotated" in line for line in suite)
    assert any("conftest.py::never_used" in line and "unused-fixture" in line for line in suite)
    assert 'markers["slow"]   no description' in suite
    assert "1 error · 1 passed" in enforced.stdout


def test_enforce_with_only_fixture_findings_still_fails(velmora, project):
    (project / "tests" / "test_findings.py").write_text(
        "def test_clean(unannotated):\n    assert unannotated == 1, 'one'\n")
    (project / "pyproject.toml").write_text("[tool.velmora]\n")
    enforced = velmora("--strict=enforce", cwd=project)
    assert enforced.returncode == 1, enforced.stdout
    assert "1 passed" in enforced.stdout
    assert len(suite_section(enforced.stdout)) == 2  # unannotated, never_used
