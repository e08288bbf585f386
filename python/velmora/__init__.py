"""velmora: a fast test runner for Python projects."""

__version__ = "1.0.0a2"
