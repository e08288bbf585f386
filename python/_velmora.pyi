"""The native core of the velmora test runner (the extension module `_velmora`)."""

import ast
from collections.abc import Sequence

def run(args: Sequence[str], /) -> int:
    """Run the velmora command line with `args` (without the program name); return the exit code."""

def rewrite_asserts(source: str, filename: str) -> tuple[ast.Module, dict[str, list[int]]]:
    """Parse `source` and rewrite its assert statements into checks that carry the compared values.

    Also returns, per outermost test function name, the lines of its asserts without a message.
    """

def builtin_markers() -> list[str]:
    """The marker names the runner itself understands."""
