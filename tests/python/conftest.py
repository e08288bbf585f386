"""Shared hooks of the Python tests."""

from __future__ import annotations

import pytest

# Lines a test wants shown in the terminal summary (counts worth reading after a run).
SUMMARY_KEY = pytest.StashKey[list[str]]()


@pytest.fixture
def report_summary(request) -> callable:
    """Adds a line to the summary printed at the end of the test run."""
    lines = request.config.stash.setdefault(SUMMARY_KEY, [])
    return lines.append


def pytest_terminal_summary(terminalreporter, exitstatus, config) -> None:
    for line in config.stash.get(SUMMARY_KEY, []):
        terminalreporter.write_line(line)
