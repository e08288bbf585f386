"""The closest known name to a mistyped one."""

from __future__ import annotations


def _distance(a: str, b: str) -> int:
    previous = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        current = [i]
        for j, cb in enumerate(b, 1):
            current.append(min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (ca != cb)))
        previous = current
    return previous[-1]


def closest(name: str, known: list[str]) -> str | None:
    best, best_d = None, max(2, len(name) // 3) + 1
    for k in known:
        d = _distance(name, k)
        if d < best_d:
            best, best_d = k, d
    return best
