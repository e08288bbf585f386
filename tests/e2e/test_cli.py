"""The installed `velmora` command line: exit codes, output streams, `env` and shell completion."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
from e2e_support import VELMORA


@pytest.mark.parametrize(
    ("args", "stdout_has"),
    [
        (["--help"], "Usage: velmora"),
        (["-h"], "Subcommands:"),
        (["run", "--help"], "Execution:"),
        (["query", "--help"], "EXAMPLES:"),
        (["completions", "-h"], "SHELL"),
        (["--version"], "velmora 1.0.0-alpha.2"),
        (["tests", "--help"], "Usage: velmora"),
    ],
)
def test_help_and_version_go_to_stdout_with_exit_0(velmora, args, stdout_has):
    result = velmora(*args)
    assert result.returncode == 0
    assert stdout_has in result.stdout
    assert result.stderr == ""


def test_version_is_one_line(velmora):
    assert velmora("-V").stdout == "velmora 1.0.0-alpha.2\n"


def test_one_version_from_pyproject_on_both_sides(velmora):
    """pyproject.toml holds the version; the package metadata and the command show the same one
    (the command spells a pre-release the long way: 1.0.0a2 is 1.0.0-alpha.2)."""
    import tomllib

    import velmora as package

    declared = tomllib.loads((Path(__file__).parents[2] / "pyproject.toml").read_text())["project"]["version"]
    assert package.__version__ == declared
    release, stage, number = re.fullmatch(r"(\d+\.\d+\.\d+)(?:(a|b|rc)(\d+))?", declared).groups()
    long_stage = {"a": "alpha", "b": "beta", "rc": "rc"}
    shown = release if stage is None else f"{release}-{long_stage[stage]}.{number}"
    assert velmora("--version").stdout == f"velmora {shown}\n"
    assert velmora("env").stdout.startswith(f"velmora: {shown} ")


@pytest.mark.parametrize(
    ("args", "stderr_has"),
    [
        (["--bogus"], "--bogus"),
        (["run", "--color", "sometimes"], "invalid value 'sometimes'"),
        (["query"], "RESOURCE is required"),
        (["completions"], "SHELL is required"),
        (["run", "-n", "0"], "error: --workers: worker count must be at least 1\n"),
        (["run", "--serial", "-n", "2"], "excludes"),
        # Without a subcommand the words are run's, and run's parse names the fault.
        (["-n", "0"], "error: --workers: worker count must be at least 1\n"),
        (["--tb=short"], "invalid value 'short'"),
        (["-x", "--bogus"], "The following argument was not expected: --bogus\n"),  # -x is not blamed
        (["-x", "--maxfail", "0"],
         "error: -x and --maxfail both control when to stop after failures. Use one or the other.\n"),
        (["--cov-report", "xml"], "error: --cov-report requires --cov.\n"),
        (["debug", "-v", "--verbose=full"], "error: use -v/-vv or --verbose=LEVEL, not both.\n"),
        (["--json", "r.out", "--junit-xml=./r.out"],
         "error: --json and --junit-xml name the same file; give each report its own path.\n"),
    ],
)
def test_usage_errors_go_to_stderr_only_with_exit_4(velmora, args, stderr_has):
    result = velmora(*args)
    assert result.returncode == 4
    assert result.stdout == ""
    assert stderr_has in result.stderr
    assert result.stderr.startswith("error: ")
    assert result.stderr.endswith("\n")


def test_validation_message_is_the_whole_stderr(velmora):
    result = velmora("-x", "--maxfail", "0")
    assert result.stderr == (
        "error: -x and --maxfail both control when to stop after failures. Use one or the other.\n"
    )


def test_env_prints_exactly_four_lines(velmora):
    result = velmora("env")
    assert result.returncode == 0
    lines = result.stdout.splitlines()
    assert len(lines) == 4 and result.stdout.endswith("\n")
    assert lines[0] == "velmora: 1.0.0-alpha.2 (git: unknown)"
    v = sys.version_info
    assert lines[1] == f"python: {v.major}.{v.minor}.{v.micro}"
    assert lines[2].startswith(("g++: ", "clang++: "))
    assert lines[3].startswith("os: ")
    assert lines[3].endswith(os.uname().machine)


def test_env_about_names_the_toolchain(velmora):
    toolchain = velmora("env").stdout.splitlines()[2].split(":")[0]
    assert f"Print environment information (version, Python, {toolchain}, OS)" in velmora("--help").stdout


def test_python_dash_m_velmora_behaves_like_the_command(velmora):
    for args in (["--version"], ["--bogus"], ["env"]):
        direct = velmora(*args)
        via_module = subprocess.run([sys.executable, "-m", "velmora", *args], capture_output=True, text=True)
        assert (via_module.returncode, via_module.stdout, via_module.stderr) == (
            direct.returncode, direct.stdout, direct.stderr)


def test_non_utf8_path_argument_does_not_crash(tmp_path):
    odd = os.fsencode(tmp_path) + b"/caf\xe9_test.py"
    for args in ([b"run", odd], [b"--strict", odd]):
        result = subprocess.run([os.fsencode(VELMORA), *args], capture_output=True, cwd=tmp_path)
        # A path that does not exist is a usage error, named byte for byte.
        assert (result.returncode, result.stdout) == (4, b""), result.stderr
        assert result.stderr == b"error: file or directory not found: " + odd + b"\n"
    bad_value = subprocess.run([os.fsencode(VELMORA), b"run", b"--color", b"\xff"], capture_output=True)
    assert bad_value.returncode == 4
    assert b"invalid value '\xff'" in bad_value.stderr  # the word comes back byte for byte
    assert bad_value.stdout == b""


def test_completions_print_a_script_for_each_shell(velmora):
    for shell in ("bash", "elvish", "fish", "powershell", "zsh"):
        result = velmora("completions", shell)
        assert result.returncode == 0, result.stderr
        assert "velmora" in result.stdout
        assert result.stderr == ""


# ---------------------------------------------------------------------------------------------
# bash completion, exercised in a real bash
# ---------------------------------------------------------------------------------------------

BASH = shutil.which("bash")


def complete_in_bash(script: Path, words: list[str], cwd: Path) -> list[str]:
    """COMPREPLY of the completion function for `words`, the last being the word under the cursor."""
    quoted = " ".join("'" + w.replace("'", "'\\''") + "'" for w in words)
    program = (
        f"source '{script}'\n"
        f"COMP_WORDS=({quoted})\n"
        "COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))\n"
        'COMP_LINE="${COMP_WORDS[*]}"\n'
        "COMP_POINT=${#COMP_LINE}\n"
        "_velmora\n"
        'printf "%s\\n" "${COMPREPLY[@]}"\n'
    )
    result = subprocess.run([BASH, "--norc", "--noprofile", "-c", program], cwd=cwd, capture_output=True,
                            text=True, check=True)
    return [line for line in result.stdout.splitlines() if line]


@pytest.fixture(scope="module")
def bash_script(tmp_path_factory) -> Path:
    path = tmp_path_factory.mktemp("completion") / "velmora.bash"
    result = subprocess.run([VELMORA, "completions", "bash"], capture_output=True, text=True, check=True)
    path.write_text(result.stdout)
    subprocess.run([BASH, "-n", str(path)], check=True)
    return path


@pytest.mark.skipif(BASH is None, reason="bash is not installed")
@pytest.mark.parametrize(
    ("words", "expected"),
    [
        (["velmora", "ru"], ["run"]),
        (["velmora", ""], ["run", "debug", "query", "env", "completions", "merge", "migrate"]),
        (["velmora", "mi"], ["migrate"]),
        (["velmora", "migrate", "-"], ["--write", "-h", "--help"]),
        (["velmora", "--no-use-gitignore", "e"], ["env"]),
        (["velmora", "run", "--color", ""], ["auto", "always", "never"]),
        (["velmora", "run", "--color", "n"], ["never"]),
        (["velmora", "debug", "--tb", ""], ["detail", "line", "no"]),
        (["velmora", "run", "--schedule", "f"], ["failed-first"]),
        (["velmora", "run", "--cov-report", ""], ["term", "html", "xml", "json", "none"]),
        (["velmora", "run", "-n", ""], ["auto"]),
        (["velmora", "run", "--maxfail", ""], []),
        (["velmora", "run", "--col"], ["--collect-only", "--color", "--collection-profile"]),
        (["velmora", "run", "--strict", "=", ""], ["abort", "enforce"]),   # bash splits at "="
        (["velmora", "run", "--keep-tmp=a"], ["--keep-tmp=always"]),      # "=" not a word break
        (["velmora", "query", ""], ["tests", "fixtures", "marks", "helpers", "plugins"]),
        (["velmora", "query", "--color", "never", "f"], ["fixtures"]),
        (["velmora", "query", "--format", ""], ["jsonl"]),
        (["velmora", "completions", ""], ["bash", "elvish", "fish", "powershell", "zsh"]),
        (["velmora", "completions", "z"], ["zsh"]),
        (["velmora", "-"], ["--no-use-gitignore", "-h", "--help", "-V", "--version"]),
        (["velmora", "env", "-"], ["-h", "--help"]),
    ],
)
def test_bash_completion(bash_script, tmp_path, words, expected):
    assert complete_in_bash(bash_script, words, tmp_path) == expected


@pytest.mark.skipif(BASH is None, reason="bash is not installed")
def test_bash_completion_offers_files_for_paths(bash_script, tmp_path):
    (tmp_path / "test_alpha.py").write_text("")
    (tmp_path / "tests").mkdir()
    assert complete_in_bash(bash_script, ["velmora", "run", "test_a"], tmp_path) == ["test_alpha.py"]
    assert complete_in_bash(bash_script, ["velmora", "run", "--json", "te"], tmp_path) == ["test_alpha.py", "tests"]
    assert complete_in_bash(bash_script, ["velmora", "query", "tests", "test_a"], tmp_path) == ["test_alpha.py"]
