"""The floor a runner is measured against: import every test module of a generated suite and call
its test functions directly, with no framework in between.

It knows the generated suite's shapes (bench/gen_suite.py): `test_param_0` takes `value` from
range(6), fixture tests take `numbers` and `settings`, test classes get a fresh instance per method.

    python bench/bare_loop.py SUITE_DIR
"""

from __future__ import annotations

import importlib
import sys
from pathlib import Path


def main(suite: Path) -> int:
    tests = suite / "tests"
    sys.path.insert(0, str(tests))
    settings = {"retries": 3, "name": "bench"}
    called = 0
    for path in sorted(tests.glob("test_*.py")):
        module = importlib.import_module(path.stem)
        for name, obj in list(vars(module).items()):
            if name.startswith("test_") and callable(obj):
                target = getattr(obj, "__wrapped__", obj)
                params = target.__code__.co_varnames[: target.__code__.co_argcount]
                if params == ("value",):
                    for value in range(6):
                        target(value)
                        called += 1
                elif params:
                    target(list(range(settings["retries"])), settings)
                    called += 1
                else:
                    target()
                    called += 1
            elif name.startswith("Test") and isinstance(obj, type):
                for method in [m for m in vars(obj) if m.startswith("test_")]:
                    getattr(obj(), method)()
                    called += 1
    print(f"{called} tests called")
    return 0


if __name__ == "__main__":
    sys.exit(main(Path(sys.argv[1])))
