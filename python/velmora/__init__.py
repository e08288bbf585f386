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

__all__ = sorted([*_LAZY, "fixtures", "marks", "outcomes"])


def __getattr__(name: str):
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
