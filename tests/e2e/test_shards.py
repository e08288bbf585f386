"""Sharding, merging shard reports, and report files as CI systems read them.

The CTRF files are validated against the CTRF schema (schemas/ctrf.schema.json, with the
`jsonschema` package) and the JUnit files against the JUnit structure CI servers read
(schemas/junit.xsd, with `xmlschema`)."""

from __future__ import annotations

import json
import subprocess
import xml.etree.ElementTree as ET
from pathlib import Path

import jsonschema
import pytest
import xmlschema
from e2e_support import VELMORA, write_project

SCHEMAS = Path(__file__).parent / "schemas"
CTRF_SCHEMA = json.loads((SCHEMAS / "ctrf.schema.json").read_text())
JUNIT_SCHEMA = xmlschema.XMLSchema(str(SCHEMAS / "junit.xsd"))


def valid_ctrf(path: Path) -> dict:
    document = json.loads(path.read_text())
    jsonschema.validate(document, CTRF_SCHEMA)
    return document


def valid_junit(path: Path) -> ET.Element:
    JUNIT_SCHEMA.validate(str(path))
    root = ET.parse(path).getroot()
    # What the schema cannot say: the counts are those of the testcases.
    for suite in root.iter("testsuite"):
        cases = suite.findall("testcase")
        assert int(suite.get("tests")) == len(cases)
        assert int(suite.get("failures")) == sum(c.find("failure") is not None for c in cases)
        assert int(suite.get("errors")) == sum(c.find("error") is not None for c in cases)
        assert int(suite.get("skipped")) == sum(c.find("skipped") is not None for c in cases)
    return root


def module(index: int, failing: bool = False) -> str:
    body = [f"import velmora\n\n\nclass TestGroup{index}:\n"]
    body += [f"    def test_m{i}(self):\n        assert {i} >= 0, 'ok'\n\n" for i in range(3)]
    body.append("\n@velmora.parametrize('n', [1, 2, 3])\ndef test_p(n):\n    assert n, 'n'\n\n\n")
    for i in range(index % 4 + 1):
        body.append(f"def test_plain_{i}():\n    assert True, 'plain'\n\n\n")
    if failing:
        body.append("def test_fails():\n    print('some output')\n    assert 1 == 2, 'numbers differ'\n\n\n")
        body.append("def test_errors():\n    raise KeyError('missing')\n\n\n")
        body.append("def test_skipped():\n    velmora.skip('not here')\n")
    return "".join(body)


@pytest.fixture
def suite(tmp_path: Path) -> Path:
    files = {"pyproject.toml": '[tool.velmora]\ntestpaths = ["tests"]\n'}
    for i in range(12):
        files[f"tests/test_mod{i:02d}.py"] = module(i, failing=i == 5)
    return write_project(tmp_path / "suite", files)


def listed(velmora, root: Path, *args: str) -> list[str]:
    result = velmora("query", "tests", "--format", "jsonl", *args, cwd=root)
    assert result.returncode == 0, result.stderr
    return [json.loads(line)["name"] for line in result.stdout.splitlines()]


# --- the partition -----------------------------------------------------------------------------


@pytest.mark.parametrize("warm", [False, True], ids=["counts", "durations"])
@pytest.mark.parametrize("shards", [1, 2, 3, 4, 8, 200])
def test_every_test_is_in_exactly_one_shard_and_the_partition_is_stable(velmora, suite, shards, warm):
    if warm:
        assert velmora("-q", cwd=suite).returncode == 1  # records the durations
    everything = listed(velmora, suite)
    parts = [listed(velmora, suite, "--shard", f"{k}/{shards}") for k in range(1, shards + 1)]
    flat = [name for part in parts for name in part]
    assert sorted(flat) == sorted(everything)
    assert len(flat) == len(set(flat))
    assert parts == [listed(velmora, suite, "--shard", f"{k}/{shards}") for k in range(1, shards + 1)]
    if shards > len(everything):
        assert any(not part for part in parts)


