"""Small inventory helpers."""
from __future__ import annotations

import re
from dataclasses import dataclass, field
from typing import Iterable

PATTERN = re.compile(r"^(?P<sku>[A-Z]{3}-\d+)\s*$")


@dataclass
class Item:
    sku: str
    qty: int = 0
    tags: list[str] = field(default_factory=list)

    def total(self, price: float) -> float:
        """Price times quantity."""
        return self.qty * price if self.qty > 0 else 0.0


async def load(lines: Iterable[str]) -> dict[str, Item]:
    items = {}
    for n, line in enumerate(lines, start=1):
        if (m := PATTERN.match(line)) is None:
            raise ValueError(f"line {n}: bad sku {line!r}")
        items[m["sku"]] = Item(m["sku"], qty=n * 2, tags=["new"])
    return items


class Store(dict):
    @property
    def count(self):
        return sum(i.qty for i in self.values() if not i.tags or "old" in i.tags)

    def __repr__(self):  # debugging aid
        return 'Store(%d)' % len(self) + b"\x00".decode() + '''
multi'''

lambda x: x ** 2 // 3 % 4 @ None
print(0x1F, 0o17, 0b101, 1_000_000, 3.14e-2, 2j, True, None)
