import pytest

from tamsel.utils.collections import PresizedIterator


def test_class_shape():
    assert PresizedIterator.__bases__ == (object,)
    assert PresizedIterator.__module__ == "tamsel.utils.collections"
    members = [k for k in vars(PresizedIterator) if k in {"__init__", "__iter__", "__next__", "__len__", "progress"}]
    assert members == ["__init__", "__iter__", "__next__", "__len__", "progress"]


def test_constructor_sets_state():
    it = PresizedIterator(to_enumerate="abc", expected_count=3)
    assert list(vars(it)) == ["_expected_count", "_iter", "_done"]
    assert it._expected_count == 3 and it._done == 0 and type(it._done) is int
    assert iter(it) is it


@pytest.mark.parametrize("args", [(), (1,), (1, [], 2)])
def test_constructor_arguments_are_required(args):
    with pytest.raises(TypeError):
        PresizedIterator(*args)


def test_not_iterable_is_a_type_error():
    with pytest.raises(TypeError):
        PresizedIterator(1, 5)


@pytest.mark.parametrize("count, items, progress_after", [
    # divided first, then multiplied: 1 / 3 * 100, not 100 / 3
    (3, [1, 2, 3], [1 / 3 * 100, 2 / 3 * 100, 100.0]),
    (4, "abcde", [25.0, 50.0, 75.0, 100.0, 125.0]),
    (5, [1, 2], [20.0, 40.0]),
])
def test_progress_follows_the_promised_count(count, items, progress_after):
    it = PresizedIterator(count, items)
    assert it.progress == 0.0 and type(it.progress) is float
    seen = []
    for item in it:
        seen.append((item, it.progress, len(it)))
    assert [s[0] for s in seen] == list(items)
    assert [s[1] for s in seen] == progress_after
    assert all(s[2] == count for s in seen)
    assert it._done == len(items)


def test_zero_promised_is_always_complete():
    it = PresizedIterator(0, [1, 2])
    assert (it.progress, len(it)) == (100, 0) and type(it.progress) is int
    assert list(it) == [1, 2]
    assert it.progress == 100 and type(it.progress) is int


def test_exhaustion_and_errors_pass_through_unchanged():
    def gen():
        yield 1
        return "done"

    it = PresizedIterator(2, gen())
    assert next(it) == 1
    with pytest.raises(StopIteration) as info:
        next(it)
    assert info.value.value == "done" and it._done == 1

    # An iterator that simply ends (a list's) gives the plain StopIteration next() raises.
    it = PresizedIterator(1, [])
    with pytest.raises(StopIteration) as info:
        next(it)
    assert info.value.args == () and info.value.value is None and it._done == 0

    class Boom(Exception):
        pass

    def failing():
        yield 1
        raise Boom()

    it = PresizedIterator(2, failing())
    next(it)
    with pytest.raises(Boom):
        next(it)
    assert it._done == 1


def test_single_pass():
    it = PresizedIterator(2, [1, 2])
    assert list(it) == [1, 2] and list(it) == []
    assert it.progress == 100.0


def test_length_must_be_an_integer():
    with pytest.raises(TypeError):
        len(PresizedIterator(2.5, []))
    with pytest.raises(ValueError):
        len(PresizedIterator(-1, []))


def test_progress_is_read_only():
    with pytest.raises(AttributeError):
        PresizedIterator(1, []).progress = 3
