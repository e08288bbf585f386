from collections.abc import Iterator

import velmora
from inventory import Inventory
from velmora import Fixture


@velmora.fixture(shared=True)
def catalogue() -> dict[str, float]:
    """Prices, built once and shared by every test (and frozen: tests cannot change it)."""
    return {"apple": 0.5, "pear": 0.75, "melon": 2.0}


@velmora.fixture
def inventory(catalogue: Fixture[dict[str, float]]) -> Iterator[Inventory]:
    """A fresh inventory per test; the code after `yield` is its teardown."""
    stock = Inventory(catalogue)
    yield stock
    stock.close()
