#!/usr/bin/env python3
"""Fails when a source file includes one of a higher layer, or opens a namespace its directory does not name.

The layers of src/, lowest first: a unit may include its own layer and those below it, never one
above. A file belongs to the layer of the longest path prefix below that names it.
A file in src/DIR/ declares its code in `velmora::DIR` or a namespace nested in it; the core test model
in types/ is the project's vocabulary and lives in `velmora` itself.
    python3 scripts/check_layers.py [SRC_DIR]
"""

from __future__ import annotations

import re
import sys
from collections.abc import Iterator
from pathlib import Path

LAYERS: list[tuple[str, list[str]]] = [
    ("core test model", ["types/"]),
    ("support: logging, the progress-aware writer, child processes", ["support/"]),
    ("command line and configuration", ["config/"]),
    ("Python source model", ["discovery/python_ast/"]),
    # The query language itself; the query subcommand is near the top.
    ("query language", ["query/diagnostic", "query/dsl_error", "query/entry", "query/eval", "query/expr",
                        "query/habit_options", "query/language", "query/lexer", "query/parser", "query/resource",
                        "query/span", "query/token", "query/unicode", "query/validate"]),
    ("discovery", ["discovery/"]),
    ("reporters", ["reporter/"]),
    ("calls into the companion package", ["bridge/", "assert_rewriter/"]),
    ("result cache", ["cache/"]),
    ("worker processes", ["parallel/"]),
    ("pipeline", ["pipeline/"]),
    ("query subcommand, report merging and migration", ["query/", "merge/", "migrate/"]),
    ("module entry and run driver", ["module/"]),
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
OWN_NAMESPACE = re.compile(r"^namespace (velmora(?:::\w+)*) \{", re.M)
ROOT_NAMESPACE_DIRS = {"types"}


def layer_of(path: str) -> int | None:
    best: tuple[int, int] | None = None  # (prefix length, layer index)
    for index, (_, prefixes) in enumerate(LAYERS):
        for prefix in prefixes:
            if path.startswith(prefix) and (best is None or len(prefix) > best[0]):
                best = (len(prefix), index)
    return None if best is None else best[1]


def sources(src: Path) -> Iterator[tuple[str, str]]:
    """(path under src/, text) of every C++ source and header, in path order."""
    for file in sorted(src.rglob("*")):
        if file.suffix in (".h", ".cpp"):
            yield file.relative_to(src).as_posix(), file.read_text(encoding="utf-8")


def upward_includes(src: Path) -> list[str]:
    problems = []
    for name, text in sources(src):
        own = layer_of(name)
        if own is None:
            problems.append(f"{name}: in no layer (add its directory to LAYERS in {Path(__file__).name})")
            continue
        for included in INCLUDE.findall(text):
            if not (src / included).is_file():
                continue  # a library's header
            target = layer_of(included)
            if target is not None and target > own:
                problems.append(f"{name} ({LAYERS[own][0]}) includes {included} ({LAYERS[target][0]}), a higher layer")
    return problems


def misplaced_namespaces(src: Path) -> list[str]:
    problems = []
    for name, text in sources(src):
        directory = name.split("/")[0]
        expected = "velmora" if directory in ROOT_NAMESPACE_DIRS else f"velmora::{directory}"
        for namespace in OWN_NAMESPACE.findall(text):
            if namespace != expected and not namespace.startswith(expected + "::"):
                problems.append(f"{name} opens namespace {namespace}, outside {expected}")
    return problems


def main() -> int:
    src = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parents[1] / "src"
    problems = upward_includes(src) + misplaced_namespaces(src)
    for problem in problems:
        print(f"layers: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
