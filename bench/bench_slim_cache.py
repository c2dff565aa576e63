"""SlimCache against an OrderedDict LRU written in Python and against cachetools.LRUCache.

Two operations, timed side by side in one run (the three caches take turns in every round):
- a hit: `get` of a key that is present, in random order over a full cache;
- an insert of a new key into a full cache, which evicts the least recently used entry.

Prints the time per operation (best round, loop included) and how many times faster SlimCache
is than each baseline. Targets: at least as fast as the OrderedDict LRU and at least 5 times
faster than cachetools, for both operations.
"""
import gc
import random
import sys
import time
from collections import OrderedDict

import cachetools

from kestrova.caching.slim_cache import SlimCache

SIZE = 1000          # entries in the (full) cache
OPS = 200_000        # operations per round
ROUNDS = 9
TARGETS = {"OrderedDict LRU": 1.0, "cachetools": 5.0}


class OrderedDictLRU:
    """The usual LRU in Python: an OrderedDict kept in recency order, oldest first."""

    def __init__(self, max_size):
        self._data = OrderedDict()
        self._max_size = max_size

    def get(self, key):
        try:
            value = self._data[key]
        except KeyError:
            return None
        self._data.move_to_end(key)
        return value

    def put(self, key, value):
        data = self._data
        if key in data:
            data.move_to_end(key)
            return
        data[key] = value
        if len(data) > self._max_size:
            data.popitem(last=False)

    def __contains__(self, key):
        return key in self._data

    def __len__(self):
        return len(self._data)


def hits(cache, keys):
    for key in keys:
        cache.get(key)


def inserts_by_put(cache, keys):
    for key in keys:
        cache.put(key, key)


def inserts_by_item(cache, keys):
    for key in keys:
        cache[key] = key


CACHES = {
    # name: (factory, hit loop, insert loop)
    "SlimCache": (lambda: SlimCache(max_size=SIZE), hits, inserts_by_put),
    "OrderedDict LRU": (lambda: OrderedDictLRU(SIZE), hits, inserts_by_put),
    "cachetools": (lambda: cachetools.LRUCache(maxsize=SIZE), hits, inserts_by_item),
}


def full_cache(name, keys):
    factory, _, insert = CACHES[name]
    cache = factory()
    insert(cache, keys)
    return cache


def timed(loop, cache, keys):
    gc.disable()
    try:
        start = time.perf_counter_ns()
        loop(cache, keys)
        return time.perf_counter_ns() - start
    finally:
        gc.enable()


def main():
    rng = random.Random(4)
    present = [f"layer-spec-{i:08x}" for i in range(SIZE)]
    lookups = [rng.choice(present) for _ in range(OPS)]
    new_keys = [f"new-layer-spec-{i:08x}" for i in range(OPS)]
    for key in present + new_keys:
        hash(key)  # str hashes are cached: nobody pays for hashing inside the timed loops

    best = {(op, name): float("inf") for op in ("get", "put") for name in CACHES}
    for _ in range(ROUNDS):
        for name, (_, hit, insert) in CACHES.items():
            cache = full_cache(name, present)
            best["get", name] = min(best["get", name], timed(hit, cache, lookups) / OPS)
            cache = full_cache(name, present)
            best["put", name] = min(best["put", name], timed(insert, cache, new_keys) / OPS)
            # Same semantics for the measured road: the last SIZE new keys are what is left.
            assert len(cache) == SIZE and all(k in cache for k in new_keys[-SIZE:]), name

    print(f"SlimCache vs OrderedDict LRU vs cachetools.LRUCache: {SIZE} entries, "
          f"{OPS} operations per round, best of {ROUNDS} rounds, Python {sys.version.split()[0]}")
    labels = {"get": "get (hit)", "put": "put (new key, evicts)"}
    missed = []
    for op, label in labels.items():
        ours = best[op, "SlimCache"]
        cells = [f"{label:<24}SlimCache {ours:6.1f} ns"]
        for name, target in TARGETS.items():
            ratio = best[op, name] / ours
            cells.append(f"{name} {best[op, name]:6.1f} ns = {ratio:5.2f}x (target >= {target:g}x)")
            if ratio < target:
                missed.append(f"{label} vs {name}")
        print(" | ".join(cells))
    print("targets met" if not missed else "targets MISSED: " + ", ".join(missed))


if __name__ == "__main__":
    main()
