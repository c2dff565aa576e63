import copy
import gc
import logging
import pickle
import random
import weakref
from unittest import mock

import hostile
import pytest

from kestrova.caching import slim_cache
from kestrova.caching.base import BaseCache
from kestrova.caching.slim_cache import DoublyLinkedList, ListEntry, SlimCache


def walk(cache):
    """The keys of the recency list, head first, after checking every link and the map.

    Fails on a broken `prev`/`next_` pair, a head or tail out of place, a cycle, or a map that
    does not hold exactly the list's entries.
    """
    lst = cache._list
    entries, prev, node = [], None, lst.head
    while node is not None:
        assert node.prev is prev, f"broken prev link at {node.key!r}"
        entries.append(node)
        assert len(entries) <= len(cache._map), "the list is longer than the map (or cyclic)"
        prev, node = node, node.next_
    assert lst.tail is prev
    assert (lst.head is None) == (lst.tail is None)
    assert len(entries) == len(cache._map) == len(cache) == cache.size
    for entry in entries:
        assert cache._map[entry.key] is entry
    return [entry.key for entry in entries]


def run_steps(cache, steps):
    """Runs `steps` written as "put A 1; get A=1; in B=False" (None is the key None)."""
    for step in filter(None, (s.strip() for s in steps.split(";"))):
        step, _, expected = step.partition("=")
        op, key, *value = step.split()
        key = None if key == "None" else key
        if op == "put":
            assert cache.put(key, int(value[0])) is None
        else:
            result = cache.get(key) if op == "get" else key in cache
            assert repr(result) == expected, f"{step} answered {result!r}"
        walk(cache)


class TestModule:
    def test_load_binds_its_imports_and_classes_in_order(self):
        names = [n for n in vars(slim_cache) if not n.startswith("__")]
        assert names == ["logging", "BaseCache", "logger", "ListEntry", "DoublyLinkedList", "SlimCache"]
        assert slim_cache.logging is logging and slim_cache.BaseCache is BaseCache
        assert slim_cache.logger is logging.getLogger("kestrova.caching.slim_cache")

    def test_class_shapes(self):
        assert SlimCache.__bases__ == (BaseCache,) and SlimCache.__doc__ == "Uses LRU for pruning"
        assert ListEntry.__bases__ == (object,) and DoublyLinkedList.__bases__ == (object,)
        for cls in (ListEntry, DoublyLinkedList, SlimCache):
            assert (cls.__module__, cls.__qualname__) == ("kestrova.caching.slim_cache", cls.__name__)
            assert pickle.loads(pickle.dumps(cls)) is cls
        with pytest.raises(AttributeError):
            SlimCache().size = 3

    @pytest.mark.parametrize("base_module", [
        "raise ImportError('no base')",
        "pass",  # the module loads but lacks BaseCache
    ])
    def test_load_fails_without_the_cache_base(self, fresh_python, base_module):
        proc = fresh_python(f"""
            import sys, types
            module = types.ModuleType("kestrova.caching.base")
            exec({base_module!r}, module.__dict__)
            sys.modules["kestrova.caching.base"] = module
            import kestrova.caching.slim_cache
        """, check=False)
        assert proc.returncode != 0 and "ImportError" in proc.stderr


class TestListAndEntry:
    def test_new_entry_and_list(self):
        entry = ListEntry(key="k", value=[1])
        assert (entry.key, entry.value, entry.prev, entry.next_) == ("k", [1], None, None)
        lst = DoublyLinkedList()
        assert (lst.head, lst.tail) == (None, None)

    def test_push_links_in_front(self):
        lst = DoublyLinkedList()
        a = lst.push("a", 1)
        assert type(a) is ListEntry and lst.head is a and lst.tail is a
        b = lst.push(key="b", value=2)
        assert (lst.head, lst.tail, b.next_, a.prev, b.prev, a.next_) == (b, a, a, b, None, None)

    def test_drop_tail_keeps_the_dropped_entrys_links(self):
        lst = DoublyLinkedList()
        a, b = lst.push("a", 1), lst.push("b", 2)
        assert lst.drop_tail() is a
        assert (lst.head, lst.tail, b.next_, a.prev) == (b, b, None, b)
        assert lst.drop_tail() is b
        assert (lst.head, lst.tail) == (None, None)
        with pytest.raises(AttributeError):  # only called on a non-empty list
            lst.drop_tail()

    @pytest.mark.parametrize("moved, order", [(0, "abc"), (1, "bac"), (2, "cab")])
    def test_move_up_replaces_the_entry_with_a_new_head(self, moved, order):
        lst = DoublyLinkedList()
        c, b, a = (lst.push(k, k.upper()) for k in "cba")  # head a, b, c tail
        old = (a, b, c)[moved]
        links = (old.prev, old.next_)
        new = lst.move_up(entry=old)
        assert new is not old and (new.key, new.value) == (old.key, old.value)
        assert (old.prev, old.next_) == links  # the old entry is left as it was
        keys, node = [], lst.head
        while node is not None:
            keys.append(node.key)
            node = node.next_
        assert "".join(keys) == order and lst.head is new and lst.tail.key == order[-1]


