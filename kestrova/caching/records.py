"""A thread-safe, in-memory cache of session records whose `put` replaces.

Session workers write a whole new record at every change and pollers read the latest, from
other threads: `put` of a key already present replaces its value (unlike `SlimCache`, which
keeps the first). The cache is bounded: past `max_size` keys, the key written least recently
goes, so finished sessions do not pile up for the life of the kernel.
"""
import threading
from collections import OrderedDict

from kestrova.caching.base import BaseCache

DEFAULT_MAX_SIZE = 4096


class RecordCache(BaseCache):
    __slots__ = ("_max_size", "_entries", "_lock")

    def __init__(self, max_size=DEFAULT_MAX_SIZE):
        if max_size < 1:
            raise ValueError("max_size must be at least 1")
        self._max_size = max_size
        self._entries = OrderedDict()
        self._lock = threading.Lock()

    def put(self, key, value):
        with self._lock:
            self._entries[key] = value
            self._entries.move_to_end(key)
            while len(self._entries) > self._max_size:
                self._entries.popitem(last=False)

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
