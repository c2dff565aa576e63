"""Mask post-processing, against real TensorFlow."""
import numpy as np
import pytest

from kestrova.data.pipelines.base import BasePipeline
from kestrova.data.pipelines.image import postprocessing
from kestrova.data.pipelines.image.postprocessing import MaskPostprocessing


def test_module_and_class():
    assert issubclass(MaskPostprocessing, BasePipeline)
    assert set(vars(MaskPostprocessing)) >= {"call"} and "build" not in vars(MaskPostprocessing)
    assert (postprocessing.np.__name__, postprocessing.plt.__name__) == ("numpy", "matplotlib.pyplot")


@pytest.mark.parametrize("scores, expected", [
    ([[0.2, 0.8], [0.9, 0.1]], [[1.0], [0.0]]),
    ([[0.1, 0.7, 0.2]], [[0.5]]),
    ([[0.0, 0.0, 0.0, 1.0, 0.0]], [[0.75]]),
], ids=["two", "three", "five"])
def test_values(tf, scores, expected):
    result = MaskPostprocessing()(tf.constant(scores))
    assert result.numpy().tolist() == expected


@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_shape_and_dtype(tf, dtype):
    scores = np.random.default_rng(0).random((2, 64, 64, 5)).astype(dtype)
    result = MaskPostprocessing()(tf.constant(scores))
    assert result.shape == (2, 64, 64, 1) and result.dtype == tf.float64
    assert set(np.unique(result.numpy())) <= {0.0, 0.25, 0.5, 0.75, 1.0}
    assert np.array_equal(result.numpy()[..., 0] * 4, scores.argmax(axis=-1))


def test_single_category_is_refused(tf):
    with pytest.raises(ValueError, match=r"\(2, 3, 1\)"):
        MaskPostprocessing()(tf.zeros((2, 3, 1)))


# No category at all is TensorFlow's to refuse: its own error comes through, in eager and in
# traced runs alike.
@pytest.mark.parametrize("shape", [(2, 0), (2, 3, 0), (0,)])
@pytest.mark.parametrize("traced", [False, True], ids=["eager", "traced"])
def test_an_empty_last_dimension_is_tensorflows_error(tf, shape, traced):
    step = MaskPostprocessing()
    run = tf.function(step.call) if traced else step
    with pytest.raises(tf.errors.InvalidArgumentError, match="Reduction axis -1 is empty"):
        run(tf.zeros(shape))


def test_the_refusal_shows_the_shape_as_its_text_is(tf):
    class Shape(tuple):
        def __str__(self):
            return "shape \ud800\x00"

    class Scores:
        shape = Shape((2, 1))

    with pytest.raises(ValueError) as caught:
        MaskPostprocessing()(Scores())
    assert str(caught.value).endswith("got a tensor of shape shape \ud800\x00")


def test_unknown_last_dimension(tf):
    step = MaskPostprocessing()

    @tf.function(input_signature=[tf.TensorSpec([None, None], tf.float32)])
    def run(x):
        return step(x)

    with pytest.raises(TypeError):
        run(tf.zeros((1, 2)))


def test_inside_tf_data(tf):
    ds = tf.data.Dataset.from_tensor_slices(tf.constant([[[0.1, 0.9]], [[0.6, 0.4]]])).map(MaskPostprocessing())
    assert [v.numpy().tolist() for v in ds] == [[[1.0]], [[0.0]]]