class TestSlimCache:
    @pytest.mark.parametrize("max_size, steps, order", [
        pytest.param(None, "; ".join(f"put k{i} {i}" for i in range(50)), [f"k{i}" for i in reversed(range(50))],
                     id="unbounded never evicts"),
        pytest.param(2, "put A 1; put B 2; put C 3; in A=False", ["C", "B"], id="third key evicts the first"),
        pytest.param(2, "put A 1; put B 2; get A=1; put C 3; in B=False; in A=True", ["C", "A"],
                     id="get refreshes recency"),
        pytest.param(2, "put A 1; put B 2; in A=True; put C 3; in A=False", ["C", "B"],
                     id="membership does not refresh"),
        pytest.param(3, "put A 1; put B 2; put A 2; get A=1", ["A", "B"], id="first value is kept"),
        pytest.param(2, "put A 1; put B 2; put A 3; put C 3; in B=False", ["C", "A"],
                     id="put of a present key refreshes"),
        pytest.param(2, "put None 1; get None=None; in None=False; put A 1", ["A", None],
                     id="None key counted but never found"),
        pytest.param(2, "put None 1; put A 1; put B 2; in A=True", ["B", "A"], id="None key evicted in turn"),
        pytest.param(0, "put A 1; in A=False; get A=None; put B 2", [], id="zero size keeps nothing"),
        pytest.param(1, "put A 1; put B 2; get A=None; get B=2", ["B"], id="size one"),
        pytest.param(2, "get X=None; in X=False", [], id="miss on an empty cache"),
    ])
    def test_scenarios(self, max_size, steps, order):
        cache = SlimCache(max_size)
        run_steps(cache, steps)
        assert walk(cache) == order

    def test_new_cache(self):
        cache = SlimCache(max_size=7)
        assert cache._map == {} and type(cache._map) is dict
        assert type(cache._list) is DoublyLinkedList and cache._list.head is None
        assert cache._max_size == 7 and SlimCache()._max_size is None
        assert len(cache) == cache.size == 0 and isinstance(cache, BaseCache)

    def test_a_stored_none_is_told_apart_only_by_membership(self):
        cache = SlimCache()
        cache.put("k", None)
        assert cache.get("k") is None and "k" in cache and "other" not in cache

    def test_get_and_put_of_a_present_key_allocate_a_new_entry(self):
        cache = SlimCache()
        cache.put("a", 1)
        for touch in (lambda: cache.get("a"), lambda: cache.put("a", 2)):
            before = cache._map["a"]
            touch()
            assert cache._map["a"] is not before and cache._map["a"].value == 1

    def test_values_are_stored_not_copied(self):
        value = object()
        cache = SlimCache()
        cache.put(key=("t", 1), value=value)
        assert cache.get(key=("t", 1)) is value

    @pytest.mark.parametrize("call", [
        lambda c: c.put([1], 1), lambda c: c.get({}), lambda c: [1] in c,
    ])
    def test_unhashable_keys_are_a_type_error(self, call):
        cache = SlimCache()
        with pytest.raises(TypeError):
            call(cache)

    def test_errors_of_the_keys_own_hash_propagate(self):
        class Boom(Exception):
            pass

        class BadKey:
            def __hash__(self):
                raise Boom

        cache = SlimCache(2)
        cache.put("a", 1)
        for call in (cache.get, lambda k: cache.put(k, 1), cache.__contains__):
            with pytest.raises(Boom):
                call(BadKey())
        assert walk(cache) == ["a"]

    @pytest.mark.parametrize("call", [
        lambda: SlimCache(1, 2), lambda: SlimCache(size=2), lambda: SlimCache().put("k"),
        lambda: SlimCache().put("k", 1, 2), lambda: SlimCache().get(), lambda: SlimCache().get("k", key="k"),
        lambda: SlimCache().get(name="k"), lambda: ListEntry("k"), lambda: DoublyLinkedList(1),
        lambda: DoublyLinkedList().move_up(), lambda: DoublyLinkedList().drop_tail(1),
    ])
    def test_bad_calls_are_type_errors(self, call):
        with pytest.raises(TypeError):
            call()

    def test_the_bound_is_read_at_each_insert(self):
        cache = SlimCache()
        for key in "abcd":
            cache.put(key, key)
        cache._max_size = 2
        cache.put("e", "e")  # one entry leaves per insert
        assert walk(cache) == ["e", "d", "c", "b"]
        cache._max_size = 2.5  # any value that compares with an int
        cache.put("f", "f")
        assert walk(cache) == ["f", "e", "d", "c"]

    def test_copies_are_independent(self):
        cache = SlimCache(3)
        for key in "abc":
            cache.put(key, [key])
        clone = copy.deepcopy(cache)
        clone.get("a")
        clone.put("d", ["d"])
        assert walk(cache) == ["c", "b", "a"] and walk(clone) == ["d", "a", "c"]
        assert clone._max_size == 3 and clone.get("c") == ["c"] and clone.get("c") is not cache.get("c")
        assert walk(pickle.loads(pickle.dumps(cache))) == ["c", "b", "a"]


