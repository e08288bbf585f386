"""Opening a fixture session on a project's `conftest.py` files."""

from __future__ import annotations

import gc

from velmora._bridge._loading import import_path
from velmora._bridge.importer import Violation
from velmora._bridge.registry import norm
from velmora._bridge.session import Session, conftest_scope_dir


def create_session(conftest_paths: list[str]) -> tuple[Session, list[Violation]]:
    """A session with the fixtures of every conftest, and the strict-mode findings about them.

    A conftest that fails to import raises `ImportError` naming the file and the error.
    """
    gc.freeze()
    # What is loaded by now, the interpreter's and the runner's own objects, lives as long as the
    # process: the cyclic collector need not walk it again at each of its passes during the run.
    # The project's code is loaded after this point, so its objects are collected as usual.
    gc.freeze()
    session = Session()
    violations = []
    for path in conftest_paths:
        path = str(path)
        try:
            module = import_path(norm(path), rewrite=True)
        except ImportError as exc:
            raise ImportError(f"error in conftest {path}:\n{exc}") from None
        session.conftests.append(path)
        added = session._registry.add_namespace(vars(module), "conftest", scope_dir=conftest_scope_dir(path))
        for fdef in added:
            if not fdef.has_return_annotation:
                violations.append(Violation(f"{path}::{fdef.name}", "missing_return_annotation", fdef.name))
    return session, violations
