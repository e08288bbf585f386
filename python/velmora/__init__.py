"""velmora: a fast test runner for Python projects.

The console command imports this package on every start, so nothing is imported here eagerly:
the test API (`fixture`, `mark`, `parametrize`, ...) is loaded on first attribute access.
"""

# public name -> (submodule, attribute); __version__ is the installed package's, from pyproject.toml.
_LAZY = {
    "fixture": ("velmora.fixtures", "fixture"),
    "Fixture": ("velmora.fixtures", "Fixture"),
    "SharedFixtureMutationError": ("velmora.fixtures", "SharedFixtureMutationError"),
    "mark": ("velmora.marks", "mark"),
    "parametrize": ("velmora.marks", "parametrize"),
    "param": ("velmora.marks", "param"),
    "raises": ("velmora.outcomes", "raises"),
    "skip": ("velmora.outcomes", "skip"),
    "xfail": ("velmora.outcomes", "xfail"),
    "fail": ("velmora.outcomes", "fail"),
    "approx": ("velmora.approx", "approx"),
    "importorskip": ("velmora.outcomes", "importorskip"),
    "ExceptionInfo": ("velmora.outcomes", "ExceptionInfo"),
    "MonkeyPatch": ("velmora.monkeypatch", "MonkeyPatch"),
    "CaptureFixture": ("velmora.capture", "CaptureFixture"),
    "CaptureResult": ("velmora.capture", "CaptureResult"),
    "LogCaptureFixture": ("velmora.logcapture", "LogCaptureFixture"),
    "WarningsRecorder": ("velmora.recwarn", "WarningsRecorder"),
    "warns": ("velmora.recwarn", "warns"),
    "deprecated_call": ("velmora.recwarn", "deprecated_call"),
}

__all__ = [
    "CaptureFixture",
    "CaptureResult",
    "ExceptionInfo",
    "Fixture",
    "LogCaptureFixture",
    "MonkeyPatch",
    "SharedFixtureMutationError",
    "WarningsRecorder",
    "approx",
    "deprecated_call",
    "fail",
    "fixture",
    "fixtures",
    "importorskip",
    "mark",
    "marks",
    "outcomes",
    "param",
    "parametrize",
    "raises",
    "skip",
    "warns",
    "xfail",
]

# Type checkers read the names from here; at run time they come from `__getattr__` below, on first
# use. A plain constant rather than `typing.TYPE_CHECKING`: the console command must not import
# `typing` just to start.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from velmora import fixtures as fixtures
    from velmora import marks as marks
    from velmora import outcomes as outcomes
    from velmora.approx import approx as approx
    from velmora.capture import CaptureFixture as CaptureFixture
    from velmora.capture import CaptureResult as CaptureResult
    from velmora.fixtures import Fixture as Fixture
    from velmora.fixtures import SharedFixtureMutationError as SharedFixtureMutationError
    from velmora.fixtures import fixture as fixture
    from velmora.logcapture import LogCaptureFixture as LogCaptureFixture
    from velmora.marks import mark as mark
    from velmora.marks import param as param
    from velmora.marks import parametrize as parametrize
    from velmora.monkeypatch import MonkeyPatch as MonkeyPatch
    from velmora.outcomes import ExceptionInfo as ExceptionInfo
    from velmora.outcomes import fail as fail
    from velmora.outcomes import importorskip as importorskip
    from velmora.outcomes import raises as raises
    from velmora.outcomes import skip as skip
    from velmora.outcomes import xfail as xfail
    from velmora.recwarn import WarningsRecorder as WarningsRecorder
    from velmora.recwarn import deprecated_call as deprecated_call
    from velmora.recwarn import warns as warns
del TYPE_CHECKING


def __getattr__(name: str) -> object:
    if name == "__version__":
        from importlib.metadata import version

        globals()[name] = value = version("velmora")
        return value
    target = _LAZY.get(name)
    if target is None:
        if name in ("fixtures", "marks", "outcomes"):
            import importlib

            return importlib.import_module(f"velmora.{name}")
        raise AttributeError(f"module 'velmora' has no attribute {name!r}")
    import importlib

    value = getattr(importlib.import_module(target[0]), target[1])
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted({*globals(), *_LAZY, "fixtures", "marks", "outcomes", "__version__"})
