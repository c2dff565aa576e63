"""The kernel's cache interface."""


class BaseCache:
    """A key/value cache: `put`, `get` (None on a miss), `key in cache`, `size` and `len`.

    Only an interface: subclasses define every operation and need no constructor of this
    class. It has no instance layout of its own (empty `__slots__`), so a native class can
    derive from it as well as a Python one.
    """

    __slots__ = ()

    def put(self, key, value):
        """Stores `value` under `key`."""
        raise NotImplementedError

    def get(self, key):
        """The value stored under `key`, or None when there is none."""
        raise NotImplementedError

    def __contains__(self, key):
        raise NotImplementedError

    def __len__(self):
        raise NotImplementedError

    @property
    def size(self):
        """The number of entries."""
        raise NotImplementedError