def test_the_balance_line_and_the_run_agree_with_the_query(velmora, suite):
    assert velmora("-q", cwd=suite).returncode == 1
    count = velmora("query", "tests", "--shard", "2/4", "--count", cwd=suite)
    assert count.returncode == 0
    lines = count.stdout.splitlines()
    assert lines[1].startswith("shard 2/4: est. ") and "(by recorded durations)" in lines[1], count.stdout
    assert float(lines[1].split(" = ")[1].split("x")[0]) >= 1.0
    report = suite / "shard2.json"
    velmora("--shard", "2/4", "--json", str(report), cwd=suite)
    ran = sorted(t["name"] for t in valid_ctrf(report)["results"]["tests"])
    assert ran == sorted(name.removeprefix(f"{suite}/") for name in listed(velmora, suite, "--shard", "2/4"))
    assert int(lines[0].split()[0]) == len(ran)


def test_shards_of_the_generated_suite_are_within_a_tenth_of_the_ideal(velmora, tmp_path):
    import sys

    sys.path.insert(0, str(Path(__file__).parents[2] / "bench"))
    import gen_suite

    # Each test takes a millisecond at least: the balance is read from one run's durations, and a
    # pause of a few milliseconds in one test (a busy machine, a garbage collection) must not
    # weigh against shards of a few tens of milliseconds.
    root = gen_suite.generate(tmp_path / "generated", files=60, sleep_ms=1)
    assert velmora("--serial", "-q", cwd=root).returncode == 0
    for shards in (2, 4, 8):
        line = velmora("query", "tests", "--shard", f"1/{shards}", "--count", cwd=root).stdout.splitlines()[1]
        assert "(by recorded durations)" in line
        assert float(line.split(" = ")[1].split("x")[0]) <= 1.1, line


def test_an_empty_shard_succeeds_and_says_so(velmora, tmp_path):
    root = write_project(tmp_path, {"pyproject.toml": "", "test_a.py": "def test_a():\n    assert True, 'a'\n"})
    result = velmora("--shard", "3/4", "--json", "r.json", cwd=root)
    assert result.returncode == 0
    assert "shard 3/4: no tests in this shard (1 selected over 4 shards)" in result.stdout
    assert valid_ctrf(root / "r.json")["results"]["summary"]["tests"] == 0


@pytest.mark.parametrize("value", ["0/4", "5/4", "a/b", "1/0", "2", "-1/4", "1/4/2"])
@pytest.mark.parametrize("command", [["run"], ["debug"], ["query", "tests"]])
def test_a_shard_that_cannot_exist_is_a_usage_error(velmora, suite, command, value):
    result = velmora(*command, "--shard", value, cwd=suite)
    assert result.returncode == 4
    assert "--shard" in result.stderr


def test_durations_from_needs_a_shard_and_other_resources_take_none(velmora, suite):
    alone = velmora("query", "tests", "--durations-from", "x.json", cwd=suite)
    assert (alone.returncode, alone.stderr) == (4, "error: --durations-from requires --shard.\n")
    marks = velmora("query", "marks", "--shard", "1/2", cwd=suite)
    assert marks.returncode == 4


@pytest.mark.parametrize("content, reason", [
    (None, "cannot be read"),
    ('{"results": {"tests": [', "is not valid JSON (truncated?)"),
    ('{"some": "other format"}', "is not a CTRF report"),
])
def test_unusable_durations_from_warns_and_balances_by_counts(velmora, suite, content, reason):
    path = suite / "durations.json"
    if content is not None:
        path.write_text(content)
    result = velmora("query", "tests", "--shard", "1/2", "--count", "--durations-from", "durations.json", cwd=suite)
    assert result.returncode == 0
    assert f"warning: --durations-from durations.json {reason}" in result.stderr
    assert "by test counts" in result.stdout


