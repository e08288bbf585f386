import asyncio

import velmora
from inventory import Inventory
from velmora import Fixture

vel_mark = [velmora.mark.api]


def test_starts_empty(inventory: Fixture[Inventory]):
    assert inventory.total() == 0, "a new inventory holds nothing"


@velmora.parametrize("name, count, expected", [("apple", 2, 1.0), ("pear", 4, 3.0), ("melon", 1, 2.0)])
def test_total(inventory: Fixture[Inventory], name, count, expected):
    inventory.add(name, count)
    assert inventory.total() == expected, "price times count"


def test_unknown_product_is_refused(inventory: Fixture[Inventory]):
    with velmora.raises(KeyError, match="kiwi"):
        inventory.add("kiwi")


@velmora.mark.skip(reason="shows how a skipped test is reported")
def test_discounts():
    pass


class TestRestock:
    def test_adding_twice_adds_up(self, inventory: Fixture[Inventory]):
        inventory.add("apple")
        inventory.add("apple", 3)
        assert inventory.items == {"apple": 4}, "counts add up"

    @velmora.mark.slow
    async def test_async_restock(self, inventory: Fixture[Inventory]):
        await asyncio.sleep(0.01)
        inventory.add("pear")
        assert inventory.items["pear"] == 1, "one pear"
