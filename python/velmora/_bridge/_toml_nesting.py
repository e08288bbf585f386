"""How deeply a TOML text nests, measured before `tomllib` reads it.

`tomllib` recurses once per level of arrays and inline tables and takes quadratic time over the
parts of a dotted key, so a file some thousands of levels deep stalls a worker or ends it with
`RecursionError`. The runner refuses such a file (one warning, defaults) with the same measure; the
worker uses this one so that both read the same configuration.

The level is the parts of the last table header, plus the parts of the key being defined, plus one
per open array, plus the parts of the keys of each open inline table. Strings and comments are
skipped; nothing else is validated.
"""

from __future__ import annotations

MAX_NESTING = 128

_NOT_BARE = frozenset(" \t\r\n.=#\"'[]{},")


def too_deep(text: str, limit: int = MAX_NESTING) -> bool:
    return _Scan(text, limit).run()


class _Scan:
    def __init__(self, text: str, limit: int):
        self.text = text
        self.limit = limit
        self.pos = 0
        self.table_level = 0
        self.level = 0
        self.expect_key = True
        self.at_line_start = True
        self.open: list[tuple[str, int, int]] = []  # (closer, level before, inner level)
        self.exceeded = False

    def run(self) -> bool:
        while not self.exceeded and self.pos < len(self.text):
            self.step()
        return self.exceeded

    def step(self) -> None:
        c = self.text[self.pos]
        if c == "\n":
            self.pos += 1
            if not self.open:
                self.level = self.table_level
                self.expect_key = True
                self.at_line_start = True
            return
        if c in " \t\r":
            self.pos += 1
            return
        if c == "#":
            end = self.text.find("\n", self.pos)
            self.pos = len(self.text) if end < 0 else end
            return
        if c in "]}":
            self.close()
            return
        line_start, self.at_line_start = self.at_line_start, False
        if self.expect_key:
            if c == "[" and not self.open and line_start:
                self.header()
            else:
                self.key()
            return
        if c in "\"'":
            self.skip_string()
        elif c == "[":
            self.open_bracket("]")
        elif c == "{":
            self.open_bracket("}")
        elif c == ",":
            self.separator()
        else:
            self.pos += 1

    def raise_level(self, level: int) -> None:
        self.level = level
        if level > self.limit:
            self.exceeded = True

    def open_bracket(self, closer: str) -> None:
        self.pos += 1
        inner = self.level + 1 if closer == "]" else self.level
        self.open.append((closer, self.level, inner))
        self.raise_level(inner)
        self.expect_key = closer == "}"

    def close(self) -> None:
        self.pos += 1
        if not self.open:
            return
        self.level = self.open.pop()[1]
        self.expect_key = False

    def separator(self) -> None:
        self.pos += 1
        if not self.open:
            return
        closer, _, inner = self.open[-1]
        self.level = inner
        self.expect_key = closer == "}"

    def header(self) -> None:
        self.pos += 1
        levels = 0
        if self.text.startswith("[", self.pos):
            self.pos += 1
            levels = 1
        levels += self.key_parts()
        while self.text.startswith("]", self.pos):
            self.pos += 1
        self.table_level = levels
        self.raise_level(levels)
        self.expect_key = False

    def key(self) -> None:
        parts = self.key_parts()
        if self.text.startswith("=", self.pos):
            self.pos += 1
        self.raise_level(self.level + parts)
        self.expect_key = False

    def key_parts(self) -> int:
        text = self.text
        parts = 0
        start = self.pos
        while self.pos < len(text):
            self.skip_blanks()
            if self.pos >= len(text):
                break
            c = text[self.pos]
            if c in "\"'":
                self.skip_string()
            elif c not in _NOT_BARE:
                while self.pos < len(text) and text[self.pos] not in _NOT_BARE:
                    self.pos += 1
            else:
                break
            parts += 1
            self.skip_blanks()
            if self.text.startswith(".", self.pos):
                self.pos += 1
                continue
            break
        if self.pos == start:
            self.pos += 1
        return parts

    def skip_blanks(self) -> None:
        while self.pos < len(self.text) and self.text[self.pos] in " \t":
            self.pos += 1

    def skip_string(self) -> None:
        text = self.text
        quote = text[self.pos]
        escapes = quote == '"'
        triple = text.startswith(quote * 3, self.pos)
        self.pos += 3 if triple else 1
        while self.pos < len(text):
            c = text[self.pos]
            if escapes and c == "\\":
                self.pos += 2
                continue
            if c == "\n" and not triple:
                return
            if c == quote and (not triple or text.startswith(quote * 3, self.pos)):
                self.pos += 3 if triple else 1
                while triple and self.pos < len(text) and text[self.pos] == quote:
                    self.pos += 1
                return
            self.pos += 1