def test_durations_from_a_report_balance_like_the_cache(velmora, suite):
    """CI passes one run's report to the next: the shards plan from it with no cache at all."""
    assert velmora("-q", "--json", "all.json", cwd=suite).returncode == 1
    everything = sorted(listed(velmora, suite))
    (suite / ".velmora_cache" / "timings.json").unlink()
    from_report = velmora("query", "tests", "--shard", "1/3", "--count", "--durations-from", "all.json", cwd=suite)
    assert "(by recorded durations)" in from_report.stdout
    # The report's durations are whole milliseconds, the cache's are not, so the cuts may fall
    # elsewhere; but every test is in exactly one shard, and every shard has tests.
    parts = [listed(velmora, suite, "--shard", f"{k}/3", "--durations-from", "all.json") for k in (1, 2, 3)]
    assert all(parts)
    assert sorted(name for part in parts for name in part) == everything


# --- four shards merged against one run ---------------------------------------------------------


def run_shards(velmora, root: Path, count: int, *extra: str) -> None:
    """The shards run at the same time, as separate processes, as CI machines would. A shard fails
    exactly when it holds one of the suite's failing tests."""
    failing = ("::test_fails", "::test_errors")
    expected = [int(any(name.endswith(failing) for name in listed(velmora, root, "--shard", f"{k}/{count}", *extra)))
                for k in range(1, count + 1)]
    processes = [subprocess.Popen([VELMORA, "--shard", f"{k}/{count}", "-q", "--json", f"shard{k}.json",
                                   "--junit-xml", f"shard{k}.xml", *extra], cwd=root, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, text=True)
                 for k in range(1, count + 1)]
    for process, code in zip(processes, expected):
        _, err = process.communicate(timeout=120)
        assert process.returncode == code, err


def ctrf_view(document: dict) -> list[tuple]:
    return sorted((t["name"], t["status"], t["rawStatus"], t.get("message"), t.get("filePath"), t.get("line"))
                  for t in document["results"]["tests"])


def junit_view(root: ET.Element) -> list[tuple]:
    cases = []
    for case in root.iter("testcase"):
        problem = next((c for c in case if c.tag in ("failure", "error", "skipped")), None)
        cases.append((case.get("classname"), case.get("name"), case.get("file"), case.get("line"),
                      problem.tag if problem is not None else "passed",
                      problem.get("message") if problem is not None else None,
                      problem.text if problem is not None else None))
    return sorted(cases)


def test_four_shard_processes_merged_equal_one_run(velmora, suite):
    assert velmora("-q", cwd=suite).returncode == 1  # a warm cache: balance by durations
    assert velmora("-q", "--json", "one.json", "--junit-xml", "one.xml", cwd=suite).returncode == 1
    run_shards(velmora, suite, 4)
    for k in range(1, 5):
        valid_ctrf(suite / f"shard{k}.json")
        valid_junit(suite / f"shard{k}.xml")

    inputs = [f"shard{k}.json" for k in range(1, 5)]
    merged = velmora("merge", "merged.json", *inputs, cwd=suite)
    assert merged.returncode == 0, merged.stderr
    assert merged.stdout == "merged 105 tests from 4 reports into merged.json\n"
    one, all_shards = valid_ctrf(suite / "one.json"), valid_ctrf(suite / "merged.json")
    assert ctrf_view(all_shards) == ctrf_view(one)
    counts = {k: v for k, v in all_shards["results"]["summary"].items() if k not in ("start", "stop")}
    assert counts == {k: v for k, v in one["results"]["summary"].items() if k not in ("start", "stop")}
    starts = [valid_ctrf(suite / name)["results"]["summary"] for name in inputs]
    assert all_shards["results"]["summary"]["start"] == min(s["start"] for s in starts)
    assert all_shards["results"]["summary"]["stop"] == max(s["stop"] for s in starts)
    assert "extra" not in all_shards["results"]

    merged_xml = velmora("merge", "merged.xml", *[f"shard{k}.xml" for k in range(1, 5)], cwd=suite)
    assert merged_xml.returncode == 0, merged_xml.stderr
    assert junit_view(valid_junit(suite / "merged.xml")) == junit_view(valid_junit(suite / "one.xml"))

    # The cache learns every shard's timings: the next plan is by durations for every test.
    (suite / ".velmora_cache" / "timings.json").unlink()
    folded = velmora("merge", "--cache", *inputs, cwd=suite)
    assert folded.returncode == 0, folded.stderr
    cache = json.loads((suite / ".velmora_cache" / "timings.json").read_text())["timings"]
    assert len(cache) == 105
    assert cache[f"{suite}/tests/test_mod05.py::test_fails"]["last_outcome"] == "failed"
    assert "(by recorded durations)" in velmora("query", "tests", "--shard", "1/4", "--count", cwd=suite).stdout


