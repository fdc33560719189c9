"""A two-level mapping: outer key -> (inner key -> value).

Used to collect values under two keys, for example counts per barcode and per group, without the
caller having to create the inner mappings.
"""

from __future__ import annotations

from collections.abc import Iterator, MutableMapping

__all__ = ["FastMapOfMap"]


class FastMapOfMap(MutableMapping):
    """Mapping of outer keys to inner dicts.

    ``m[outer]`` is the inner dict (KeyError when absent); ``m.set(outer, inner, value)``,
    ``m.get2(outer, inner, default)`` and ``m.add(outer, inner, amount)`` address single values
    and create the inner dict on demand.  ``len(m)`` counts outer keys, ``m.total_size()`` all
    (outer, inner) entries.
    """

    __slots__ = ("_data",)

    def __init__(self, items=None):
        self._data: dict = {}
        if items is not None:
            for outer, inner in dict(items).items():
                self[outer] = inner

    # Outer level ---------------------------------------------------------------------------
    def __getitem__(self, outer):
        return self._data[outer]

    def __setitem__(self, outer, inner):
        if not isinstance(inner, MutableMapping):
            inner = dict(inner)
        self._data[outer] = inner

    def __delitem__(self, outer):
        del self._data[outer]

    def __iter__(self) -> Iterator:
        return iter(self._data)

    def __len__(self) -> int:
        return len(self._data)

    def __repr__(self) -> str:
        return f"FastMapOfMap({self._data!r})"

    # Inner level ---------------------------------------------------------------------------
    def set(self, outer, inner, value) -> None:
        self._data.setdefault(outer, {})[inner] = value

    def get2(self, outer, inner, default=None):
        m = self._data.get(outer)
        return default if m is None else m.get(inner, default)

    def add(self, outer, inner, amount=1):
        """Add ``amount`` to the value at (outer, inner), starting from 0; returns the new value."""
        m = self._data.setdefault(outer, {})
        value = m.get(inner, 0) + amount
        m[inner] = value
        return value

    def discard(self, outer, inner) -> None:
        """Remove (outer, inner) if present; an outer key left empty is removed too."""
        m = self._data.get(outer)
        if m is not None and inner in m:
            del m[inner]
            if not m:
                del self._data[outer]

    def pairs(self) -> Iterator:
        """All ((outer, inner), value) entries, outer keys in insertion order."""
        for outer, m in self._data.items():
            for inner, value in m.items():
                yield (outer, inner), value

    def total_size(self) -> int:
        return sum(len(m) for m in self._data.values())
