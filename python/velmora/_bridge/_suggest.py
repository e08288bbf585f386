"""The closest known name to a mistyped one, by the rule the native side's `closest_match`
follows too: the smallest edit distance over code points, at most MAX_DISTANCE, the earlier name
on equal distances (tests/cases/closest_match.json holds the cases both sides check)."""

from __future__ import annotations

MAX_DISTANCE = 2


def _distance(a: str, b: str) -> int:
    previous = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        current = [i]
        for j, cb in enumerate(b, 1):
            current.append(min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (ca != cb)))
        previous = current
    return previous[-1]


def closest(name: str, known: list[str]) -> str | None:
    best, best_distance = None, MAX_DISTANCE + 1
    for candidate in known:
        distance = _distance(name, candidate)
        if distance < best_distance:
            best, best_distance = candidate, distance
    return best