def test_shards_run_one_after_another_keep_one_partition(velmora, suite):
    """A shard does not record its timings, so the later shards plan exactly as the first did."""
    assert velmora("-q", cwd=suite).returncode == 1
    for k in range(1, 4):
        velmora("--shard", f"{k}/3", "-q", "--json", f"s{k}.json", cwd=suite)
    merged = velmora("merge", "all.json", "s1.json", "s2.json", "s3.json", cwd=suite)
    assert merged.returncode == 0, merged.stderr
    assert valid_ctrf(suite / "all.json")["results"]["summary"]["tests"] == 105


@pytest.mark.parametrize("case", ["twice", "same shard", "other selection", "malformed", "foreign", "half xml",
                                  "mixed", "other partition"])
def test_merge_refuses_inputs_that_do_not_belong_together(velmora, suite, case):
    assert velmora("-q", cwd=suite).returncode == 1
    run_shards(velmora, suite, 2)
    inputs = {
        "twice": ["shard1.json", "shard1.json"],
        "same shard": ["shard1.json", "copy.json"],
        "other selection": ["shard1.json", "other.json"],
        "malformed": ["shard1.json", "bad.json"],
        "foreign": ["shard1.json", "foreign.json"],
        "half xml": ["shard1.xml", "bad.xml"],
        "mixed": ["shard1.json", "unsharded.json"],
        "other partition": ["shard1.json", "replanned.json"],
    }[case]
    (suite / "copy.json").write_text((suite / "shard1.json").read_text())
    (suite / "bad.json").write_text((suite / "shard2.json").read_text()[:200])
    (suite / "foreign.json").write_text('{"testResults": []}')
    (suite / "bad.xml").write_text((suite / "shard2.xml").read_text()[:300])
    velmora("tests/test_mod01.py", "--shard", "2/2", "-q", "--json", "other.json", cwd=suite)
    velmora("-q", "--json", "unsharded.json", cwd=suite)
    replanned = json.loads((suite / "shard2.json").read_text())
    replanned["results"]["extra"]["shard"]["plan"] = "0" * 16
    (suite / "replanned.json").write_text(json.dumps(replanned))

    out = "out.xml" if inputs[0].endswith(".xml") else "out.json"
    result = velmora("merge", out, *inputs, cwd=suite)
    assert result.returncode == 4
    assert result.stderr.startswith(f"error: {inputs[1]}: "), result.stderr
    assert not (suite / out).exists()
    assert not [p.name for p in suite.iterdir() if p.name.startswith(".out")]


def test_merge_of_some_shards_warns_about_the_missing_ones(velmora, suite):
    run_shards(velmora, suite, 3)
    result = velmora("merge", "two.json", "shard1.json", "shard3.json", cwd=suite)
    assert result.returncode == 0
    assert result.stderr == "warning: merged 2 of 3 shards; missing: 2/3\n"


# --- report contents ----------------------------------------------------------------------------

FLAKY = """\
import pathlib

import velmora


class TestLogin:
    def test_flaky(self):
        marker = pathlib.Path(__file__).with_name("attempts")
        count = int(marker.read_text()) if marker.exists() else 0
        marker.write_text(str(count + 1))
        assert count >= 2, "not yet"

    def test_broken(self):
        print("to stdout")
        assert 1 == 2, "never"
"""


