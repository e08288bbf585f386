"""The exceptions that steer a running test rather than fail it."""

from __future__ import annotations


class TestTimeout(BaseException):
    """Raised inside a test by the timer signal when it runs past its timeout."""

    __test__ = False


def is_control_exception(exc: BaseException) -> bool:
    from velmora.outcomes import Skipped, XFailed

    return isinstance(exc, (Skipped, XFailed, TestTimeout, KeyboardInterrupt))
