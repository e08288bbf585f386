"""The public API as a user writes it, checked by mypy (see test_typing.py); never run.

Each decorated function is assigned to a variable of its exact callable type: if a decorator lost the
signature (returned `Any`, `object` or a looser callable), the assignment or a call below would fail
the check, and so would a wrong argument.
"""

from collections.abc import Callable, Coroutine, Iterator
from typing import Any

import velmora
from velmora import Fixture, MonkeyPatch, fixture, mark, param, raises


@velmora.fixture
def number() -> int:
    return 1


@velmora.fixture(shared=True, name="base_url")
def url() -> str:
    return "http://localhost"


@fixture(scope="module", params=[1, 2])
def connection(url: Fixture[str]) -> Iterator[bytes]:
    yield url.encode()


@velmora.fixtures.fixture(autouse=True)
async def ready() -> bool:
    return True


@mark.slow
@mark.timeout(5)
@velmora.mark.skip(reason="not here")
@velmora.mark.xfail(strict=True, raises=ValueError)
@velmora.mark.usefixtures("number")
@velmora.mark.inprocess
@velmora.parametrize("a, b", [(1, 2), param(3, 4, id="big", marks=velmora.mark.slow)], ids=["small", "big"])
@velmora.mark.parametrize(c=["x", "y"])
def test_add(a: int, b: int, c: str, number: Fixture[int]) -> None:
    assert a < b


@mark.skip
def test_skipped_bare(x: float) -> str:
    return str(x)


@mark.xfail
@mark.custom("argument", key=1)
class TestThings:
    def test_method(self, number: Fixture[int]) -> None:
        with raises(ValueError, match="bad") as info:
            raise ValueError("bad")
        caught: ValueError = info.value
        assert caught.args and info.typename == "ValueError"

    def test_patch(self, monkeypatch: MonkeyPatch) -> None:
        monkeypatch.setenv("NAME", "value")

    def test_output(self, capsys: velmora.CaptureFixture[str], caplog: velmora.LogCaptureFixture) -> None:
        captured: velmora.CaptureResult[str] = capsys.readouterr()
        text: str = captured.out + caplog.text
        assert not text


def test_helpers() -> None:
    assert 0.1 + 0.2 == velmora.approx(0.3)
    with velmora.warns(UserWarning):
        pass
    velmora.skip("never")


def test_outcomes_end_the_test() -> int:
    velmora.fail("stop")  # NoReturn: no missing-return error below


number_type: Callable[[], int] = number
url_type: Callable[[], str] = url
connection_type: Callable[[str], Iterator[bytes]] = connection
ready_type: Callable[[], Coroutine[Any, Any, bool]] = ready
test_add_type: Callable[[int, int, str, int], None] = test_add
test_skipped_bare_type: Callable[[float], str] = test_skipped_bare
things_type: type[TestThings] = TestThings