class TestPythonSemantics:
    """The cache behaves as the same classes written in Python would, whatever is swapped in."""

    def test_the_operations_are_the_classes_own(self):
        """A subclass's override is used by `put`, as the method of a Python class would be."""
        calls = []

        class Recording(SlimCache):
            def _insert_and_maybe_purge(self, key, value):
                calls.append((key, value))
                super()._insert_and_maybe_purge(key, value)

        cache = Recording(max_size=1)
        cache.put("a", 1)
        cache.put("b", 2)
        assert calls == [("a", 1), ("b", 2)] and walk(cache) == ["b"]
        cache.extra = "instances of subclasses have a __dict__"

    def test_a_hit_stores_its_key_again_whatever_a_subclass_reads_meanwhile(self):
        """A subclass whose `_list` takes the entries out of the map but keeps them alive: the hit
        moves its entry up and stores the key, as the Python code does after reading `_list`."""
        cache = hostile.forgetting(SlimCache)(3)
        cache.put("a", 1)
        cache.put("b", 2)
        cache.forget = True
        assert cache.get("a") == 1
        cache.forget = False
        assert list(cache._map) == ["a"] and cache._list.head is cache._map["a"]

    def test_module_classes_are_looked_up_when_entries_are_made(self, monkeypatch):
        class TracedEntry(ListEntry):
            pass

        cache = SlimCache(3)
        cache.put("a", 1)
        cache.put("b", 2)
        monkeypatch.setattr(slim_cache, "ListEntry", TracedEntry)
        assert cache.get("a") == 1  # a hit makes a new entry of the class bound now
        cache.put("c", 3)
        assert [type(cache._map[k]) for k in "abc"] == [TracedEntry, ListEntry, TracedEntry]
        assert walk(cache) == ["c", "a", "b"]
        monkeypatch.setattr(slim_cache, "DoublyLinkedList", type("L", (DoublyLinkedList,), {}))
        assert type(SlimCache()._list).__name__ == "L"

    def test_a_replaced_list_and_map_are_used_through_their_methods(self):
        calls = []

        class TracedList(DoublyLinkedList):
            def push(self, key, value):
                calls.append(("push", key))
                return super().push(key, value)

            def move_up(self, entry):
                calls.append(("move_up", entry.key))
                return super().move_up(entry)

            def drop_tail(self):
                calls.append(("drop_tail",))
                return super().drop_tail()

        class TracedMap(dict):
            def __setitem__(self, key, value):
                calls.append(("set", key))
                super().__setitem__(key, value)

        cache = SlimCache(2)
        cache._list, cache._map = TracedList(), TracedMap()
        run_steps(cache, "put a 1; put b 2; get a=1; put c 3; in b=False")
        assert calls == [("push", "a"), ("set", "a"), ("push", "b"), ("set", "b"), ("move_up", "a"),
                         ("push", "a"), ("set", "a"), ("push", "c"), ("set", "c"), ("drop_tail",)]
        assert walk(cache) == ["c", "a"]

    @pytest.mark.parametrize("cls, name, calls", [
        (DoublyLinkedList, "push", [("a", 1), ("a", 1), ("b", 2)]),
        (DoublyLinkedList, "move_up", [("a",)]),
        (DoublyLinkedList, "drop_tail", [()]),
        (SlimCache, "_insert_and_maybe_purge", [("a", 1), ("b", 2)]),
        (ListEntry, "__init__", [("a", 1), ("a", 1), ("b", 2)]),
    ])
    def test_methods_replaced_on_the_classes_are_called(self, cls, name, calls):
        """As mock.patch.object replaces them: the cache calls the replacement, then the original
        again once it is back."""
        original = cls.__dict__[name]
        seen = []

        def replacement(self, *args):
            seen.append(tuple(a.key if isinstance(a, ListEntry) else a for a in args))
            return original(self, *args)

        def scenario():
            cache = SlimCache(max_size=1)
            run_steps(cache, "put a 1; get a=1; put b 2; in a=False")
            assert walk(cache) == ["b"]

        with mock.patch.object(cls, name, replacement):
            scenario()
        assert seen == calls
        assert cls.__dict__[name] is original
        scenario()
        assert seen == calls

    def test_deleted_attributes_fail_as_in_python(self):
        cache = SlimCache()
        cache.put("a", 1)
        del cache._map["a"].prev
        with pytest.raises(AttributeError, match="'ListEntry' object has no attribute 'prev'"):
            cache.get("a")
        del cache._list
        with pytest.raises(AttributeError, match="'SlimCache' object has no attribute '_list'"):
            cache.put("b", 2)
        with pytest.raises(AttributeError):
            SlimCache.__new__(SlimCache).get("a")

    def test_keys_and_values_that_use_the_cache_meanwhile(self):
        """Code run by a key's comparison or a value's release may use the cache itself."""
        cache = SlimCache(3)
        log = []

        class Key(str):
            __hash__ = str.__hash__

            def __eq__(self, other):
                cache.get("x")  # relinks the list in the middle of a lookup
                return str.__eq__(self, other)

        class Value:
            def __init__(self, name):
                self.name = name

            def __del__(self):
                log.append(self.name)
                if self.name.startswith("v"):
                    cache.put("x", Value("x again"))  # evicts while an eviction is under way

        for step in range(30):
            cache.put(Key(f"k{step % 5}"), Value(f"v{step}"))
            cache.get(Key(f"k{(step * 3) % 5}"))
            walk(cache)
        assert log and len(cache) == 3

    @pytest.mark.parametrize("call", [
        lambda c: c.get(), lambda c: c.get(1, 2), lambda c: c.put(1), lambda c: c.put(),
        lambda c: c.get(x=1), lambda c: c.get(1, key=1), lambda c: c.put(1, 2, value=3),
    ])
    def test_argument_errors_say_what_python_says(self, call):
        class SlimCache:  # the same signatures in Python
            def get(self, key):
                pass

            def put(self, key, value):
                pass

        messages = []
        for cache in (SlimCache(), slim_cache.SlimCache()):
            with pytest.raises(TypeError) as info:
                call(cache)
            messages.append(str(info.value))
        nesting = SlimCache.__qualname__[:-len("SlimCache")]
        assert messages[0] == nesting + messages[1]

    def test_entries_are_plain_objects(self):
        entry = ListEntry("k", 1)
        entry.value, entry.next_ = 2, "anything"
        assert (entry.value, entry.next_) == (2, "anything")
        assert weakref.ref(entry)() is entry
        clone = copy.copy(entry)
        assert clone is not entry and (clone.key, clone.value, clone.prev, clone.next_) == ("k", 2, None, "anything")
        assert repr(entry).startswith("<kestrova.caching.slim_cache.ListEntry object at ")


