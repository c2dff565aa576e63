"""The preprocessing record store.

The store runs here over `ReplacingCache`, a dict-backed `BaseCache` whose `put` replaces the
record a key holds: the session worker writes a new record at every change and the gateway must
see the last one. A `SlimCache` keeps the first value put under a key, so it is never the cache
of this store (the last test shows what would go wrong).
"""
import pytest

from kestrova.caching.base import BaseCache
from kestrova.caching.slim_cache import SlimCache
from kestrova.resources import prep_results
from kestrova.resources.prep_results import PrepResultsAccess


class ReplacingCache(BaseCache):
    """A dict-backed cache whose `put` replaces; it records every call made on it."""

    def __init__(self):
        self.data, self.calls = {}, []

    def put(self, *args, **kwargs):
        self.calls.append(("put", args, kwargs))
        key, value = args
        self.data[key] = value

    def get(self, *args, **kwargs):
        self.calls.append(("get", args, kwargs))
        return self.data.get(*args)

    def __contains__(self, key):
        self.calls.append(("in", (key,), {}))
        return key in self.data

    def __len__(self):
        return len(self.data)

    @property
    def size(self):
        return len(self)


@pytest.fixture
def cache():
    return ReplacingCache()


@pytest.fixture
def store(cache):
    return PrepResultsAccess(cache)


def test_module_and_class_shape(cache):
    assert [n for n in vars(prep_results) if not n.startswith("__")] == ["PrepResultsAccess"]
    assert PrepResultsAccess.__bases__ == (object,) and PrepResultsAccess.__doc__ is None
    store = PrepResultsAccess(cache=cache)
    assert vars(store) == {"_cache": cache}


def test_a_session_as_the_worker_writes_it(store, cache):
    store.set_results("s1", "Initializing preprocessing...")
    assert store.get_results("s1") == {"metadata": None, "status": "Initializing preprocessing...", "error": None}
    assert store.get_metadata("s1") is None

    store.set_results("s1", "Building 'text': 3/10", metadata=None)
    assert store.get_status("s1") == "Building 'text': 3/10"

    metadata = {"text": ({"vocabulary_size": 3}, {})}
    store.set_results("s1", "complete", metadata=metadata)
    record = store.get_results("s1")
    assert list(record) == ["metadata", "status", "error"]
    assert record["metadata"] is metadata and store.get_metadata("s1") is metadata
    assert store.get_status("s1") == "complete"

    # The record goes to the cache as it is built, positionally, under the caller's id.
    op, args, kwargs = [c for c in cache.calls if c[0] == "put"][-1]
    assert args[0] == "s1" and args[1] is record and kwargs == {}


def test_each_write_is_a_whole_record(store):
    store.set_results("s1", "complete", metadata={"m": 1})
    error = {"message": "bad column"}
    store.set_results(session_id="s1", status="failed", error=error)
    assert store.get_results("s1") == {"metadata": None, "status": "failed", "error": error}
    assert store.get_results("s1")["error"] is error


def test_an_unknown_session_is_none_without_reading_the_cache(store, cache):
    assert (store.get_results("nope"), store.get_status("nope"), store.get_metadata("nope")) == (None, None, None)
    assert [c[0] for c in cache.calls] == ["in", "in", "in"]


def test_reads_pass_the_stored_object_through(store, cache):
    cache.data["s"] = stored = {"status": "x", "metadata": "m"}
    assert store.get_results("s") is stored
    assert [c for c in cache.calls if c[0] == "get"] == [("get", ("s",), {})]


@pytest.mark.parametrize("stored, status, metadata", [
    ({}, None, None),                          # an empty record is as good as none
    ({"status": "complete", "metadata": 0}, "complete", 0),
    ({"status": "", "metadata": None}, "", None),
])
def test_status_and_metadata_of_stored_records(store, cache, stored, status, metadata):
    cache.data["s"] = stored
    assert (store.get_status("s"), store.get_metadata("s")) == (status, metadata)


def test_a_record_without_the_field_is_a_key_error(store, cache):
    cache.data["s"] = {"status": "complete"}
    with pytest.raises(KeyError):
        store.get_metadata("s")


def test_cache_errors_propagate_unchanged(store, cache):
    error = RuntimeError("cache down")

    def fail(*args, **kwargs):
        raise error

    for name, call in [("put", lambda: store.set_results("s", "x")),
                       ("get", lambda: store.get_results("s"))]:
        cache.data["s"] = {}
        setattr(cache, name, fail)
        with pytest.raises(RuntimeError) as info:
            call()
        assert info.value is error


@pytest.mark.parametrize("call", [
    lambda s: s.set_results("s"), lambda s: s.set_results("s", "x", None, None, None),
    lambda s: s.set_results("s", "x", meta=None), lambda s: s.get_results(), lambda s: s.get_status("a", "b"),
    lambda s: PrepResultsAccess(),
])
def test_bad_calls_are_type_errors(store, call):
    with pytest.raises(TypeError):
        call(store)


def test_a_first_value_cache_would_freeze_the_session():
    store = PrepResultsAccess(SlimCache())
    store.set_results("s1", "Initializing preprocessing...")
    store.set_results("s1", "complete", metadata={})
    assert store.get_status("s1") == "Initializing preprocessing..."
