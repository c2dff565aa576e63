"""The grayscale layer's output statistics on real numpy arrays."""
import numpy as np
import pytest

import kestrova.layers.processgrayscale.stats as stats
from kestrova.createDataObject import createDataObject
from kestrova.layers.processgrayscale.stats import GrayscaleOutputStats
from kestrova.stats.base import PreviewStats, TrainingStats


def latest(shape, seed=0):
    return np.random.default_rng(seed).random(shape).astype(np.float32)


def charted(stats_, monkeypatch):
    """The array handed to createDataObject, and the object put under "Output"."""
    calls = []

    def recording(*args, **kwargs):
        calls.append((args, kwargs))
        return createDataObject(*args, **kwargs)

    monkeypatch.setattr(stats, "createDataObject", recording)
    result = stats_.get_data_objects()
    ((args, kwargs),) = calls
    assert kwargs == {} and len(args) == 1 and type(args[0]) is list and len(args[0]) == 1
    return args[0][0], result


def test_module_and_class_shape():
    names = [n for n in vars(stats) if not n.startswith("__")]
    assert names == ["np", "createDataObject", "PreviewStats", "TrainingStats", "GrayscaleOutputStats"]
    assert stats.np is np and stats.PreviewStats is PreviewStats
    assert GrayscaleOutputStats.__bases__ == (TrainingStats,) and GrayscaleOutputStats.__doc__ is None
    assert [n for n in vars(GrayscaleOutputStats) if not n.startswith("__")] == ["get_data_objects", "_get_output"]
    assert vars(GrayscaleOutputStats(outputs=[1])) == {"outputs": [1]}
    with pytest.raises(TypeError, match="unhashable"):
        hash(GrayscaleOutputStats([1]))


@pytest.mark.parametrize("shape, pick, charted_shape", [
    ((28, 28, 1), lambda o: o, (28, 28, 1)),
    ((28, 28, 3), lambda o: o[:, :, 0], (28, 28)),
    ((8, 28, 28, 1), lambda o: o[0], (28, 28, 1)),
    ((28, 28), lambda o: o, (28, 28)),
    ((5,), lambda o: o, (5,)),
])
def test_the_latest_output_is_charted_by_its_shape(monkeypatch, shape, pick, charted_shape):
    earlier, output = latest(shape, seed=1), latest(shape, seed=2)
    array, result = charted(GrayscaleOutputStats([earlier, output]), monkeypatch)
    assert array.shape == charted_shape
    np.testing.assert_array_equal(array, pick(output))
    assert list(result) == ["Output"]
    assert result["Output"] == createDataObject([pick(output)])


def test_views_make_no_difference_and_every_call_gives_a_new_dict():
    s = GrayscaleOutputStats([latest((4, 4, 1))])
    first, second = s.get_data_objects(), s.get_data_objects(view="anything")
    assert first == second == s._get_output() and first is not second
    assert list(first) == ["Output"]


@pytest.mark.parametrize("outputs, error", [([], IndexError), ([[1, 2]], AttributeError)])
def test_outputs_without_a_shaped_latest_item_fail(outputs, error):
    with pytest.raises(error):
        GrayscaleOutputStats(outputs).get_data_objects()


def test_equality_is_numpys_over_the_outputs():
    a = latest((3, 4, 4, 1))
    b = a.copy()
    equal = GrayscaleOutputStats(a) == GrayscaleOutputStats(b)
    assert equal and type(equal) is np.bool_
    b[1, 2, 3, 0] += 1
    assert not (GrayscaleOutputStats(a) == GrayscaleOutputStats(b))
    with pytest.raises(AttributeError):
        GrayscaleOutputStats(a) == None  # noqa: E711
