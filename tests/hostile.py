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
