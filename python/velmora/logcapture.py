"""The `caplog` fixture: the log records a test emits.

A handler on the root logger keeps every record that reaches it from set-up to teardown. Levels
changed with `set_level` are put back at teardown; `at_level` changes them for a `with` block.
"""

from __future__ import annotations

import contextlib
import logging
from collections.abc import Iterator

DEFAULT_FORMAT = "%(levelname)-8s %(name)s:%(filename)s:%(lineno)d %(message)s"


class _RecordingHandler(logging.Handler):
    def __init__(self) -> None:
        super().__init__(level=logging.NOTSET)
        self.records: list[logging.LogRecord] = []
        self.setFormatter(logging.Formatter(DEFAULT_FORMAT))

    def emit(self, record: logging.LogRecord) -> None:
        self.format(record)  # fills record.message, as a real handler would
        self.records.append(record)


class LogCaptureFixture:
    def __init__(self) -> None:
        self.handler = _RecordingHandler()
        self._levels: dict[str, int] = {}  # logger name -> level before set_level
        self._handler_level: int | None = None

    @property
    def records(self) -> list[logging.LogRecord]:
        return self.handler.records

    @property
    def record_tuples(self) -> list[tuple[str, int, str]]:
        """(logger name, level number, message) of each record."""
        return [(r.name, r.levelno, r.getMessage()) for r in self.records]

    @property
    def messages(self) -> list[str]:
        """The message of each record, with its arguments filled in."""
        return [r.getMessage() for r in self.records]

    @property
    def text(self) -> str:
        """The records formatted one per line."""
        return "".join(self.handler.format(r) + "\n" for r in self.records)

    def get_records(self, when: str = "call") -> list[logging.LogRecord]:
        """The records so far (set-up, call and teardown are not told apart)."""
        del when
        return list(self.records)

    def clear(self) -> None:
        self.handler.records.clear()

    def set_level(self, level: int | str, logger: str | None = None) -> None:
        """Set the level of `logger` (the root logger by default) and of the capture until the
        test ends."""
        target = logging.getLogger(logger)
        name = target.name
        if name not in self._levels:
            self._levels[name] = target.level
        target.setLevel(level)
        if self._handler_level is None:
            self._handler_level = self.handler.level
        self.handler.setLevel(level)

    @contextlib.contextmanager
    def at_level(self, level: int | str, logger: str | None = None) -> Iterator[None]:
        """`set_level` for a `with` block only."""
        target = logging.getLogger(logger)
        old_level, old_handler_level = target.level, self.handler.level
        target.setLevel(level)
        self.handler.setLevel(level)
        try:
            yield
        finally:
            target.setLevel(old_level)
            self.handler.setLevel(old_handler_level)

    def _start(self) -> None:
        logging.getLogger().addHandler(self.handler)

    def _stop(self) -> None:
        logging.getLogger().removeHandler(self.handler)
        for name, level in self._levels.items():
            logging.getLogger(None if name == "root" else name).setLevel(level)
        self._levels.clear()
        if self._handler_level is not None:
            self.handler.setLevel(self._handler_level)
            self._handler_level = None


def caplog() -> Iterator[LogCaptureFixture]:
    """The log records of the test: `caplog.records`, `.messages`, `.text`, `.set_level(...)`."""
    capture = LogCaptureFixture()
    capture._start()
    try:
        yield capture
    finally:
        capture._stop()
