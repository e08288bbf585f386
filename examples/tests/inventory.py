"""The code under test: a tiny inventory."""


class Inventory:
    def __init__(self, prices: dict[str, float]) -> None:
        self.prices = prices
        self.items: dict[str, int] = {}
        self.closed = False

    def add(self, name: str, count: int = 1) -> None:
        if name not in self.prices:
            raise KeyError(f"unknown product {name!r}")
        self.items[name] = self.items.get(name, 0) + count

    def total(self) -> float:
        return sum(self.prices[name] * count for name, count in self.items.items())

    def close(self) -> None:
        self.closed = True
