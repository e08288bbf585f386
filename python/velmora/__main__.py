"""The `velmora` command: hands the arguments to the native core and exits with its code."""

import sys


def main() -> int:
    import _velmora

    return _velmora.run(sys.argv[1:])


if __name__ == "__main__":
    sys.exit(main())
