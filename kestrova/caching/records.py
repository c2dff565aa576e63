"""A thread-safe, in-memory cache of session records whose `put` replaces.

Session workers write a whole new record at every change and pollers read the latest, from
other threads: `put` of a key already present replaces its value (unlike `SlimCache`, which
keeps the first). The cache is bounded: past `max_size` keys, the key written least recently
goes, so finished sessions do not pile up for the life of the kernel.

A count alone does not bound memory: one finished preprocessing record holds a whole column's
vocabulary. With `max_bytes` and `is_final`, the records for which `is_final` is true (a
session that has ended and will not be written again) are also held within `max_bytes`
together, by their approximate size; past it, the record that became final first goes first.
Records still being written are not counted: there are only as many as there are workers.
"""
import sys
import threading
from collections import OrderedDict

from kestrova.caching.base import BaseCache

DEFAULT_MAX_SIZE = 4096

_CONTAINERS = (dict, list, tuple, set, frozenset)


def approximate_size(value):
    """The bytes `value` takes with the containers and texts it holds, each object counted once.
    Walked without recursion, so no nesting makes it fail."""
    total = 0
    seen = set()
    stack = [value]
    while stack:
        item = stack.pop()
        if id(item) in seen:
            continue
        seen.add(id(item))
        total += sys.getsizeof(item, 0)
        if isinstance(item, dict):
            stack.extend(item.keys())
            stack.extend(item.values())
        elif isinstance(item, _CONTAINERS):
            stack.extend(item)
    return total


class RecordCache(BaseCache):
    __slots__ = ("_max_size", "_entries", "_lock", "_max_bytes", "_is_final", "_size_of", "_final",
                 "_final_bytes")

    def __init__(self, max_size=DEFAULT_MAX_SIZE, max_bytes=None, is_final=None, size_of=approximate_size):
        if max_size < 1:
            raise ValueError("max_size must be at least 1")
        if max_bytes is not None and (max_bytes < 1 or is_final is None):
            raise ValueError("max_bytes must be at least 1, and needs is_final")
        self._max_size = max_size
        self._entries = OrderedDict()
        self._lock = threading.Lock()
        self._max_bytes = max_bytes
        self._is_final = is_final
        self._size_of = size_of
        self._final = OrderedDict()  # key -> size, in the order the records became final
        self._final_bytes = 0

    def put(self, key, value):
        # Measured before the lock: the size of a large record takes a while to walk.
        size = self._size_of(value) if self._max_bytes is not None and self._is_final(value) else None
        with self._lock:
            self._forget_final(key)
            self._entries[key] = value
            self._entries.move_to_end(key)
            if size is not None:
                self._final[key] = size
                self._final_bytes += size
            while len(self._entries) > self._max_size:
                oldest, _ = self._entries.popitem(last=False)
                self._forget_final(oldest)
            while self._final_bytes > (self._max_bytes or 0) and self._final:
                oldest, oldest_size = self._final.popitem(last=False)
                self._final_bytes -= oldest_size
                del self._entries[oldest]

    def _forget_final(self, key):
        size = self._final.pop(key, None)
        if size is not None:
            self._final_bytes -= size

    def get(self, key):
        with self._lock:
            return self._entries.get(key)

    def __contains__(self, key):
        with self._lock:
            return key in self._entries

    def __len__(self):
        with self._lock:
            return len(self._entries)

    @property
    def size(self):
        return len(self)

    @property
    def final_bytes(self):
        """The approximate bytes the final records take together."""
        with self._lock:
            return self._final_bytes