class ReferenceLRU:
    """The cache's semantics in a few lines, list-based and deliberately naive."""

    def __init__(self, max_size):
        self.max_size, self.order, self.values = max_size, [], {}

    def put(self, key, value):
        if key in self.values:
            self.order.remove(key)
        else:
            self.values[key] = value
        self.order.insert(0, key)
        if self.max_size is not None and len(self.order) > self.max_size:
            del self.values[self.order.pop()]

    def get(self, key):
        if key is None or key not in self.values:
            return None
        self.order.remove(key)
        self.order.insert(0, key)
        return self.values[key]

    def contains(self, key):
        return key is not None and key in self.values


@pytest.mark.parametrize("seed", range(8))
def test_matches_the_reference_model(seed):
    rng = random.Random(seed)
    max_size = rng.choice([None, 0, 1, 2, 3, 5, 8])
    cache, model = SlimCache(max_size=max_size), ReferenceLRU(max_size)
    keys = [None, 0, 1, 2, "a", "b", (1, 2), 3.5, 4, 5, 6, 7]
    held = []  # entries somebody else holds on to, strongly or weakly, now and then
    for step in range(400):
        key, op = rng.choice(keys), rng.random()
        if op < 0.1 and cache._map:
            entry = rng.choice(list(cache._map.values()))
            held.append(entry if rng.random() < 0.5 else weakref.ref(entry))
            del entry
        elif op < 0.15:
            held.clear()
        elif op < 0.5:
            value = (step, key)
            assert cache.put(key, value) is None
            model.put(key, value)
        elif op < 0.85:
            assert cache.get(key) == model.get(key)
        else:
            assert (key in cache) == model.contains(key)
        assert walk(cache) == model.order, f"after step {step}"