def test_a_retried_test_is_listed_once_in_both_reports(velmora, tmp_path):
    root = write_project(tmp_path, {"pyproject.toml": "", "tests/test_api.py": FLAKY})
    result = velmora("--retries", "2", "--json", "r.json", "--junit-xml", "r.xml", cwd=root)
    assert result.returncode == 1
    tests = {t["name"]: t for t in valid_ctrf(root / "r.json")["results"]["tests"]}
    assert set(tests) == {"tests/test_api.py::TestLogin::test_flaky", "tests/test_api.py::TestLogin::test_broken"}
    flaky = tests["tests/test_api.py::TestLogin::test_flaky"]
    assert (flaky["status"], flaky["rawStatus"], flaky["flaky"], flaky["retries"]) == ("passed", "flaky", True, 2)
    assert [a["status"] for a in flaky["retryAttempts"]] == ["failed", "failed"]
    broken = tests["tests/test_api.py::TestLogin::test_broken"]
    assert (broken["status"], broken["retries"], broken["stdout"]) == ("failed", 2, ["to stdout"])
    assert (broken["filePath"], broken["line"]) == ("tests/test_api.py", 13)

    cases = {c.get("name"): c for c in valid_junit(root / "r.xml").iter("testcase")}
    assert set(cases) == {"test_flaky", "test_broken"}
    assert {c.get("classname") for c in cases.values()} == {"tests.test_api.TestLogin"}
    assert [e.tag for e in cases["test_flaky"]] == ["flakyFailure", "flakyFailure"]
    broken_xml = cases["test_broken"]
    assert [e.tag for e in broken_xml] == ["failure", "rerunFailure", "rerunFailure", "system-out"]
    failure = broken_xml.find("failure")
    assert (failure.get("message"), failure.get("type")) == ("AssertionError: never", "AssertionError")
    assert 'assert 1 == 2, "never"' in failure.text
    assert broken_xml.find("system-out").text == "to stdout"
    assert (broken_xml.get("file"), broken_xml.get("line")) == ("tests/test_api.py", "13")


GITHUB = """\
def test_good():
    assert True, "fine"


def test_bad():
    value = 1
    assert value == 2, "value, is: wrong"


def test_error():
    raise RuntimeError("multi\\nline")
"""


def test_github_annotations_and_step_summary(velmora, tmp_path):
    root = write_project(tmp_path, {"pyproject.toml": "", "tests/test_gh.py": GITHUB})
    summary = root / "summary.md"
    summary.write_text("earlier step\n")
    env = {"GITHUB_ACTIONS": "true", "GITHUB_STEP_SUMMARY": str(summary), "GITHUB_SERVER_URL": "https://gh.example",
           "GITHUB_REPOSITORY": "org/repo", "GITHUB_SHA": "abc123"}
    full = dict(__import__("os").environ, **env)
    result = subprocess.run([VELMORA, "-q"], cwd=root, env=full, capture_output=True, text=True, timeout=120)
    assert result.returncode == 1
    annotations = [line for line in result.stdout.splitlines() if line.startswith("::")]
    assert annotations == [
        "::error file=tests/test_gh.py,line=7,title=FAILED tests/test_gh.py%3A%3Atest_bad::"
        "AssertionError: value, is: wrong",
        "::error file=tests/test_gh.py,line=11,title=FAILED tests/test_gh.py%3A%3Atest_error::RuntimeError: multi%0Aline",
    ]
    text = summary.read_text()
    assert text.startswith("earlier step\n## velmora: 2 failed · 1 passed\n")
    assert "[`tests/test_gh.py:7`](https://gh.example/org/repo/blob/abc123/tests/test_gh.py#L7)" in text
    assert "| `tests/test_gh.py::test_good` |" in text

    forced = velmora("-q", "--ci", "github", cwd=root)
    assert sum(line.startswith("::error ") for line in forced.stdout.splitlines()) == 2
    off = subprocess.run([VELMORA, "-q", "--ci", "none"], cwd=root, env=full, capture_output=True, text=True)
    assert "::error" not in off.stdout
