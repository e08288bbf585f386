"""Importing a file by path: the module name, `sys.path`, and readable import errors.

A file's module name follows its packages: walking up from the file while the directory holds an
`__init__.py` gives the dotted name, and the first directory without one goes to the front of
`sys.path` (so `import helpers` next to a test works). When that name is already taken by another
file (two `conftest.py` files, or `test_util.py` in two unrelated directories), the file is loaded
under a name of its own instead of failing.
"""

from __future__ import annotations

import os
import sys
from typing import Any

from velmora._bridge import rewrite_hook

_PACKAGE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def module_name_for(path: str) -> tuple[str, str]:
    """(directory to put on sys.path, dotted module name) of a source file."""
    directory, filename = os.path.split(path)
    stem = filename[:-3] if filename.endswith(".py") else filename
    parts = [] if stem == "__init__" else [stem]
    while os.path.isfile(os.path.join(directory, "__init__.py")):
        directory, package = os.path.split(directory)
        parts.insert(0, package)
        if not package:
            break
    return directory, ".".join(parts) or stem


def _same_file(module: Any, path: str) -> bool:
    file = getattr(module, "__file__", None)
    if not file:
        return False
    if file == path:
        return True  # the commonest answer, without asking the file system twice
    try:
        return os.path.samefile(file, path)
    except OSError:
        return False


def _unique_name(name: str, path: str) -> str:
    rel = os.path.dirname(os.path.relpath(path)).replace(os.sep, "_").replace(".", "_").strip("_")
    base = f"{name}__{rel}" if rel else f"{name}__root"
    candidate, n = base, 1
    while candidate in sys.modules:
        n += 1
        candidate = f"{base}{n}"
    return candidate


def import_path(path: str, rewrite: bool = True) -> Any:
    """Import the file at `path` (rewriting its assertions when `rewrite`); raises `ImportError`
    whose message tells what went wrong in the user's file."""
    if not os.path.isfile(path):
        raise ImportError(f"file not found: {path}")
    rewrite_hook.install()
    directory, name = module_name_for(path)
    existing = sys.modules.get(name)
    if existing is not None and _same_file(existing, path):
        return existing
    if directory not in sys.path:
        sys.path.insert(0, directory)
    try:
        if existing is None:
            if rewrite:
                module = rewrite_hook.import_by_name(name)
            else:
                import importlib

                module = importlib.import_module(name)
            if _same_file(module, path):
                return module
        # The name belongs to another file: load this one under a name of its own.
        unique = _unique_name(name, path)
        if rewrite:
            return rewrite_hook.load_file(unique, path)
        import importlib.util

        spec = importlib.util.spec_from_file_location(unique, path)
        module = importlib.util.module_from_spec(spec)
        sys.modules[unique] = module
        try:
            spec.loader.exec_module(module)
        except BaseException:
            sys.modules.pop(unique, None)
            raise
        return module
    except (KeyboardInterrupt, SystemExit) as exc:
        if isinstance(exc, KeyboardInterrupt):
            raise
        raise ImportError(f"{path} called sys.exit({exc.code!r}) while being imported") from None
    except BaseException as exc:
        from velmora.outcomes import Skipped

        if isinstance(exc, Skipped):  # velmora.skip() or importorskip() at module level
            raise
        raise ImportError(describe_import_error(exc, path)) from None


import importlib as _importlib  # noqa: E402 - next to the one place that needs it

_IMPORTLIB_DIR = os.path.dirname(os.path.abspath(_importlib.__file__))


def is_internal_file(filename: str) -> bool:
    return filename.startswith(_PACKAGE_DIR + os.sep) or filename.startswith("<frozen importlib")


def _is_import_machinery(filename: str) -> bool:
    return is_internal_file(filename) or filename.startswith(_IMPORTLIB_DIR + os.sep)


def describe_import_error(exc: BaseException, path: str) -> str:
    """The exception and the user's frames that led to it, without the import machinery."""
    if isinstance(exc, SyntaxError) and exc.filename:
        lines = [f"{type(exc).__name__}: {exc.msg} ({exc.filename}, line {exc.lineno})"]
        if exc.text:
            text = exc.text.rstrip("\n")
            stripped = text.lstrip()
            lines.append(f"    {stripped}")
            if exc.offset:
                col = max(exc.offset - 1 - (len(text) - len(stripped)), 0)
                lines.append("    " + " " * col + "^")
        return "\n".join(lines)
    import traceback

    frames = [f for f in traceback.extract_tb(exc.__traceback__) if not _is_import_machinery(f.filename)]
    from velmora._bridge._assertion import type_name

    lines = [f"{type_name(type(exc))}: {exc}".rstrip(": ") if str(exc) else type_name(type(exc))]
    if frames:
        lines.append("while importing; most recent call last:")
        for f in frames[-8:]:
            lines.append(f"  {f.filename}:{f.lineno} in {f.name}")
            if f.line:
                lines.append(f"    {f.line}")
    return "\n".join(lines)
