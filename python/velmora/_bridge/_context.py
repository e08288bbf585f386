"""What the built-in fixtures need to know about the test that is running."""

from __future__ import annotations

import _thread
from typing import Any


class RunningTest:
    __slots__ = ("node_id", "keep_tmp", "failed", "session", "thread")

    def __init__(self, node_id: str, keep_tmp: str | None, session: Any):
        self.node_id = node_id
        self.keep_tmp = keep_tmp
        self.failed = False
        self.session = session
        self.thread = _thread.get_ident()  # the thread the test runs on


current: RunningTest | None = None
