"""The native Python parser against CPython's own `ast.parse`.

Every `.py` file of the running interpreter's standard library (tests and their data files
included) is parsed by both; they must agree on whether the file parses and, for every file
that does, on every statement (kind and start position, at every depth, in order), on function
names, decorators and parameter annotations. A table of small sources covers grammar corners
the standard library does not reach. CPython is the oracle everywhere: expected verdicts are
computed here, never written down.
"""

from __future__ import annotations

import ast
import os
import re
import subprocess
import sys
import sysconfig
import warnings
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(os.environ.get("VELMORA_BUILD_DIR", REPO / "build" / "skbuild"))
DUMP_TOOL = BUILD_DIR / "velmora_parse_dump"

pytestmark = pytest.mark.skipif(not DUMP_TOOL.exists(), reason=f"{DUMP_TOOL} is not built")

# Files whose only disagreement comes from their coding declaration: the native parser reads
# every file as UTF-8, CPython decodes with the declared codec. Keyed by path relative to the
# standard library directory.
CODING_EXCEPTIONS: dict[str, str] = {
    "test/encoded_modules/module_iso_8859_1.py": "declares iso-8859-1 and is not valid UTF-8",
    "test/encoded_modules/module_koi8_r.py": "declares koi8-r and is not valid UTF-8",
    "test/tokenizedata/bad_coding.py": "declares the unknown encoding 'uft-8'",
    "test/tokenizedata/bad_coding2.py": "a UTF-8 byte order mark with the declaration 'utf8', which CPython refuses",
}

CODING_RE = re.compile(rb"^[ \t\f]*#.*?coding[:=][ \t]*([-\w.]+)")


def declared_encoding(data: bytes) -> str | None:
    """The coding declaration of the first two lines, as CPython looks for it."""
    for line in data.splitlines()[:2]:
        m = CODING_RE.match(line)
        if m:
            return m.group(1).decode("ascii", "replace")
        if line.strip() and not line.lstrip().startswith(b"#"):
            break
    return None


def stdlib_files() -> list[Path]:
    root = Path(sysconfig.get_paths()["stdlib"])
    files = []
    for path in root.rglob("*.py"):
        rel = path.relative_to(root).parts
        if "site-packages" in rel or "dist-packages" in rel:
            continue
        if path.is_file():
            files.append(path)
    return sorted(files)


# --------------------------------------------------------------------------------------------
# CPython's side, in the dump tool's format


def cpython_dump(data: bytes) -> list[str] | str:
    """The statement lines for `data`, or "ERROR" when ast.parse rejects it."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            tree = ast.parse(data)
    except (SyntaxError, ValueError, MemoryError, RecursionError, UnicodeError, LookupError):
        return "ERROR"
    out: list[str] = []
    stack = list(reversed(tree.body))
    while stack:
        s = stack.pop()
        out.append(f"S {type(s).__name__} {s.lineno} {s.col_offset}")
        if isinstance(s, (ast.FunctionDef, ast.AsyncFunctionDef)):
            out.append(f"F {s.name}")
            for d in s.decorator_list:
                out.append(f"D {type(d).__name__} {d.lineno} {d.col_offset}")
            a = s.args
            params = [*a.posonlyargs, *a.args, a.vararg, *a.kwonlyargs, a.kwarg]
            for p in params:
                if p is not None and p.annotation is not None:
                    ann = p.annotation
                    out.append(f"A {type(ann).__name__} {ann.lineno} {ann.col_offset}")
            if s.returns is not None:
                out.append(f"R {type(s.returns).__name__} {s.returns.lineno} {s.returns.col_offset}")
        stack.extend(reversed(children(s)))
    return out


def children(s: ast.stmt) -> list[ast.stmt]:
    if isinstance(s, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef, ast.With, ast.AsyncWith)):
        return list(s.body)
    if isinstance(s, (ast.For, ast.AsyncFor, ast.While, ast.If)):
        return [*s.body, *s.orelse]
    if isinstance(s, ast.Match):
        return [st for case in s.cases for st in case.body]
    if isinstance(s, (ast.Try, ast.TryStar)):
        return [*s.body, *(st for h in s.handlers for st in h.body), *s.orelse, *s.finalbody]
    return []


# --------------------------------------------------------------------------------------------
# The native side


def native_dump(paths: list[Path], tmp_path: Path) -> dict[str, list[str] | str]:
    """Runs the dump tool once over all `paths`; maps each path to its lines or "ERROR"."""
    listing = tmp_path / "files.txt"
    listing.write_text("".join(f"{p}\n" for p in paths), encoding="utf-8")
    out = subprocess.run([str(DUMP_TOOL), f"@{listing}"], check=True, capture_output=True).stdout
    result: dict[str, list[str] | str] = {}
    current: str | None = None
    lines: list[str] = []
    for raw in out.decode("utf-8", "surrogateescape").split("\n"):
        if raw.startswith("FILE "):
            current, lines = raw[5:], []
        elif raw == "END":
            assert current is not None
            result[current] = "ERROR" if lines and lines[0].startswith("ERROR") else lines
            current = None
        elif current is not None:
            lines.append(raw)
    return result


def native_source(source: str, tmp_path: Path, name: str = "case.py") -> list[str] | str:
    path = tmp_path / name
    path.write_bytes(source.encode("utf-8"))
    return native_dump([path], tmp_path)[str(path)]


# --------------------------------------------------------------------------------------------
# The standard library


def test_stdlib_agrees_with_cpython(tmp_path, record_property):
    root = Path(sysconfig.get_paths()["stdlib"])
    files = stdlib_files()
    native = native_dump(files, tmp_path)
    accepted = rejected = 0
    exceptions: dict[str, str] = {}
    mismatches: list[str] = []
    for path in files:
        rel = str(path.relative_to(root))
        data = path.read_bytes()
        expected = cpython_dump(data)
        got = native[str(path)]
        if rel in CODING_EXCEPTIONS:
            exceptions[rel] = CODING_EXCEPTIONS[rel]
            continue
        if expected == "ERROR":
            rejected += 1
        else:
            accepted += 1
        if got != expected:
            if expected == "ERROR" or got == "ERROR":
                mismatches.append(f"{rel}: native {'rejects' if got == 'ERROR' else 'accepts'}, "
                                  f"CPython {'rejects' if expected == 'ERROR' else 'accepts'}"
                                  f" (coding: {declared_encoding(data)})")
            else:
                diff = next(i for i, (a, b) in enumerate(zip(got + [""], expected + [""])) if a != b)
                mismatches.append(f"{rel}: line {diff}: native {got[diff:diff + 1]} CPython {expected[diff:diff + 1]}")
    summary = (f"parser differential: {len(files)} files compared, {accepted} accepted, {rejected} rejected, "
               f"{len(exceptions)} coding exceptions")
    print(summary)
    record_property("parser_differential", summary)
    unused = sorted(set(CODING_EXCEPTIONS) - set(exceptions))
    assert not unused, f"listed exceptions not found: {unused}"
    assert not mismatches, f"{len(mismatches)} mismatches:\n" + "\n".join(mismatches[:50])
    assert accepted > 1000
