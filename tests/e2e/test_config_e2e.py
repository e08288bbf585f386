"""The configuration seen from the command: a bad pyproject.toml warns once and never stops a run."""

from __future__ import annotations

from pathlib import Path

import pytest

WARNING = "pyproject.toml parse failed \u2014 running with default config"


def project(tmp_path: Path, pyproject: str | None) -> Path:
    if pyproject is not None:
        (tmp_path / "pyproject.toml").write_text(pyproject)
    (tmp_path / "tests").mkdir()
    (tmp_path / "tests" / "test_a.py").write_text("def test_a():\n    assert True\n")
    return tmp_path


@pytest.mark.parametrize(
    "pyproject",
    [
        "[tool.velmora]\nworkers = 0\n",
        "[tool.velmora]\ntb = \"Detail\"\n",
        "[tool.velmora\n",
        "[tool.velmora]\nretries = 1\nretries = 2\n",
    ],
)
def test_a_bad_table_warns_once_and_the_command_goes_on(velmora, tmp_path, pyproject):
    result = velmora("run", cwd=project(tmp_path, pyproject))
    warnings = [line for line in result.stderr.splitlines() if WARNING in line]
    assert len(warnings) == 1, result.stderr
    assert "WARN" in warnings[0] and "path=" in warnings[0] and "error=" in warnings[0]
    assert result.returncode == 0 and "1 passed" in result.stdout


@pytest.mark.parametrize(
    "pyproject",
    [None, "[tool.velmora]\nworkers = \"AUTO\"\nmarkers = [\"slow: long\"]\n", "[tool.black]\nline-length = 3\n"],
)
def test_a_good_or_absent_table_is_silent(velmora, tmp_path, pyproject):
    result = velmora("run", cwd=project(tmp_path, pyproject))
    assert WARNING not in result.stderr


def test_the_log_filter_comes_from_velmora_log(velmora, tmp_path):
    root = project(tmp_path, "[tool.velmora]\nworkers = 0\n")
    assert WARNING not in velmora("run", cwd=root, env={"VELMORA_LOG": "error"}).stderr
    assert WARNING in velmora("run", cwd=root, env={"VELMORA_LOG": "not a level"}).stderr


def test_a_subcommand_given_a_file_path_reads_the_project_above_it(velmora, tmp_path):
    root = project(tmp_path, "[tool.velmora]\nworkers = 0\n")
    elsewhere = tmp_path.parent
    result = velmora("run", str(root / "tests" / "test_a.py"), cwd=elsewhere)
    assert WARNING in result.stderr


def test_workers_use_the_configuration_of_the_root_not_of_where_velmora_started(velmora, tmp_path):
    """Started from outside the project (in a directory with a pyproject.toml of its own), a run with
    workers has the plugin fixtures, plugin settings and async backend of the project's table,
    exactly as the serial run has."""
    from e2e_support import write_project

    root = write_project(tmp_path / "project", {
        "pyproject.toml": """
            [tool.velmora]
            plugins = ["teamplugin"]
            async_backend = "counting"

            [tool.velmora.plugin_settings]
            greeting = "hello"
        """,
        "teamplugin.py": """
            import asyncio

            RUNS = []

            def velmora_plugin(registry, settings):
                def plugfix():
                    return settings["greeting"]
                registry.add_fixture(plugfix)

                def run(coroutine):
                    RUNS.append(1)
                    return asyncio.run(coroutine)
                registry.add_async_backend("counting", run)
        """,
        **{f"tests/test_m{i}.py": """
            import teamplugin

            def test_plugin_fixture(plugfix):
                assert plugfix == "hello"

            async def test_on_the_plugin_backend():
                assert teamplugin.RUNS, "the plugin's backend runs async tests"
        """ for i in range(4)},
    })
    elsewhere = write_project(tmp_path / "elsewhere", {"pyproject.toml": "[tool.velmora]\nasync_backend = \"nope\"\n"})
    env = {"PYTHONPATH": str(root)}
    for args in ([], ["-n", "2"]):
        result = velmora(str(root), *args, cwd=elsewhere, env=env)
        assert result.returncode == 0, result.stdout + result.stderr
        assert "8 passed" in result.stdout, result.stdout


def _deep_texts() -> list[str]:
    dotted = ".".join(["k"] * 40_000)
    return [
        f"[tool.other]\n{dotted} = 1\n[tool.velmora]\nserial = true\n",
        f"[{dotted}]\n",
        "[tool.other]\nx = " + "[" * 40_000 + "]" * 40_000 + "\n",
        "[tool.other]\ny = " + "{a = " * 2_000 + "1" + "}" * 2_000 + "\n",
    ]


@pytest.mark.parametrize("pyproject", _deep_texts(), ids=["dotted-key", "header", "arrays", "inline-tables"])
@pytest.mark.parametrize("workers", [[], ["-n", "2"]], ids=["serial", "parallel"])
def test_a_deeply_nested_file_is_malformed_not_a_crash(velmora, tmp_path, pyproject, workers):
    root = project(tmp_path, pyproject)
    # Enough tests for the default parallel threshold, so -n 2 really starts workers.
    (root / "tests" / "test_many.py").write_text("".join(f"def test_{i}():\n    pass\n" for i in range(120)))
    result = velmora("run", *workers, cwd=root)
    assert result.returncode == 0, result.stdout[-2000:] + result.stderr[-2000:]
    assert "121 passed" in result.stdout
    warnings = [line for line in result.stderr.splitlines() if WARNING in line]
    assert len(warnings) == 1 and "TOML nesting deeper than 128 levels" in warnings[0], result.stderr[-2000:]