class TestMemory:
    def test_entries_and_lists_are_seen_by_the_collector(self):
        cache = SlimCache()
        cache.put("a", 1)
        cache.put("b", 2)
        entry = cache._map["a"]
        assert gc.is_tracked(entry) and gc.is_tracked(cache._list) and gc.is_tracked(cache)
        assert set(map(id, gc.get_referents(entry))) >= {id("a"), id(1), id(cache._map["b"])}

    def test_a_cache_in_a_cycle_is_collected(self):
        class Value:
            pass

        cache = SlimCache(4)
        for i in range(3):
            value = Value()
            value.owner = cache  # the cache's own values refer back to it
            cache.put(i, value)
        probes = [weakref.ref(cache), weakref.ref(cache._map[0]), weakref.ref(cache._list), weakref.ref(value)]
        del cache, value
        gc.collect()
        assert [p() for p in probes] == [None] * 4

    def test_a_million_entries_are_dropped_without_crash_or_leak(self, fresh_python):
        # In a child, since a deallocation that recursed once per entry would crash it.
        proc = fresh_python("""
            import gc, sys, weakref
            from kestrova.caching.slim_cache import SlimCache

            def fill(cache, n):
                put = cache.put
                for i in range(n):
                    put(i, i)
                return cache

            fill(SlimCache(), 10)  # whatever is allocated once
            gc.collect()
            before = sys.getallocatedblocks()

            # One list of a million entries, dropped with its cache: a cycle only the
            # collector can free.
            cache = fill(SlimCache(), 1_000_000)
            probe = weakref.ref(cache._map[500_000])
            del cache
            gc.collect()
            print(probe() is None)

            # An evicted entry keeps its link to the entry before it, which is evicted in its
            # turn: holding the first keeps a chain of a million evicted entries, freed all at
            # once when it is let go.
            cache = SlimCache(max_size=1)
            cache.put(-1, -1)
            first = cache._map[-1]
            fill(cache, 1_000_000)
            del first, cache
            gc.collect()
            print(sys.getallocatedblocks() - before)
        """, timeout=300)
        collected, leaked_blocks = proc.stdout.split()
        assert collected == "True"
        assert int(leaked_blocks) < 1000
