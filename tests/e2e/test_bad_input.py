"""Awkward projects and tests: each is reported clearly, nothing is lost, the exit code is right."""

from __future__ import annotations

import json
import os
import subprocess
import sys

import pytest
from e2e_support import VELMORA, without_override_of_file_modes, write_project


@pytest.mark.parametrize(
    "files, code, stdout_has",
    [
        ({}, 0, "collected 0 items"),
        ({"test_a.py": "def test_a():\n    assert True, 'a'\n"}, 0, "1 passed"),
        ({"test_syntax.py": "def test_a(:\n    pass\n"}, 3, "SyntaxError"),
        ({"conftest.py": "raise RuntimeError('conftest is broken')\n", "test_a.py": "def test_a():\n    pass\n"}, 3,
         "Failed to load conftest fixtures: "),
        ({"test_del.py": "import os\ndef test_deletes_itself():\n    os.remove(__file__)\ndef test_after():\n    pass\n"},
         0, "2 passed"),
        ({"test_loud.py": "import sys\ndef test_loud():\n    sys.stdout.write('x' * 5_000_000)\n    assert False, 'loud'\n"},
         1, "captured output"),
        ({"test_moves.py": "import os, sys\ndef test_chdir():\n    os.chdir('/')\n    sys.path.insert(0, '/nowhere')\n"
                           "def test_after():\n    pass\n",
          "test_z.py": "def test_z():\n    pass\n"}, 0, "3 passed"),
        ({"test_spaced dir/test_ünïcode name.py": "def test_a():\n    assert True, 'a'\n"}, 0, "1 passed"),
        # A thousand-term expression: valid Python, and so valid once its assertions are rewritten.
        ({"test_long.py": "def test_long():\n    x = " + " + ".join(["1"] * 1000) + "\n    assert x == 1000, 'sum'\n"},
         0, "1 passed"),
    ],
)
def test_awkward_projects(velmora, tmp_path, files, code, stdout_has):
    root = write_project(tmp_path, files)
    result = velmora(cwd=root)
    assert result.returncode == code, result.stdout[-3000:] + result.stderr[-3000:]
    assert stdout_has in result.stdout


@pytest.mark.parametrize("text", ['{"version": 1, "timings": {"a": {"duration_ms": 1', "not json",
                                  '{"version": 2, "timings": {}}', '{"version": 1, "timings": {"x": {"duration_ms": 1}}}'])
def test_a_bad_cache_file_is_an_empty_cache_and_is_replaced(velmora, tmp_path, text):
    root = write_project(tmp_path, {"test_a.py": "def test_a():\n    assert True, 'a'\n"})
    cache = root / ".velmora_cache" / "timings.json"
    cache.parent.mkdir()
    cache.write_text(text)
    result = velmora(cwd=root)
    assert result.returncode == 0 and result.stderr == ""
    assert list(json.loads(cache.read_text())["timings"]) == [str(root / "test_a.py") + "::test_a"]


def test_a_read_only_project_runs_and_saves_nothing(velmora, tmp_path):
    root = write_project(tmp_path, {"test_a.py": "def test_a():\n    assert True, 'a'\n"})
    root.chmod(0o555)
    try:
        # As the superuser too: the runner's process cannot override the directory's mode.
        probe = subprocess.run([sys.executable, "-c", "open('probe', 'w')"], cwd=root, capture_output=True,
                               text=True, preexec_fn=without_override_of_file_modes)
        assert "PermissionError" in probe.stderr, "the project directory is writable: nothing is tested"
        result = velmora(cwd=root, preexec_fn=without_override_of_file_modes)
    finally:
        root.chmod(0o755)
    assert result.returncode == 0 and result.stderr == ""
    assert "1 passed" in result.stdout
    assert sorted(p.name for p in root.iterdir()) == ["test_a.py"]


