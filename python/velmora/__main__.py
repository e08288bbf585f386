"""The `velmora` command: hands the arguments to the native core and exits with its code."""

import os
import sys


def main() -> int:
    import _velmora

    code = _velmora.run(sys.argv[1:])
    if "velmora._bridge" not in sys.modules:
        # No code of the project was loaded (a query, a report merge, help...): the interpreter's
        # teardown, a full garbage collection and every module torn down, has nothing to finalize.
        _exit_now(code)
    return code


def _exit_now(code: int) -> None:
    try:
        sys.stdout.flush()
        sys.stderr.flush()
    except OSError:
        return  # the normal exit reports it
    os._exit(code)


if __name__ == "__main__":
    sys.exit(main())
