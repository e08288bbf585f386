"""Generates a synthetic test suite for the benchmarks: 250 test files, 7,000 tests.

Each file mixes plain tests, parametrized tests, a test class, marks, fixtures from the conftest
and a few module-level imports, the way a real suite does. The output is deterministic.

The same suite can be written for pytest (`--flavour pytest`), so both runners are measured on
the same tests; `--sleep-ms` adds a sleep to every test to give the run real test time.

    python bench/gen_suite.py OUT_DIR [--files 250] [--tests-per-file 28] [--flavour pytest] [--sleep-ms 2]
"""

from __future__ import annotations

import argparse
import os
import random
import re
import time
from pathlib import Path

CONFTEST = '''\
import velmora
from velmora import Fixture


@velmora.fixture(shared=True)
def settings() -> dict:
    return {"retries": 3, "name": "bench"}


@velmora.fixture
def numbers(settings: Fixture[dict]) -> list:
    return list(range(settings["retries"]))


@velmora.fixture
def workdir(tmp_dir) -> str:
    return str(tmp_dir)
'''

PYPROJECT = '''\
[tool.velmora]
testpaths = ["tests"]
markers = ["slow: slow tests", "network: touches the network", "smoke: smoke tests"]
'''

HEADER = '''\
"""Generated test module {index}."""

import json
import os

import velmora
from velmora import Fixture

'''


def plain_test(name: str, rng: random.Random) -> str:
    a, b = rng.randint(0, 99), rng.randint(0, 99)
    return f"def {name}():\n    total = {a} + {b}\n    assert total == {a + b}, \"sum\"\n\n\n"


def fixture_test(name: str) -> str:
    return (f"def {name}(numbers: Fixture[list], settings: Fixture[dict]):\n"
            f"    assert len(numbers) == settings[\"retries\"], \"fixture sizes\"\n\n\n")


def param_test(name: str, cases: int) -> str:
    values = ", ".join(str(i) for i in range(cases))
    return (f"@velmora.parametrize(\"value\", [{values}])\n"
            f"def {name}(value):\n    assert value >= 0, \"non-negative\"\n\n\n")


def marked_test(name: str, mark: str) -> str:
    return f"@velmora.mark.{mark}\ndef {name}():\n    assert json.dumps([1]) == \"[1]\", \"json\"\n\n\n"


def class_tests(index: int, count: int) -> str:
    body = "".join(f"    def test_method_{i}(self):\n        assert os.sep, \"sep\"\n\n" for i in range(count))
    return f"class TestGroup{index}:\n{body}\n"


def module_source(index: int, tests: int, rng: random.Random) -> str:
    parts = [HEADER.format(index=index)]
    if index % 10 == 0:
        parts.append("vel_mark = [velmora.mark.smoke]\n\n\n")
    produced = 0
    k = 0
    # A fixed shape per file: 6 parametrize cases, 4 class methods, the rest plain/fixture/marked.
    parts.append(param_test("test_param_0", 6))
    produced += 6
    parts.append(class_tests(index, 4))
    produced += 4
    while produced < tests:
        kind = k % 4
        if kind == 0:
            parts.append(plain_test(f"test_plain_{k // 4}", rng))
        elif kind == 1:
            parts.append(fixture_test(f"test_fixture_{k // 4}"))
        elif kind == 2:
            parts.append(marked_test(f"test_marked_{k // 4}", ["slow", "network", "smoke"][k % 3]))
        else:
            parts.append(plain_test(f"test_extra_{k // 4}", rng))
        produced += 1
        k += 1
    return "".join(parts)


PYTEST_PYPROJECT = '''\
[tool.pytest.ini_options]
testpaths = ["tests"]
markers = ["slow: slow tests", "network: touches the network", "smoke: smoke tests"]
'''


def as_pytest(source: str) -> str:
    """The same module written against pytest's API."""
    source = source.replace("import velmora\n", "import pytest\n").replace("from velmora import Fixture\n", "")
    source = source.replace("@velmora.fixture(shared=True)", "@pytest.fixture(scope=\"session\")")
    source = source.replace("@velmora.fixture", "@pytest.fixture")
    source = source.replace("@velmora.parametrize", "@pytest.mark.parametrize")
    source = source.replace("velmora.mark.", "pytest.mark.").replace("vel_mark = ", "pytestmark = ")
    source = source.replace(": Fixture[list]", "").replace(": Fixture[dict]", "").replace("tmp_dir", "tmp_path")
    return source


def with_sleep(source: str, sleep_ms: float) -> str:
    if not sleep_ms:
        return source
    source = source.replace("import json\n", "import json\nimport time\n", 1)
    return re.sub(r"(\n    def test_[^\n]*\n|\ndef test_[^\n]*\n)(\s+)",
                  lambda m: f"{m.group(1)}{m.group(2)}time.sleep({sleep_ms / 1000.0})\n{m.group(2)}", source)


def generate(out: Path, files: int = 250, tests_per_file: int = 28, flavour: str = "velmora",
             sleep_ms: float = 0.0) -> Path:
    rng = random.Random(1234)
    tests_dir = out / "tests"
    tests_dir.mkdir(parents=True, exist_ok=True)
    convert = as_pytest if flavour == "pytest" else (lambda text: text)
    (out / "pyproject.toml").write_text(PYTEST_PYPROJECT if flavour == "pytest" else PYPROJECT)
    (tests_dir / "conftest.py").write_text(convert(CONFTEST))
    for index in range(files):
        source = with_sleep(module_source(index, tests_per_file, rng), sleep_ms)
        (tests_dir / f"test_mod{index:04d}.py").write_text(convert(source))
    # Dated an hour back: velmora's collection cache keeps only files that have settled, and a
    # benchmark's warm runs follow right after this.
    settled = time.time() - 3600
    for path in tests_dir.iterdir():
        os.utime(path, (settled, settled))
    return out


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("out", type=Path)
    parser.add_argument("--files", type=int, default=250)
    parser.add_argument("--tests-per-file", type=int, default=28)
    parser.add_argument("--flavour", choices=["velmora", "pytest"], default="velmora")
    parser.add_argument("--sleep-ms", type=float, default=0.0)
    args = parser.parse_args()
    generate(args.out, args.files, args.tests_per_file, args.flavour, args.sleep_ms)


if __name__ == "__main__":
    main()
