"""Fixtures of the end-to-end tests; the helpers they use live in e2e_support.py."""

from __future__ import annotations

import pytest
from e2e_support import Velmora


@pytest.fixture
def velmora() -> Velmora:
    return Velmora()
