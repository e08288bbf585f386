"""Importing test modules and conftest files with their assertions rewritten.

`RewritingLoader` compiles a module from the tree `_velmora.rewrite_asserts` returns and puts the two
globals the rewritten code refers to into the module before it runs. Compiled code is cached next to
the source (in `__pycache__`, under a name of its own, so a plain import of the same file never
picks up rewritten code). `RewritingFinder` sends test-like modules that user code imports by name
(a conftest importing a helper test module, say) through the same loader.
"""

from __future__ import annotations

import importlib.machinery
import importlib.util
import marshal
import os
import sys
from typing import Any

from velmora._bridge._assertion import NO_RHS, VelmoraAssertionError

# Bumped whenever the rewritten code changes shape, so stale caches are never used.
_CACHE_VERSION = 1
_CACHE_TAG = f"{sys.implementation.cache_tag}.velmora-{_CACHE_VERSION}"

# Message-less assert lines per rewritten file: {path: {outermost function name: [lines]}}.
BARE_ASSERTS: dict[str, dict[str, list[int]]] = {}

# Dotted names to rewrite even though their file name does not look like a test module.
_explicit_names: set[str] = set()


def _rewrite(source: str, path: str) -> tuple[Any, dict[str, list[int]]]:
    import _velmora

    tree, bare = _velmora.rewrite_asserts(source, path)
    return tree, {str(k): [int(n) for n in v] for k, v in bare.items()}


def _cache_path(path: str) -> str:
    head, tail = os.path.split(path)
    stem = tail.rsplit(".", 1)[0]
    return os.path.join(head, "__pycache__", f"{stem}.{_CACHE_TAG}.pyc")


_rewriter_stamp: str | None = None


def _rewriter_identity() -> str:
    """Changes whenever the extension module (and so the rewriter) is rebuilt."""
    global _rewriter_stamp
    if _rewriter_stamp is None:
        import _velmora

        try:
            st = os.stat(_velmora.__file__)
            _rewriter_stamp = f"{st.st_mtime_ns}:{st.st_size}"
        except (AttributeError, OSError, TypeError):
            _rewriter_stamp = "unknown"
    return _rewriter_stamp


def _read_cache(cache: str, st: os.stat_result) -> tuple[Any, dict] | None:
    try:
        with open(cache, "rb") as f:
            data = f.read()
        # One read and `loads`: `marshal.load` on a file reads it a few bytes at a time.
        payload = marshal.loads(data)
    except (OSError, EOFError, ValueError, TypeError):
        return None
    if not (isinstance(payload, tuple) and len(payload) == 5):
        return None
    mtime_ns, size, rewriter, bare, code = payload
    if mtime_ns != st.st_mtime_ns or size != st.st_size or rewriter != _rewriter_identity():
        return None
    return code, bare


def _write_cache(cache: str, st: os.stat_result, bare: dict, code: Any) -> None:
    try:
        os.makedirs(os.path.dirname(cache), exist_ok=True)
        tmp = f"{cache}.{os.getpid()}.tmp"
        with open(tmp, "wb") as f:
            marshal.dump((st.st_mtime_ns, st.st_size, _rewriter_identity(), bare, code), f)
        os.replace(tmp, cache)
    except OSError:
        pass  # a read-only tree simply is not cached


def compile_rewritten(path: str) -> tuple[Any, dict[str, list[int]]]:
    """The code object of `path` with assertions rewritten, and its message-less assert lines."""
    st = os.stat(path)
    cache = _cache_path(path)
    cached = _read_cache(cache, st)  # read even under -B, as plain imports do
    if cached is not None:
        return cached
    with open(path, "rb") as f:
        source = importlib.util.decode_source(f.read())
    try:
        tree, bare = _rewrite(source, path)
        code = compile(tree, path, "exec", dont_inherit=True)
    except SyntaxError:
        raise  # the module's own error, reported as Python would
    except Exception as exc:  # ours: the tests still run, with plain assertion messages
        _warn_unrewritten(path, exc)
        return compile(source, path, "exec", dont_inherit=True), {}
    if not sys.dont_write_bytecode:
        _write_cache(cache, st, bare, code)
    return code, bare


_warned_unrewritten: set[str] = set()


def _warn_unrewritten(path: str, exc: Exception) -> None:
    """One line on standard error per file and process."""
    if path in _warned_unrewritten:
        return
    _warned_unrewritten.add(path)
    text = f"velmora: warning: assertions of {path} are not rewritten ({type(exc).__name__}: {exc}); " \
           "the module is imported as written\n"
    try:
        os.write(2, text.encode("utf-8", "backslashreplace"))
    except OSError:
        pass


class RewritingLoader(importlib.machinery.SourceFileLoader):
    def get_code(self, fullname: str) -> Any:
        path = self.get_filename(fullname)
        code, bare = compile_rewritten(path)
        BARE_ASSERTS[path] = bare
        return code

    def exec_module(self, module: Any) -> None:
        module.__dict__["_VelmoraAssertionError"] = VelmoraAssertionError
        module.__dict__["_velmora_no_rhs"] = NO_RHS
        super().exec_module(module)


def looks_like_test_module(fullname: str) -> bool:
    last = fullname.rpartition(".")[2]
    return last == "conftest" or last.startswith("test_") or last.endswith("_test")


class RewritingFinder:
    """Meta path finder that hands test modules and conftests to `RewritingLoader`."""

    @classmethod
    def find_spec(cls, fullname: str, path: Any = None, target: Any = None) -> Any:
        if fullname not in _explicit_names and not looks_like_test_module(fullname):
            return None
        spec = importlib.machinery.PathFinder.find_spec(fullname, path)
        if spec is None or not spec.origin or not spec.origin.endswith(".py") \
                or spec.submodule_search_locations is not None:
            return spec if spec is not None and fullname in _explicit_names else None
        if fullname not in _explicit_names and _is_installed_file(spec.origin):
            return None  # a library's own test-like module is imported as it is
        spec.loader = RewritingLoader(fullname, spec.origin)
        return spec

    @classmethod
    def invalidate_caches(cls) -> None:
        pass


_installed_prefixes: tuple[str, ...] | None = None


def _is_installed_file(path: str) -> bool:
    """Whether `path` belongs to the standard library or an installed package."""
    global _installed_prefixes
    if _installed_prefixes is None:
        import sysconfig

        paths = {sysconfig.get_path(k) for k in ("stdlib", "platstdlib", "purelib", "platlib")}
        _installed_prefixes = tuple(os.path.abspath(p) + os.sep for p in paths if p)
    return os.path.abspath(path).startswith(_installed_prefixes)


def install() -> None:
    if RewritingFinder not in sys.meta_path:
        sys.meta_path.insert(0, RewritingFinder)


def load_file(name: str, path: str) -> Any:
    """Import `path` as module `name` with rewriting, registering it in `sys.modules`."""
    loader = RewritingLoader(name, path)
    spec = importlib.util.spec_from_file_location(name, path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    try:
        loader.exec_module(module)
    except BaseException:
        sys.modules.pop(name, None)
        raise
    return module


def import_by_name(name: str) -> Any:
    _explicit_names.add(name)
    import importlib

    return importlib.import_module(name)
