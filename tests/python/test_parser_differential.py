"""The native Python parser against CPython's own `ast.parse`.

Every `.py` file of the running interpreter's standard library (tests and their data files
included) is parsed by both; they must agree on whether the file parses and, for every file
that does, on every statement (kind and start position, at every depth, in order), on function
names, decorators and parameter annotations, and, for every third file, on every expression
and pattern of every statement (kind, operator or name, range, in pre-order). A table of small sources covers grammar corners
the standard library does not reach. CPython is the oracle everywhere: expected verdicts are
computed here, never written down.
"""

from __future__ import annotations

import ast
import os
import re
import subprocess
import sysconfig
import unicodedata
import warnings
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(os.environ.get("VELMORA_BUILD_DIR", REPO / "build" / "skbuild"))
DUMP_TOOL = BUILD_DIR / "velmora_parse_dump"



@pytest.fixture(scope="module", autouse=True)
def dump_tool_is_built() -> None:
    """Without the tree printer there is nothing to compare: every test here fails, never skips."""
    if not DUMP_TOOL.is_file():
        pytest.fail(f"{DUMP_TOOL} is not built (make build builds it; VELMORA_BUILD_DIR names another build)")

# Files whose only disagreement comes from their coding declaration: the native parser reads
# every file as UTF-8 (it checks the declaration as CPython does, but does not decode with a
# declared single-byte codec), so text in another encoding is not valid UTF-8 to it. Keyed by
# path relative to the standard library directory.
CODING_EXCEPTIONS: dict[str, str] = {
    "test/encoded_modules/module_iso_8859_1.py": "declares iso-8859-1 and is not valid UTF-8",
    "test/encoded_modules/module_koi8_r.py": "declares koi8-r and is not valid UTF-8",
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


# The expression lines (X) list every expression and pattern with a detail (operator, constant
# type, attribute or name) and its start, in the order the native walker visits children.
# Child order where it differs from the node's _fields order.
FIELD_ORDER = {
    ast.FunctionDef: ("decorator_list", "type_params", "args", "returns", "body"),
    ast.AsyncFunctionDef: ("decorator_list", "type_params", "args", "returns", "body"),
    ast.ClassDef: ("decorator_list", "type_params", "bases", "keywords", "body"),
}
CONST_KIND = {type(None): "None", bool: "bool", type(...): "ellipsis", int: "int", float: "float", complex: "complex", str: "str", bytes: "bytes"}

def child_nodes(node: ast.AST):
    if isinstance(node, ast.Dict):
        for k, v in zip(node.keys, node.values):
            if k is not None:
                yield k
            yield v
        return
    fields = FIELD_ORDER.get(type(node), node._fields)
    for name in fields:
        value = getattr(node, name, None)
        if isinstance(value, list):
            for item in value:
                if isinstance(item, ast.AST):
                    yield item
        elif isinstance(value, ast.AST):
            yield value

def detail(e: ast.expr) -> str:
    if isinstance(e, (ast.BinOp, ast.UnaryOp, ast.BoolOp)):
        return type(e.op).__name__
    if isinstance(e, ast.Compare):
        return ",".join(type(o).__name__ for o in e.ops)
    if isinstance(e, ast.Constant):
        return CONST_KIND[type(e.value)]
    if isinstance(e, ast.Attribute):
        return e.attr
    if isinstance(e, ast.Name):
        return e.id
    return ""

def expression_line(stmt: ast.stmt) -> str:
    """The X line of a statement: its expressions and patterns in pre-order, not those of nested
    statements."""
    out = ["X"]
    stack = [c for c in child_nodes(stmt) if not isinstance(c, ast.stmt)][::-1]
    while stack:
        n = stack.pop()
        if isinstance(n, (ast.expr, ast.pattern)):
            if isinstance(n, (ast.expr_context, ast.operator)):
                continue
            d = detail(n) if isinstance(n, ast.expr) else ""
            out.append(f"{type(n).__name__}{':' if d else ''}{d}@{n.lineno}:{n.col_offset}-{n.end_lineno}:{n.end_col_offset}")
        kids = [c for c in child_nodes(n) if not isinstance(c, (ast.stmt, ast.expr_context, ast.operator, ast.unaryop, ast.boolop, ast.cmpop))]
        stack.extend(reversed(kids))
    return " ".join(out)


def cpython_dump(data: bytes, expressions: bool = True) -> list[str] | str:
    """The dump lines for `data` (without X lines unless `expressions`), or "ERROR" when
    ast.parse rejects it."""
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
        out.append(f"S {type(s).__name__} {s.lineno} {s.col_offset} {s.end_lineno} {s.end_col_offset}")
        if expressions:
            out.append(expression_line(s))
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
    out = subprocess.run([str(DUMP_TOOL), "--expressions", f"@{listing}"], check=True, capture_output=True).stdout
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
            lines.append(nfkc_names(raw))
    return result


NAME_RE = re.compile(r"(?<=Name:)[^@]+|(?<=^F ).+")


def nfkc_names(line: str) -> str:
    """CPython normalises identifiers to NFKC; the native tree keeps them as written (parse
    verdicts do not depend on it), so names are normalised here before comparing."""
    if line.isascii():
        return line
    return NAME_RE.sub(lambda m: unicodedata.normalize("NFKC", m.group(0)), line)


# --------------------------------------------------------------------------------------------
# The standard library


def test_stdlib_agrees_with_cpython(tmp_path, record_property, report_summary):
    root = Path(sysconfig.get_paths()["stdlib"])
    files = stdlib_files()
    native = native_dump(files, tmp_path)
    accepted = rejected = 0
    exceptions: dict[str, str] = {}
    mismatches: list[str] = []
    for index, path in enumerate(files):
        rel = str(path.relative_to(root))
        data = path.read_bytes()
        # Expressions are compared for every third file (the Python side of that comparison
        # costs more than parsing); statements, functions and verdicts for every file.
        expressions = index % 3 == 0
        expected = cpython_dump(data, expressions)
        got = native[str(path)]
        if not expressions and got != "ERROR":
            got = [line for line in got if not line.startswith("X")]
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
    report_summary(summary)
    unused = sorted(set(CODING_EXCEPTIONS) - set(exceptions))
    assert not unused, f"listed exceptions not found: {unused}"
    assert not mismatches, f"{len(mismatches)} mismatches:\n" + "\n".join(mismatches[:50])
    assert accepted > 1000


# --------------------------------------------------------------------------------------------
# Grammar corners

# Grammar corners, grouped by topic; CPython decides each expected verdict.
CASES = [
    # f-strings (PEP 701)
    "f'{x}'", "f'{x!r}'", "f'{x!r:>10}'", "f'{x=}'", "f'{x = !r:^20}'", "f'{x:{y}}'", "f'{x:{y:{z}}}'",
    "f'{x:{y:{z:{w}}}}'", "f'{}'", "f'{ }'", "f'{x!}'", "f'{x!z}'", "f'{x! r}'", "f'{x!r }'",
    "f'{\"a\"}'", "f'{'a'}'", "f'{f'{f'{1}'}'}'", "f'{x:=1}'", "f'{(x:=1)}'", "f'{lambda x: 1}'",
    "f'{(lambda x: 1)}'", "f'{x[1:2]}'", "f'{ {1: 2}[1] }'", "f'{{}}'", "f'{{x}}'", "f'}'", "f'{'",
    "f'{x}}'", "f'{{x}'", "f'''{\nx\n}'''", "f'{x\n}'", "f'{x #c\n}'", "f'''{x #c\n}'''",
    "f'\\{x}'", "rf'\\{x}'", "f'\\N{BULLET} {x}'", "rf'\\N{x}'", "f'{x:\\n}'", "f'{*a}'", "f'{*a, b}'",
    "f'{yield}'", "f'{x,}'", "f'{x:}'", "f'{x!r=}'", "f'{x=!r=}'", "F'{x}' rb'a'", "f'a' 'b' f'c'",
    "f'{a!=b}'", "f'{a==b=}'", "f'{x:{{y}}}'", "fr'{x}\\'", "f'''{x:{'''", "f'{x:a{y}b}'",
    "f'{1:{2:{3}}}'", "f'{'''a'''}'", "f'{\"\"\"a\"\"\"}'", "f'{x}' f'{y}' 'z'",
    "f'{{{x}}}'", "f'{x:{{}}}'", "f'{x!a}'", "f'{x!s:>{w}.{p}f}'", "f'{x:%H:%M}'",
    # strings
    "b'a' 'b'", "'a' b'b'", "u'a' 'b'", "ur'a'", "Rb'a'", "bR'a'", "BR'a'", "rB'a'", "Fr'a'", "fR'a'", "rF'{x}'",
    "bf'a'", "fb'a'", "uf'a'", "'\\x4'", "'\\x41'", "b'\\x4'", "'\\u12'", "b'\\u12'", "'\\U0010ffff'", "'\\U00110000'",
    "'\\N{LATIN SMALL LETTER A}'", "'\\N'", "'\\N{}'", "b'\\N'", "'\\q'", "b'\\q'", "r'\\x4'", "b'é'", "rb'é'",
    "'''a\nb'''", "'a\nb'", "'a\\\nb'", "'''unterminated", "'unterminated", "\"a\" \"b\"",
    # numbers
    "1_000", "1__0", "1_", "0x_f", "0x", "0b12", "0o8", "0o", "0777", "00", "0_0", "000.5", "1e5", "1e", "1e+", "1.e5",
    "1.5j", "1J", "0xfj", "1if 1else 2", "1and 2", "1or 2", "1in x", "1is x", "1not in x", "1abc", "1.real", "1 .real",
    "1.__class__", "1e5j", "0_7", "09.5", "09", "0e0", ".5", "5.", "1_2.3_4e5_6j", "0b1_0", "0o1_7", "0B1", "0XfF",
    "1for x in y", "[1for x in y]", "0x1for x in y", "1else",
    # tokens and lines
    "x = 1 \\\n + 2", "x = 1 \\ \n", "x = \\", "\\\nx = 1", "x = (1,\n 2)", "x = [1,\n\n 2]", "(", ")", "(]", "x = {1: 2)", "$", "x ? y",
    "a = 1\r\nb = 2\r\n", "a = 1\rb = 2\r", "\ufeffx = 1", "x = 1\x0c\ny = 2", "\x0cx = 1", "if x:\n\x0c  pass",
    "if x:\n\tpass\n        pass", "if x:\n        pass\n\tpass", "if x:\n    \tpass\n\t    pass", "if x:\n  pass\n pass",
    "if x:\n pass\n  pass", "  x = 1", "# only comment", "", "\n\n", "x = 1 # c", "if x:\n  # c\n  pass",
    "if x:\n\n  pass", "if x:\npass", "x = 1;", "x = 1;;", ";", "x = 1; y = 2", "x = 1\n  # c\ny = 2",
    "if True:\n    x = (1,\n2)\n", "x <> y", "x != y", "ñ = 1", "ñame = 1", "x€ = 1", "€ = 1", "ℌ = 1", "a·b = 1", "·a = 1",
    "def ƒ(): pass", "x = 'ñ'", "# ñ\nx = 1", "x = 1 \\\n\n", "x = (1 \\\n)", "if x:\n  \\\n  pass",
    "x = \\\n  1", "`x`", "x = 1 \x00",
    # assignments and targets
    "*a = 1", "*a", "*a, = 1", "a, *b = c", "*a, *b = c", "(*a) = 1", "(*a,) = 1", "[*a] = 1", "[] = 1", "() = 1",
    "a + 1 = 2", "f() = 1", "a.b = 1", "a[1] = 2", "(a) = 1", "((a)) = 1", "(a, b) = c", "[a, (b, c)] = d",
    "a = b = c", "a = yield", "a = yield = b", "yield = 1", "x = *a, b", "x = *a", "x = (*a)", "a := 1", "(a := 1)",
    "x = a := 1", "x = (a := 1)", "(a.b := 1)", "f(a := 1)", "[a := 1]", "{a := 1}", "{a := 1: 2}", "{(a := 1): 2}",
    "a[b := 1]", "a[b := 1 : 2]", "a += 1", "a, b += 1", "(a) += 1", "a.b += 1", "[a] += 1", "*a += 1",
    "x: int", "x: int = 1", "(x): int", "(x, y): int", "x.y: int", "x[0]: int = 1", "[x]: int", "x: int = yield",
    "x: int = *a, b", "x: *int", "a, b: int", "None = 1", "True = 1", "__debug__ = 1", "a.None = 1", "x = 1 = 2",
    "del a", "del a, b", "del (a, b)", "del [a, b]", "del (a)", "del *a", "del a + b", "del f()", "del ()", "del []",
    "del a,", "del", "del a.b, c[1]", "del (a, *b)", "x = yield from y", "yield from", "await x", "x = await y",
    "a, = b", "a.b.c[d](e).f = 1", "f(x).y = 1", "'a'.x = 1", "1 .real = 2", "a if b else c = 1", "lambda: x = 1",
    "not a = 1", "-a = 1", "a < b = 1", "a and b = 1", "(yield) = 1", "[*a, *b] = c",
    # calls
    "f(x for x in y)", "f(x for x in y, 1)", "f(1, x for x in y)", "f((x for x in y), 1)", "f(a=1, b)", "f(**a, b)",
    "f(**a, *b)", "f(*a, **b, c=1)", "f(a=1, *b)", "f(**a, b=1)", "f(a, *b, c, **d)", "f(a.b=1)", "f((a)=1)",
    "f(a=1, a=2)", "f(x for x in y,)", "f(,)", "f(a,,b)", "f(a,)", "f(*)", "f(**)", "f(*a=1)", "f(a := 1, b)",
    "f(a:=1=2)", "f(x=y:=1)", "class A(x for x in y): pass", "class A(): pass", "class A(B, metaclass=M): pass",
    "class A(*b, **c): pass", "f(async for x in y)", "f(x async for x in y)", "f(x for x in y if z if w)",
    "f(x for x in y for z in w)", "f(x for x in *y)", "f(x for x in lambda: y)", "f(x for x in a if b else c)",
    # comprehensions and displays
    "[x for x in y]", "[*x for x in y]", "{*x for x in y}", "{**x for x in y}", "{x: y for x, y in z}",
    "[x for x in y if a if b]", "[(x, y) for x in a for y in b]", "[x async for x in y]", "[x for (x) in y]",
    "[x for x, in y]", "[x for *x in y]", "[x for x.y in z]", "[x for f() in z]", "[x for 1 in z]",
    "[i for i in range(3) if (j := i)]", "[j := i for i in x]", "{x: y := 1 for x in z}", "(x := 1 for y in z)",
    "(*a, b)", "(*a,)", "[*a, *b]", "{*a, *b}", "{**a, 'b': 1, **c}", "{'a': 1, **b,}", "{,}", "[,]", "(,)",
    "{1, 2,}", "{1: 2, 3}", "{1, 2: 3}", "{**a, *b}", "(yield)", "(yield x, y)", "(yield from x)", "((yield))",
    "x = [1, 2, *a, 3]", "x = (1)", "x = (1,)", "x = ()", "x = (,)", "x = 1,", "x = 1,,", "[] []", "a [1]", "a . b",
    "a.  b . c", "f(a)(b)(c)", "a[1][2:3][::4]", "a[:, 1]", "a[1:2, ::3]", "a[]", "a[*b]", "a[*b, c]", "a[*b:c]",
    "a[b, *c] = d", "a[1:2:3:4]", "a[::]", "a[:]", "a[1:]", "a[:2]", "a[x for x in y]", "a[(x for x in y)]",
    # operators
    "a ** -b", "-a ** b", "not not a", "a not in b", "a is not b", "a < b < c", "a if b else c if d else e",
    "a if b", "lambda: (yield)", "lambda: yield", "lambda x=1, y: 0", "lambda *, x: 0", "lambda *: 0",
    "lambda **k, a: 0", "lambda x, /: 0", "lambda /: 0", "lambda x, /, y, *, z: 0", "lambda *a, **k,: 0",
    "lambda x: lambda y: x + y", "a @ b", "a @= b", "a //= b", "a **= b", "a >>= b", "~a", "+-~a", "a -> b",
    "a and not b or c", "not", "a +", "a * * b", "a ** ** b", "await await x", "await -x", "-await x",
    "x = a if b else lambda: c", "x = lambda: a if b else c", "x = not a == b", "x = a == not b",
    # statements
    "if x:\n  pass\nelif y:\n  pass\nelse:\n  pass", "if x: pass\nelse: pass", "if x: pass; pass", "if x: if y: pass",
    "if x:\n  pass\n else:\n  pass", "while x: pass\nelse: pass", "for x in y: pass\nelse: pass", "for x in *a, b: pass",
    "for x in y, z: pass", "for x, in y: pass", "for (x, y) in z: pass", "for x.y in z: pass", "for x() in y: pass",
    "for *x in y: pass", "for *x, y in z: pass", "for x in y if z: pass", "async for x in y: pass",
    "async def f():\n  async for x in y: pass\n  async with a as b: pass\n  await x",
    "with a: pass", "with a as b: pass", "with a as b, c as d: pass", "with (a, b): pass", "with (a as b, c as d): pass",
    "with (a as b, c as d,): pass", "with (a, b) as c: pass", "with (yield): pass", "with (a := 1): pass",
    "with (*a,): pass", "with a as *b: pass", "with a as (b, c): pass", "with a as b.c: pass", "with a as b(): pass",
    "with (a as b): pass", "with (a): pass", "with (): pass", "with a,: pass", "with (a,): pass", "with (a as b) as c: pass",
    "with (\n  open(x) as f,\n  open(y) as g,\n):\n  pass",
    "try:\n  pass\nexcept:\n  pass", "try:\n  pass\nfinally:\n  pass", "try:\n  pass", "try:\n  pass\nelse:\n  pass",
    "try:\n  pass\nexcept E as e:\n  pass\nelse:\n  pass\nfinally:\n  pass", "try:\n  pass\nexcept* E:\n  pass",
    "try:\n  pass\nexcept*:\n  pass", "try:\n  pass\nexcept E:\n  pass\nexcept* F:\n  pass", "try:\n  pass\nexcept E, F:\n  pass",
    "try:\n  pass\nexcept (E, F) as e:\n  pass", "try:\n  pass\nexcept E as e.x:\n  pass", "try:\n  pass\nexcept E as (e):\n  pass",
    "try:\n  pass\nexcept:\n  pass\nexcept E:\n  pass", "try:\n  pass\nexcept * E as e:\n  pass",
    "return", "return 1, 2", "return *a, b", "return *a", "raise", "raise E", "raise E from F", "raise E, F", "raise from E",
    "assert x", "assert x, y", "assert (x, y)", "assert", "assert x, y, z", "global x", "global x, y", "global", "global x.y",
    "nonlocal x", "pass", "break", "continue", "import a", "import a.b.c", "import a as b", "import a.b as c", "import a, b as c",
    "import (a)", "import a.b as c.d", "import .a", "import *", "from a import b", "from a import (b, c)",
    "from a import (b, c,)", "from a import b,", "from a import (b)", "from a import ()", "from . import a", "from .. import a",
    "from ... import a", "from .... import a", "from .a.b import c", "from a import *", "from a import (*)", "from . import *",
    "from a import b as c, d", "from import a", "from a.b import c as d", "from __future__ import braces", "import a . b",
    "from a . b import c",
    # functions and classes
    "def f(): pass", "def f(a, b=1, *c, d, e=2, **f): pass", "def f(a, /, b): pass", "def f(a=1, /, b): pass",
    "def f(a=1, /, b=2): pass", "def f(/): pass", "def f(a, /, /): pass", "def f(*, a): pass", "def f(*): pass", "def f(*,): pass",
    "def f(*, **k): pass", "def f(**k, a): pass", "def f(**k,): pass", "def f(*a, /): pass", "def f(a,): pass", "def f(,): pass",
    "def f(a=1, b): pass", "def f(*a=1): pass", "def f(**k=1): pass", "def f(a: int = 1, *b: str, c: 'x', **d: float) -> None: pass",
    "def f(*args: *Ts): pass", "def f(a: *Ts): pass", "def f(**k: *Ts): pass", "def f[T](): pass", "def f[T: int](): pass",
    "def f[T: (int, str)](): pass", "def f[*Ts](): pass", "def f[**P](): pass", "def f[T = int](): pass", "def f[*Ts = *tuple[int]](): pass",
    "def f[**P = [int]](): pass", "def f[](): pass", "def f[T,](): pass", "def f[*Ts: int](): pass", "def f[**P: int](): pass",
    "class A[T]: pass", "class A[T](B): pass", "type X = int", "type X[T] = list[T]", "type X[T: int = bool] = T", "type = 1",
    "type.x = 1", "type(x)", "type X", "type X = ", "type x.y = 1", "print(type)", "def f(a, a): pass", "def f() -> : pass",
    "@dec\ndef f(): pass", "@dec.attr(1)[2]\nclass A: pass", "@(yield)\ndef f(): pass", "@x := y\ndef f(): pass",
    "@lambda f: f\ndef g(): pass", "@a if b else c\ndef f(): pass", "@\ndef f(): pass", "@dec\n\ndef f(): pass",
    "@dec\nx = 1", "@dec\nasync def f(): pass", "async def f(): await x", "async with a: pass", "async x = 1", "async = 1",
    "def f():\n  return\ndef g(): pass", "class A:\n  def f(self): pass\n  @property\n  def g(self): pass",
    "def f():\n    x = 1\n  y = 2", "def f():\n  '''doc'''\n  pass", "def f(): return lambda: (yield)",
    # match
    "match x:\n case 1: pass", "match x:\n case -1: pass", "match x:\n case 1+2j: pass", "match x:\n case -1-2j: pass",
    "match x:\n case 1+2: pass", "match x:\n case 1j+2j: pass", "match x:\n case 'a' 'b': pass", "match x:\n case f'a': pass",
    "match x:\n case b'a': pass", "match x:\n case None | True | False: pass", "match x:\n case a: pass", "match x:\n case _: pass",
    "match x:\n case a.b: pass", "match x:\n case a.b.c(): pass", "match x:\n case (1): pass", "match x:\n case (1,): pass",
    "match x:\n case (): pass", "match x:\n case []: pass", "match x:\n case [a, *rest]: pass", "match x:\n case [*_, a]: pass",
    "match x:\n case *a, b: pass", "match x:\n case a, *b: pass", "match x:\n case *a: pass", "match x:\n case (*a): pass",
    "match x:\n case a, b: pass", "match x:\n case {}: pass", "match x:\n case {'a': 1, **rest}: pass", "match x:\n case {**rest}: pass",
    "match x:\n case {**rest,}: pass", "match x:\n case {**rest, 'a': 1}: pass", "match x:\n case {a.b: 1}: pass",
    "match x:\n case {a: 1}: pass", "match x:\n case {-1: 1, 1+2j: 2, None: 3}: pass", "match x:\n case Point(x=1, y=2): pass",
    "match x:\n case Point(1, y=2): pass", "match x:\n case Point(x=1, 2): pass", "match x:\n case Point(x=1,): pass",
    "match x:\n case str() | bytes(): pass", "match x:\n case [a] as b: pass", "match x:\n case a as _: pass",
    "match x:\n case a as b.c: pass", "match x:\n case 1 | 2 as c: pass", "match x:\n case x if x > 0: pass",
    "match x:\n case x if (y := x): pass", "match x:\n case a.b(c=d.e): pass", "match x:\n case {'a': [1, {'b': c}]}: pass",
    "match x, y:\n case a, b: pass", "match *x, y:\n case a: pass", "match *x:\n case a: pass", "match x,:\n case a: pass",
    "match x:\n  case 1:\n    pass\n  case 2:\n    pass", "match x:\npass", "match x:\n pass", "match = 1", "match.x = 1",
    "match(x)", "match[x]", "match x", "match(x):\n case 1: pass", "case = 1", "match x:\n case a.b = 1: pass",
    "match x:\n case 1 + 2j | 3: pass", "match x:\n case -0j: pass", "match x:\n case 0x10: pass", "match x:\n case a=1: pass",
    "match x:\n case (a as b, c): pass", "match x:\n case (a | b) as c: pass", "match x:\n case [1, 2] | [3]: pass",
    "match x:\n case A.B(): pass", "match x:\n case A(B(C())): pass", "match x:\n case {1: _, 2: _}: pass",
    "match x:\n case (x): pass", "match x:\n case {1: x, **_}: pass", "match x:\n case -a: pass", "match x:\n case a + 1: pass",
    "match lambda: x:\n case 1: pass", "match not x:\n case 1: pass", "match x if y else z:\n case 1: pass",
    "match a := b:\n case 1: pass", "match (a := b):\n case 1: pass", "match x:\n case *_: pass",
    # misc keywords
    "print 'x'", "exec 'x'", "x = yield", "def f(): x = yield", "True", "None.x", "...", "x = ...", "a.True", "a.match",
    "not x", "x if y else z", "(x for x in y)", "x[1:2]", "x = -1", "x = +1", "del x[0], y.z",
]
CASES += [
    "x = " + "(" * 200 + "1" + ")" * 200, "x = " + "(" * 201 + "1" + ")" * 201, "x = " + "[" * 200 + "]" * 200,
    "x = " + "-" * 1000 + "1", "x = " + "not " * 1000 + "1", "x = " + "lambda: " * 500 + "1",
    "x = " + "1 if 1 else " * 1000 + "1", "x = " + "2**" * 1000 + "1", "x = " + "f'{" * 100 + "1" + "}'" * 100,
    "x = " + "f'{" * 149 + "1" + "}'" * 149, "x = " + "f'{" * 150 + "1" + "}'" * 150,
    "".join(" " * i + "if x:\n" for i in range(99)) + " " * 99 + "pass\n",
    "".join(" " * i + "if x:\n" for i in range(100)) + " " * 100 + "pass\n",
    "x = " + "+".join(["a"] * 5000), "x = a" + ".b" * 5000, "x = f" + "()" * 5000, "x = a" + "[0]" * 5000,
    "x = " + " and ".join(["a"] * 5000), "x = " + " < ".join(["a"] * 5000),
    "x = {" + ", ".join(f"'k{i}': {i}" for i in range(3000)) + "}",
    "x = " + "(1," * 150 + ")" * 150,
]
CASES += [
    # the "<>" operator exists only under a future import that ast.parse does not honour
    "from __future__ import barry_as_FLUFL\n1 <> 2", "from __future__ import barry_as_FLUFL\n1 != 2",
    # odd files
    "\ufeff", "\ufeff\n", "if x:\r  pass\r", "if x:\r\n  pass", "x = 1\r\n\r\n", "if x:\n  pass", "if x:\n  if y:\n    pass",
    "x = '\\\r\n'", "x = '''a\r\nb'''", "# c\x0c\nx = 1", "x = 1 #\x00", "\n\n\nx = 1\n\n\n", "  \n\tx = 1",
    "x = [\n\t1,\n        2,\n]", "if x:\n\tif y:\n\t\tpass\n\telse:\n\t\tpass", "class A:\n\tdef f(self):\n\t\treturn 1",
    # literals
    "1e1_0", "1_000.000_1", ".1_0", "0x_1_f", "1__000", "1_e5", "1e_5", "1.e", "0.", "0e", "0j", "00j", "09j", "0_9", "0b_", "0o_7",
    "123456789012345678901234567890123456789", "0xFFFFFFFFFFFFFFFFFFFFFFFF", "1.7976931348623157e+309", "u'x' U'y'",
    "'\\N{LATIN SMALL LETTER A'", "'\\N{'", "b'\\N{x}'", "'\\U0001F600'", "'\\uD800'", "'\\777'", "b'\\777'",
    # expressions and statements
    "a[...]", "a[..., 1]", "a[:, ...]", "[x for x in (y := z)]", "with a as (b, c): pass", "from .  import x", "from . a import b",
    "class A(metaclass=M, *bases): pass", "print(*args, sep='')", "lambda a, /, b=1, *c, d, e=2, **f: 0", "x = yield",
    "async def f():\n  return [x async for x in y if await x]", "async def f():\n  yield from x", "def f():\n  x = yield from y",
    "@(x := y)\ndef f(): pass", "@x[0].y(z)\ndef f(): pass", "x = not a in b", "x = a < b > c != d", "x = -x ** -y",
    "x = a if b else (yield)", "x = [(yield)]", "f(**{'a': 1})", "f(*[], **{})", "x = {**{}}", "x = {*()}",
    "x = (a for b in c if d for e in f)", "x = [i for i in range(10) if i if not i]", "assert (yield)",
    "raise E from (yield)", "for x in (yield): pass", "while (yield): pass", "del a[0], a.b, (c), [d]", "x = a.b.c.d(e)(f)[g]",
    "match (x):\n case 1: pass", "match [x]:\n case 1: pass", "match {x}:\n case 1: pass", "match -x:\n case 1: pass",
    "match x:\n case {'a': _, **rest}: pass", "match x:\n case 1 | (2 | 3): pass", "match x:\n case ((1)): pass",
    "match x:\n case [(a, b), *c]: pass", "match x:\n case A(a, b, c=d, e=f): pass", "match x:\n case -1 + 0j: pass",
    "match x:\n case 'a' 'b' f'c': pass", "match x:\n case True | False | None: pass", "match x:\n case a.b.c.d: pass",
    "type X[**P, *Ts, T: int = str] = Callable[P, T]", "class A[T: (int, str) = int, *Ts = *tuple[int, ...]]: pass",
    "def f[T](x: T) -> T: return x", "type X = lambda: 1", "type X = yield", "type X = (yield)",
]

CASES += [
    # empty literals and line continuations among f-string parts
    "'' f'{x}' ''", "'a' '' f'{x}'", "f'{x}' '' 'a'", "'' '' f'{x}'", "f'' f'{x}'", "f'{x}' f''", "f'\\\r'", "f'a\\\nb{x}'",
    "f' els''{x:del {" + "'''", "'' f'{\"\" \"\"}' ''",
    # \N{...} names are checked for their characters only: a misspelt name made of letters, digits,
    # spaces and hyphens passes (there is no Unicode name database here)
    "'\\N{LA:=TIN SMALL LETTER A}'", "f'\\N{BULL *ET} {x}'",
]

# CPython's limit on tree depth counts from the caller's own stack depth, so these stay well
# clear of the boundary (about 10,000 levels).
CASES += ["x = " + "+".join(["a"] * 9000), "x = " + "+".join(["a"] * 11000), "x = a" + ".a" * 9000, "x = a" + ".a" * 11000,
          "f" + "()" * 9000, "f" + "()" * 11000, "x = a" + "[0]" * 9000, "x = a" + "[0]" * 11000,
          "def f():\n  return " + "+".join(["a"] * 9000), "def f():\n  return " + "+".join(["a"] * 11000)]


@pytest.fixture(scope="module")
def native_cases(tmp_path_factory) -> list[list[str] | str]:
    directory = tmp_path_factory.mktemp("cases")
    paths = []
    for i, source in enumerate(CASES):
        path = directory / f"case{i}.py"
        path.write_bytes(source.encode("utf-8"))
        paths.append(path)
    native = native_dump(paths, directory)
    return [native[str(p)] for p in paths]


@pytest.mark.parametrize("index", range(len(CASES)), ids=lambda i: f"{i}:{CASES[i][:40]!r}")
def test_grammar_corner_agrees_with_cpython(index, native_cases):
    source = CASES[index]
    expected = cpython_dump(source.encode("utf-8"))
    got = native_cases[index]
    if expected == "ERROR" or got == "ERROR":
        verdict = {True: "rejects", False: "accepts"}
        assert got == expected, f"CPython {verdict[expected == 'ERROR']}, native {verdict[got == 'ERROR']}: {source[:200]!r}"
    else:
        assert got == expected, source[:200]


# Coding declarations, as bytes; CPython decides each verdict.
CODING_CASES: list[bytes] = [b'x = 1\n# coding: uft-8\n', b'\n# coding: uft-8\n', b'#!py\n# coding: uft-8\n', b'# a\n# b\n# coding: uft-8\n', b'# coding: rot13\n', b'# coding: hex\n', b'# coding: UTF8\n', b'\xef\xbb\xbf# coding: utf-8-sig\n', b'\xef\xbb\xbf# coding: UTF_8\n', b'\xef\xbb\xbf# coding: latin-1\n', b'  # vim: set fileencoding=ascii :\n', b'# coding=Latin_1\n', b'# coding: cp1252\n', b'# coding: utf-8-foo\n', b'x = 1 # coding: uft-8\n', b'\x0c# coding: uft-8\n', b'  \n# coding: uft-8\n', b'\\\n# coding: uft-8\n',
 b'# coding: ascii\nx = "\xc3\xa9"\n', b'# coding: us-ascii\nx = 1\n', b'# -*- coding: koi8-r -*-\nx = 1\n', b'# coding: latin-1\nx = "\xc3\xa9"\n', b'\xef\xbb\xbf# coding: utf8\n', b'# coding:\n', b'# coding: \n', b'#coding:utf-8\r\n', b'# coding: utf_8\n', b'# coding: UTF-8\n', b'# coding: iso8859_15\n', b'# coding: mbcs\n', b'# coding: cp65001\n', b'# coding: unicode_escape\n', b'# coding: utf-16\nx=1\n', b'# coding: idna\n', b'# coding: punycode\n', b'# coding: undefined\n', b'# coding: base64\n', b'#\r# coding: uft-8\n', b'# coding: latin-1-foo\n', b'# coding: ISO_8859-1:1987\n', b'# coding: euc_jp\n', b'# coding: big5hkscs\n']


@pytest.fixture(scope="module")
def native_coding_cases(tmp_path_factory) -> list[list[str] | str]:
    directory = tmp_path_factory.mktemp("coding")
    paths = []
    for i, data in enumerate(CODING_CASES):
        path = directory / f"coding{i}.py"
        path.write_bytes(data)
        paths.append(path)
    native = native_dump(paths, directory)
    return [native[str(p)] for p in paths]


@pytest.mark.parametrize("index", range(len(CODING_CASES)), ids=lambda i: f"{i}:{CODING_CASES[i][:30]!r}")
def test_coding_declaration_agrees_with_cpython(index, native_coding_cases):
    data = CODING_CASES[index]
    expected = cpython_dump(data)
    got = native_coding_cases[index]
    assert (got == "ERROR") == (expected == "ERROR"), data


# --------------------------------------------------------------------------------------------
# Mutated sources: pieces of the standard library with tokens deleted, repeated, swapped or
# inserted, mostly invalid, to reach error paths no real file does. Seeded, so reproducible.

MUTATION_TOKENS = re.compile(r"\s+|\w+|'[^'\n]*'|\"[^\"\n]*\"|\*\*=?|//=?|->|:=|[-+*/%@&|^<>=!]=|<<=?|>>=?|\.\.\.|.", re.S)
INSERTIONS = ["(", ")", ",", ":", "*", "**", "=", " if ", " else ", " async ", " await ", "yield ", " lambda ",
              " for ", " in ", " not ", " is ", "{", "}", "[", "]", "f'", "'", "\n", "  ", "\t", ";", "@", ":=",
              " match ", " case ", " type ", "_", " as ", "/", "->", "...", "\\\n"]


def mutated_samples(count: int, seed: int) -> list[str]:
    import random

    rng = random.Random(seed)
    files = [f for f in stdlib_files() if f.stat().st_size < 30000]
    samples = []
    while len(samples) < count:
        try:
            text = rng.choice(files).read_text("utf-8")
        except (UnicodeDecodeError, OSError):
            continue
        lines = text.split("\n")
        first = rng.randrange(len(lines))
        tokens = MUTATION_TOKENS.findall("\n".join(lines[first:first + rng.randrange(1, 25)]))
        for _ in range(rng.randrange(1, 3)):
            if not tokens:
                break
            k = rng.randrange(len(tokens))
            op = rng.random()
            if op < 0.3:
                del tokens[k]
            elif op < 0.6:
                tokens.insert(k, rng.choice(tokens))
            elif op < 0.8:
                j = rng.randrange(len(tokens))
                tokens[k], tokens[j] = tokens[j], tokens[k]
            else:
                tokens.insert(k, rng.choice(INSERTIONS))
        sample = "".join(tokens)
        # A misspelt \N{...} name is an error only with the Unicode name database.
        if "\\N{" not in sample:
            samples.append(sample)
    return samples


def test_mutated_sources_agree_with_cpython(tmp_path):
    samples = mutated_samples(2000, seed=7)
    paths = []
    for i, sample in enumerate(samples):
        path = tmp_path / f"mutated{i}.py"
        path.write_bytes(sample.encode("utf-8", "surrogatepass"))
        paths.append(path)
    native = native_dump(paths, tmp_path)
    mismatches = []
    accepted = 0
    for path, sample in zip(paths, samples):
        expected = cpython_dump(path.read_bytes())
        accepted += expected != "ERROR"
        if native[str(path)] != expected:
            mismatches.append(repr(sample[:300]))
    assert 0 < accepted < len(samples), "the samples should mix valid and invalid sources"
    assert not mismatches, f"{len(mismatches)} of {len(samples)} differ:\n" + "\n".join(mismatches[:10])
