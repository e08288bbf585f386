"""`query fixtures` lists the fixtures test modules define, read from their source, with the fields
the companion package registers for them when it collects the module."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

from e2e_support import write_project

MODULE = '''
import velmora
import velmora as v
from velmora import fixture, fixture as fx

SHARED = True


def identity(f):
    return f


@velmora.fixture
def plain() -> int:
    """One line."""
    return 1


@v.fixture(shared=True)
def shared_one() -> int:
    """
    Summary after a blank line.

    Details.
    """
    return 2


@fixture(autouse=True, name="renamed")
async def original() -> int:
    """\tTabbed   summary\t with\ttabs   \n  next"""
    return 3


@fx(shared=1, autouse="")
def truthy() -> int:
    return 4


@identity
@velmora.fixture()
def wrapped():
    yield 5


@velmora.fixture
async def agen():
    """caf\\xe9\\u2028second"""
    yield 6


@velmora.fixture
def redefined() -> int:
    return 7


def redefined():
    return 8


def late() -> int:
    return 9


@velmora.fixture
def late() -> int:
    """The fixture came second."""
    return 10


@velmora.fixture
def deleted() -> int:
    return 11


del deleted

if SHARED:
    @velmora.fixture(shared=False)
    def conditional() -> int:
        return 12


@velmora.fixture(shared=SHARED)
def unknown_shared() -> int:
    return 13


class Base:
    @velmora.fixture
    def from_base(self) -> int:
        """Defined on a base class."""
        return 14


class TestA(Base):
    @velmora.fixture(autouse=True)
    def own(self) -> int:
        return 15

    def test_one(self, own, from_base, plain, shared_one, renamed, truthy, wrapped, agen, late):
        pass


class TestB(TestA):
    @staticmethod
    @velmora.fixture
    def hidden() -> int:
        return 16

    def test_two(self):
        pass


class TestNoTests:
    @velmora.fixture
    def unused(self) -> int:
        return 17


class M1:
    @velmora.fixture
    def m1(self) -> int:
        return 18


class M2(M1):
    @velmora.fixture
    def m2(self) -> int:
        return 19


class M3(M1):
    @velmora.fixture
    def m3(self) -> int:
        return 20


class TestDiamond(M2, M3):
    def test_d(self, m1, m2, m3):
        pass


def test_module(conditional, unknown_shared):
    pass
'''

# What the companion package registers once it has collected the module.
REGISTERED = """
import json, sys
from velmora._bridge import conftest_loader, importer, query_bridge
session, _ = conftest_loader.create_session(sys.argv[2:])
importer.collect_module(sys.argv[1], session, False)
entries = query_bridge.fixture_entries(session._registry)
print(json.dumps([e for e in entries if e["origin"] in ("module", "class")]))
"""


def registered(path: Path, conftests: list[Path]) -> list[dict[str, str]]:
    out = subprocess.run([sys.executable, "-c", REGISTERED, str(path), *map(str, conftests)], capture_output=True,
                         text=True, check=True, cwd=path.parent)
    return json.loads(out.stdout)


def test_module_fixtures_match_what_collection_registers(velmora, tmp_path):
    root = write_project(tmp_path, {
        "pyproject.toml": "",
        "tests/conftest.py": "import velmora\n\n@velmora.fixture\ndef from_conftest() -> int:\n    return 0\n",
        "tests/test_fx.py": MODULE,
    })
    root = root.resolve()
    path = root / "tests" / "test_fx.py"
    listed = velmora("query", "fixtures", "--format", "jsonl", cwd=root)
    assert listed.returncode == 0, listed.stderr
    entries = [json.loads(line) for line in listed.stdout.split("\n") if line]
    assert "from_conftest" in [e["name"] for e in entries if e["origin"] == "conftest"]
    ours = [e for e in entries if e["origin"] in ("module", "class")]
    theirs = registered(path, [root / "tests" / "conftest.py"])

    assert [e["name"] for e in ours] == [e["name"] for e in theirs]
    assert [e["name"] for e in theirs] == [
        "plain", "shared_one", "renamed", "truthy", "wrapped", "agen", "late", "conditional", "unknown_shared",
        "from_base", "own", "m1", "m3", "m2"]
    for mine, truth in zip(ours, theirs):
        if mine["name"] == "unknown_shared":
            # shared=SHARED: only the import knows; the field is left out rather than guessed.
            assert "shared" not in mine
            truth = {k: v for k, v in truth.items() if k != "shared"}
        assert mine == truth

    # The tests run with them, and -E selects among them as among the others.
    assert velmora(cwd=root).returncode == 0
    selections = {
        "shared()": ["shared_one", "truthy"],
        "autouse() & source(test_fx)": ["renamed", "own"],
        "async() & !name(renamed)": ["agen"],
        "name(/^m[0-9]$/)": ["m1", "m3", "m2"],
    }
    for expression, expected in selections.items():
        result = velmora("query", "fixtures", "-E", expression, cwd=root)
        assert result.returncode == 0, result.stderr
        assert result.stdout.split() == expected, expression
    count = velmora("query", "fixtures", "--count", "-E", "source(test_fx)", cwd=root)
    assert count.stdout == "14 fixtures\n"


def test_module_fixtures_of_every_test_file_and_none_from_broken_ones(velmora, tmp_path):
    root = write_project(tmp_path, {
        "pyproject.toml": "",
        "test_a.py": "import velmora\n\n@velmora.fixture\ndef alpha() -> int:\n    return 1\n\n"
                     "def test_a(alpha):\n    pass\n",
        "sub/test_b.py": "from velmora import fixture\n\n@fixture(name='beta')\ndef b() -> int:\n    return 2\n\n"
                         "def test_b(beta):\n    pass\n",
        "test_broken.py": "import velmora\n\n@velmora.fixture\ndef gamma(:\n",
        "helper.py": "import velmora\n\n@velmora.fixture\ndef not_a_test_module() -> int:\n    return 3\n",
    })
    result = velmora("query", "fixtures", "-E", "!source(_bridge)", cwd=root)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "beta\nalpha\n"  # files in discovery order
    inspected = velmora("query", "fixtures", "--inspect", "alpha", cwd=root).stdout
    assert "def alpha() -> int:" in inspected and "  source:       " in inspected
