"""Hostile objects: what Python code running in the same process can hand to native code.

Plain Python copes with every one of them, because it holds what it reads and looks names up
where the code was written. Native shortcuts that keep borrowed pointers across code that can
run, squeeze text through C strings, or hide references from the cycle collector do not. Test
files import this module (tests/conftest.py puts this folder on the path) and run each entry
against the native classes and functions that take such an object.
"""
import gc
import sys
import weakref


def colliding_key(name, on_compare):
    """A str subclass key hashing like `name` but never equal to it, whose `__eq__` first runs
    `on_compare()`: stored in a dictionary beside `name`, it runs that code whenever `name` is
    looked up or stored there (put it in before `name`, so that the probe meets it first)."""

    class Colliding(str):
        def __hash__(self):
            return hash(name)

        def __eq__(self, other):
            on_compare()
            return str.__eq__(self, other)

        __ne__ = str.__ne__

    return Colliding("~" + name)


class Truthy:
    """A true value that is its own object: replacing the only reference to one frees it."""

    def __bool__(self):
        return True


def churn():
    """Allocates and frees enough small objects that memory freed just before is reused."""
    junk = [Truthy() for _ in range(200)]
    junk += [[i] for i in range(200)]
    del junk


class RaisingKey:
    """A key whose hash or comparison raises: `RaisingKey("hash")`, `RaisingKey("eq")`."""

    def __init__(self, fails_on, hash_as=0):
        self.fails_on, self.hash_as = fails_on, hash_as

    def __hash__(self):
        if self.fails_on == "hash":
            raise LookupError("hash refused")
        return self.hash_as

    def __eq__(self, other):
        if self.fails_on == "eq" and other is not self:
            raise LookupError("comparison refused")
        return other is self


# Text a caller may hand in: what json.loads makes of "\ud800", a NUL, both, and plain text
# next to them. Every message or comparison built from such text must hold it whole.
TEXTS = [
    "\ud800",
    "a\udfffb",
    "nul\x00inside",
    "\x00",
    "mixed \ud83d \x00 \u00e9\u4e2d\U0001f600",
]


def collected(make_cycle):
    """Whether the cycle collector frees the cycle `make_cycle()` builds; it returns an object
    of the cycle that takes weak references (or a weakref.ref to one)."""
    made = make_cycle()
    ref = made if isinstance(made, weakref.ref) else weakref.ref(made)
    del made
    gc.collect()
    return ref() is None


def leaked(call, *watched, times=200):
    """Runs `call()` `times` times (an exception counts as a run) and answers the growth of each
    watched object's reference count: all zeros when nothing is kept."""
    def once():
        try:
            call()
        except Exception:
            pass

    once()  # caches and interned names settle on the first run
    gc.collect()
    before = [sys.getrefcount(obj) for obj in watched]
    for _ in range(times):
        once()
    gc.collect()
    after = [sys.getrefcount(obj) for obj in watched]
    return [b - a for a, b in zip(before, after)]


# An int whose digits, read as a pointer, point nowhere (not a canonical address).
NOWHERE = 0x3EADBEEF | 0x3EADBEEF << 30


def refill_freed(up_to=64):
    """Lists of every small size, filled with NOWHERE: the item arrays of lists just freed are
    reused by them, so that a native read of a stale item crashes at once instead of finding
    what happened to remain there. Keep the result alive while such reads could happen."""
    return [[NOWHERE] * n for n in range(1, up_to + 1)]


def hold_free_lists():
    """Takes CPython's spare list objects off its free list and answers them, to be kept: until
    they are dropped, each new list is a new allocation, counted towards the next collection
    (a list taken from the free list is not), so native code making lists starts collections."""
    return [[] for _ in range(200)]


def clearing_name(name, victim, on_hash):
    """A str equal to `name` and hashing like it, whose `on_hash`-th hash empties the list
    `victim` (the list it is a name in) and then churns: a native loop over that list that does
    not hold it reads freed items from then on. Try every `on_hash` up to a few more than the
    hashes the code under test makes, so that one of them falls inside the loop."""

    class Clearing(str):
        hashes = 0

        def __hash__(self):
            Clearing.hashes += 1
            if Clearing.hashes == on_hash:
                victim.clear()
                churn()
                Clearing.refilled = refill_freed()
            return hash(name)

        __eq__ = str.__eq__
        __ne__ = str.__ne__

    return Clearing(name)


def forgetting(cache_class):
    """A subclass of a cache class (`_map` of entries, `_list` of them) whose `_list`, read while
    `forget` is set, moves every entry out of `_map` into a list of its own: the entries live on
    with the references they had, only the map no longer holds their keys. Python code reads
    `_list` after looking the key up, and stores the key again when it moves the entry up."""

    class Forgetting(cache_class):
        forget = False

        @property
        def _list(self):
            if self.forget:
                self.kept = [self._map.pop(key) for key in list(self._map)]
            return self.__dict__["list"]

        @_list.setter
        def _list(self, value):
            self.__dict__["list"] = value

    return Forgetting


# Context managers whose `__enter__` and `__exit__` are found and bound in each of the ways the
# `with` statement allows, for `with_context` and the like to be compared with it. Each entry makes
# a manager from a log (a list, which gets ("enter", arguments) and ("exit", arguments), arguments
# as type names) and the value `__enter__` gives.

def _log(log, what, args):
    log.append((what, tuple(type(a).__name__ for a in args)))


class _Functions:
    def __init__(self, log, value):
        self.log, self.value = log, value

    def __enter__(self, *args):
        _log(self.log, "enter", args)
        return self.value

    def __exit__(self, *args):
        _log(self.log, "exit", args)
        return False


def _static(log, value):
    class Static:
        @staticmethod
        def __enter__(*args):
            _log(log, "enter", args)
            return value

        @staticmethod
        def __exit__(*args):
            _log(log, "exit", args)
            return False

    return Static()


def _class_methods(log, value):
    class ClassMethods:
        @classmethod
        def __enter__(cls, *args):
            _log(log, "enter", args)
            return value

        @classmethod
        def __exit__(cls, *args):
            _log(log, "exit", args)
            return False

    return ClassMethods()


def _callable_objects(log, value):
    class Call:
        # No __get__: found on the type, it is called as it is, without the manager.
        def __init__(self, what, result):
            self.what, self.result = what, result

        def __call__(self, *args):
            _log(log, self.what, args)
            return self.result

    return type("Callables", (), {"__enter__": Call("enter", value), "__exit__": Call("exit", False)})()


def _shadowed(log, value):
    manager = _Functions(log, value)
    # Instance attributes of these names are not what `with` calls.
    manager.__enter__ = lambda *args: _log(log, "instance enter", args)
    manager.__exit__ = lambda *args: _log(log, "instance exit", args)
    return manager


def _magic_mock(log, value):
    from unittest import mock

    manager = mock.MagicMock()
    manager.__enter__.side_effect = lambda *args: _log(log, "enter", args) or value
    manager.__exit__.side_effect = lambda *args: _log(log, "exit", args) or False
    return manager


MANAGERS = {
    "functions": _Functions,
    "staticmethods": _static,
    "classmethods": _class_methods,
    "callable objects": _callable_objects,
    "instance attributes": _shadowed,
    "MagicMock": _magic_mock,
}