def test_reports_write_through_links_fifos_and_devices_and_keep_the_nodes(velmora, tmp_path):
    """A report path that is a link, a FIFO or a device is written through, never replaced."""
    import os
    import stat
    import threading

    root = write_project(tmp_path / "p", {"test_a.py": "def test_a():\n    assert True, 'a'\n"})
    out = tmp_path / "out"
    out.mkdir()
    (out / "real.json").write_text("old")
    (out / "link.json").symlink_to("real.json")
    os.mkfifo(out / "fifo.xml")
    received: list[bytes] = []
    reader = threading.Thread(target=lambda: received.append((out / "fifo.xml").read_bytes()), daemon=True)
    reader.start()
    result = velmora("--json", str(out / "link.json"), "--junit-xml", str(out / "fifo.xml"), cwd=root)
    reader.join(30)
    assert result.returncode == 0, result.stderr
    assert (out / "link.json").is_symlink() and os.readlink(out / "link.json") == "real.json"
    assert json.loads((out / "real.json").read_text())["results"]["summary"]["passed"] == 1
    assert stat.S_ISFIFO(os.lstat(out / "fifo.xml").st_mode)
    assert received and b'<testsuite name="velmora" tests="1"' in received[0]

    try:
        os.mknod(out / "null", stat.S_IFCHR | 0o666, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("cannot make a device node here")
    result = velmora("--json", str(out / "null"), cwd=root)
    assert result.returncode == 0, result.stderr
    assert stat.S_ISCHR(os.lstat(out / "null").st_mode)
    assert sorted(p.name for p in out.iterdir()) == ["fifo.xml", "link.json", "null", "real.json"]


def test_a_report_to_dev_stdout_follows_the_summary_on_the_same_stream(velmora, tmp_path):
    root = write_project(tmp_path / "p", {"test_a.py": "def test_a():\n    assert True, 'a'\n"})
    result = velmora("--json", "/dev/stdout", cwd=root)  # standard output is a pipe here
    assert result.returncode == 0, result.stderr
    summary_end = result.stdout.index("1 passed")
    report = json.loads(result.stdout[result.stdout.index("{", summary_end):])
    assert report["results"]["summary"]["passed"] == 1

    redirected = tmp_path / "out.txt"
    with redirected.open("w") as out:
        code = subprocess.run([VELMORA, "--json", "/dev/stdout"], cwd=root, stdout=out, timeout=120).returncode
    assert code == 0
    text = redirected.read_text()
    assert "1 passed" in text and json.loads(text[text.index("{"):])["results"]["summary"]["tests"] == 1


@pytest.mark.parametrize("args", [["--serial"], ["-n", "2"]], ids=["serial", "parallel"])
def test_huge_numbers_are_bounded_not_fatal(velmora, tmp_path, args):
    files = {f"test_m{m}.py": "def test_a():\n    assert True, 'a'\n" for m in range(3)}
    files["pyproject.toml"] = "[tool.velmora]\nmin_parallel_tests = 0\ntimeout = 99999999999\n"
    root = write_project(tmp_path, files)
    result = velmora(*args, cwd=root)
    assert result.returncode == 0, result.stdout[-2000:] + result.stderr[-2000:]
    assert "3 passed" in result.stdout

    flood = velmora("-n", "100000", "--timeout", "18446744073709551615", cwd=root)
    assert flood.returncode == 0, flood.stdout[-2000:] + flood.stderr[-2000:]
    assert "3 passed" in flood.stdout
    assert "100000 workers requested; starting at most" in flood.stderr


@pytest.mark.parametrize("args", [["query", "tests"], ["--collect-only", "-q"], ["--serial", "-v"], ["-n", "2", "-v"]])
def test_a_reader_that_goes_away_ends_the_output_not_the_run(tmp_path, args):
    """`velmora ... | head -1`: the pipe closes after the first line. The rest of the output is
    lost, as for any program, but velmora neither aborts nor loses the results of a run."""
    tests = "".join(f"def test_{i}():\n    assert True, 'a'\n" for i in range(3000))
    root = write_project(tmp_path, {"test_many.py": tests})
    reader, writer = os.pipe()
    with subprocess.Popen([VELMORA, *args], cwd=root, stdout=writer, stderr=subprocess.PIPE) as proc:
        os.close(writer)
        with os.fdopen(reader, "rb") as pipe:
            assert pipe.readline()
        _, err = proc.communicate(timeout=120)
    assert proc.returncode == 0, err.decode()
    assert b"terminate called" not in err
    if args[0] != "query" and "--collect-only" not in args:
        saved = json.loads((root / ".velmora_cache" / "timings.json").read_text())
        assert len(saved["timings"]) == 3000
