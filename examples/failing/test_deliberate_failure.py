"""A test that fails on purpose, to show what velmora reports about a failure."""

from dataclasses import dataclass


@dataclass
class Order:
    product: str
    count: int
    price: float


def test_order_matches_invoice():
    placed = Order("apple", 3, 0.5)
    invoiced = Order("apple", 4, 0.5)
    assert placed == invoiced, "the invoice should match the order"
