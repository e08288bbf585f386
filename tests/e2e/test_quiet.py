"""Quiet output (-q, -qq) of real runs: failures and the summary only, shorter still at -qq."""

from __future__ import annotations

import re

import pytest
from e2e_support import write_project

# verbosity = "full" in the table: -q must win over it.
PROJECT = {
    "pyproject.toml": '[tool.velmora]\nverbosity = "full"\n',
    "tests/conftest.py": """
        import velmora

        @velmora.fixture(shared=True)
        def base() -> int:
            return 10
    """,
    "tests/test_q.py": """
        import velmora

        def test_ok(base):
            assert base == 10

        def test_bad(base):
            value = 1
            assert value == 2, "value is wrong\\nsecond line"

        @velmora.parametrize("n", [1, 2])
        def test_param(n, base):
            assert n == 1, "only one"

        def test_error():
            raise RuntimeError("boom")
    """,
}

SUMMARY = "  3 failed · 2 passed"
FAILURE_LINE = re.compile(r"^ (FAIL |ERROR)  \S+::test_\w+(\[\d\])?:\d+  \S.*$")


@pytest.mark.parametrize("args, shows", [
    # (arguments, what the report shows: progress, blocks or lines, extras such as the fixture cache line)
    ([], {"progress", "blocks", "extras"}),
    (["-q"], {"blocks"}),
    (["--quiet", "-n", "2"], {"blocks"}),
    (["-qq"], {"lines"}),
    (["-q", "--quiet", "--tb=line"], {"lines"}),
    (["debug", "-q", "tests/test_q.py::test_ok"], {"debug"}),
], ids=["normal", "q", "q-parallel", "qq", "qq-long-form", "debug"])
def test_quiet_reports_failures_and_summary_only(velmora, tmp_path, args, shows):
    root = write_project(tmp_path, PROJECT)
    result = velmora(*args, cwd=root)
    out = result.stdout
    if "debug" in shows:
        assert result.returncode == 0, out + result.stderr
        assert "collected" not in out and "1 passed" in out
        assert "scheduling:" not in result.stderr
        return
    assert result.returncode == 1, out + result.stderr
    assert SUMMARY in out
    assert ("collected 5 items" in out) == ("progress" in shows)
    assert bool(re.search(r"^[.·FE]{5}$", out, re.M)) == ("progress" in shows)
    assert ("shared fixture cache" in out) == ("extras" in shows)
    assert ("assertions without messages" in out) == ("extras" in shows)
    assert ("scheduling:" in result.stderr) == ("extras" in shows)
    blocks = "blocks" in shows
    assert ("┌" in out) == blocks
    assert ("AssertionError: value is wrong" in out) == (blocks or "lines" in shows)
    assert ("second line" in out) == blocks
    failures = out[out.index("FAILURES"):out.index(SUMMARY)].splitlines()[1:]
    one_liners = [line for line in failures if FAILURE_LINE.match(line)]
    if "lines" in shows:
        assert len(one_liners) == 3 and [line for line in failures if line.strip() and line not in one_liners] == [
            "═" * 80], failures
        assert sorted(line.split()[1].rsplit("::", 1)[1] for line in one_liners) == [
            "test_bad:9", "test_error:16", "test_param[2]:13"]
    else:
        assert one_liners == []


@pytest.mark.parametrize("args", [["-q", "-v"], ["-qq", "--verbose=full"], ["debug", "--quiet", "-vv"]])
def test_quiet_and_verbose_together_are_a_usage_error(velmora, tmp_path, args):
    root = write_project(tmp_path, PROJECT)
    result = velmora(*args, cwd=root)
    assert result.returncode == 4
    assert "use -q/-qq or -v/--verbose, not both." in result.stderr
