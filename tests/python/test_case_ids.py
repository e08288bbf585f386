"""Parametrize ids that survive copy and paste: names of classes, functions, modules and enum
members, unprintable characters escaped, and numbering that never makes another case's id.
pytest collects the same module as the oracle, where the two are meant to agree."""

from __future__ import annotations

import subprocess
import sys

MODULE = '''
import enum
import os

import velmora as pytest


class Colour(enum.Enum):
    RED = 1


def helper():
    pass


@pytest.mark.parametrize("x", [list, iter, os, helper, lambda: 1, Colour])
def test_names(x):
    pass


@pytest.mark.parametrize("x", ["a\\nb", "tab\\there", "\\x1b[31m", "\\u2028", "\\x00", "plain text", r"back\\slash"])
def test_escaped(x):
    pass


@pytest.mark.parametrize("x", [1, 1, 10])
def test_numbers(x):
    pass


@pytest.mark.parametrize("x", ["a", "a", "a0", "b"])
def test_letters(x):
    pass


@pytest.mark.parametrize("x", [1, 1])
@pytest.mark.parametrize("y", [1, 1])
def test_two_axes(x, y):
    pass


@pytest.mark.parametrize("x", [1, 2], ids=["same", "same"])
def test_explicit(x):
    pass


@pytest.mark.parametrize("x", [Colour.RED])
def test_enum(x):
    pass
'''


def _pytest_ids(tmp_path) -> list[str]:
    theirs = tmp_path / "pytest_side"
    theirs.mkdir()
    (theirs / "test_ids.py").write_text(MODULE.replace("import velmora as pytest", "import pytest"))
    out = subprocess.run([sys.executable, "-m", "pytest", "--collect-only", "-q", "-p", "no:cacheprovider",
                          "test_ids.py"], cwd=theirs, capture_output=True, text=True, check=True)
    return [line.split("::", 1)[1] for line in out.stdout.splitlines() if "::" in line]


def test_ids_agree_with_pytest_except_where_they_are_meant_to_differ(project, tmp_path):
    project.write({"test_ids.py": MODULE})
    items, _ = project.collect("test_ids.py")
    ours = [f"{i.fn_name}[{i.param_id}]" for i in items]
    assert ours[:6] == ["test_names[list]", "test_names[iter]", "test_names[os]", "test_names[helper]",
                        "test_names[<lambda>]", "test_names[Colour]"]
    assert ours[6:13] == ["test_escaped[a\\nb]", "test_escaped[tab\\there]", "test_escaped[\\x1b[31m]",
                          "test_escaped[\\u2028]", "test_escaped[\\x00]", "test_escaped[plain text]",
                          "test_escaped[back\\\\slash]"]
    assert ours[13:16] == ["test_numbers[1_0]", "test_numbers[1_1]", "test_numbers[10]"]
    assert len(set(ours)) == len(ours) and not any("\n" in i or "\x1b" in i for i in ours)
    # An enum member's id is its name (pytest writes "Colour.RED").
    assert ours[-1] == "test_enum[RED]"
    assert ours[:-1] == _pytest_ids(tmp_path)[:-1]
