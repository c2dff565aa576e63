"""The Keras layer adapter, on real tf-keras layers and on small fakes of the attribute walk."""
import pickle
import types

import numpy as np
import pytest
import tensorflow as tf
import tf_keras

import kestrova.layers.legacy as legacy
from kestrova.layers.legacy import DataSupervised, Picklable, Tf2xLayer, can_serialize, serialize

NO_PREVIEW = ("Could not fetch 'preview' variable from Keras layer. This variable must be declared as an output "
              "in order for the previews to work properly.")


class Var:
    """A variable with a trainable flag."""

    def __init__(self, trainable=True):
        self.trainable = trainable


def ns(**attrs):
    return types.SimpleNamespace(**attrs)


def test_module_and_class_shapes():
    names = [n for n in vars(legacy) if not n.startswith("__")]
    assert names == ["tf", "pickle", "Tf2xLayer", "DataSupervised", "Picklable", "can_serialize", "serialize"]
    assert legacy.tf is tf and legacy.pickle is pickle
    assert Tf2xLayer.__doc__ == (
        "This layer is an adapter between Keras layers and our infrastructure for sending data.\n\n"
        "NOTE: The properties of this layer likely have to be updated as new TF2 layers are added. For example, "
        "make sure all weights are returned with the correct name.")
    assert Tf2xLayer.weights.__doc__ == "Return the trainable weight of a layer"
    assert Tf2xLayer.biases.__doc__ == "Return the trainable bias of a layer"
    for cls in (Tf2xLayer, DataSupervised, Picklable):
        assert cls.__bases__ == (object,) and cls.__module__ == "kestrova.layers.legacy"
    for cls in (DataSupervised, Picklable):
        assert cls.__doc__ is None and not [n for n in vars(cls) if not n.startswith("__")]
        assert pickle.loads(pickle.dumps(cls())).__class__ is cls


class TestLayerLifecycle:
    def test_starts_with_nothing_built_and_builds_once_without_arguments(self):
        made = []

        def keras_class(*args, **kwargs):
            made.append((args, kwargs))
            return object()

        adapter = Tf2xLayer(keras_class=keras_class)
        assert vars(adapter) == {"_keras_class": keras_class, "_keras_layer": None, "_outputs": {"output": None}}
        assert made == []
        first = adapter.keras_layer
        assert adapter.keras_layer is first and adapter._keras_layer is first
        assert made == [((), {})]
        adapter._keras_layer = None
        assert adapter.keras_layer is not first and len(made) == 2

    def test_a_failed_build_leaves_no_layer(self):
        def broken():
            raise ValueError("bad config")

        adapter = Tf2xLayer(broken)
        with pytest.raises(ValueError, match="bad config"):
            adapter.keras_layer
        assert adapter._keras_layer is None

    def test_call_forwards_everything_and_keeps_the_outputs(self):
        seen = []

        class Layer:
            def __call__(self, *args, **kwargs):
                seen.append((args, kwargs))
                if kwargs.get("fail"):
                    raise RuntimeError("call failed")
                return {"output": args[0] * 2, "preview": "p"}

        adapter = Tf2xLayer(Layer)
        outputs = adapter(3, 4, training=True)
        assert seen == [((3, 4), {"training": True})]
        assert outputs == {"output": 6, "preview": "p"} and adapter._outputs is outputs
        with pytest.raises(RuntimeError, match="call failed"):
            adapter(5, fail=True)
        assert adapter._outputs is outputs

    def test_sample_shows_the_preview_as_output_without_changing_the_outputs(self):
        a, p = np.zeros(2), np.ones(2)
        adapter = Tf2xLayer(lambda: lambda x: {"output": a, "preview": p, "extra": x})
        with pytest.raises(RuntimeError) as caught:
            adapter.get_sample()
        assert str(caught.value) == NO_PREVIEW
        adapter(1)
        sample = adapter.get_sample()
        assert list(sample) == ["output", "preview", "extra"] and sample["extra"] == 1
        assert sample["output"] is p and sample["preview"] is p and adapter._outputs["output"] is a
        assert sample is not adapter._outputs

    def test_sample_of_outputs_that_are_not_a_dict_fails_with_the_hosts_error(self):
        adapter = Tf2xLayer(lambda: lambda: 42)
        adapter()
        with pytest.raises(AttributeError):
            adapter.get_sample()


class TestRealKerasLayers:
    def test_dense(self):
        adapter = Tf2xLayer(lambda: tf_keras.layers.Dense(3))
        output = adapter(tf.zeros((1, 2)))
        layer = adapter.keras_layer
        assert output.shape == (1, 3) and adapter._outputs is output
        assert adapter.variables == layer.get_config() and adapter.variables["units"] == 3
        assert adapter.weights == {"W": layer.kernel} and adapter.biases == {"b": layer.bias}
        assert list(adapter.trainable_variables) == ["W", "b"]
        assert adapter.trainable_variables["W"] is layer.kernel

    def test_dense_without_bias_and_conv2d(self):
        dense = Tf2xLayer(lambda: tf_keras.layers.Dense(2, use_bias=False))
        dense(tf.zeros((1, 2)))
        assert dense.biases == {} and list(dense.trainable_variables) == ["W"]
        conv = Tf2xLayer(lambda: tf_keras.layers.Conv2D(2, 3))
        conv(tf.zeros((1, 4, 4, 1)))
        assert conv.trainable_variables == {"W": conv.keras_layer.kernel, "b": conv.keras_layer.bias}
        assert conv.weights["W"].shape == (3, 3, 1, 2)

    def test_variables_before_a_call_builds_the_layer_but_has_no_weights(self):
        adapter = Tf2xLayer(lambda: tf_keras.layers.Dense(4))
        assert adapter.variables["units"] == 4 and adapter.trainable_variables == {}


class Failing:
    """An attribute that raises something other than AttributeError when looked up."""

    @property
    def kernel(self):
        raise RuntimeError("not built")

    conv = ns(kernel=Var())


KERNEL, BIAS, CONV_KERNEL, CONV_BIAS = Var(), Var(), Var(), Var()


@pytest.mark.parametrize("layer, weights, biases", [
    (ns(), {}, {}),
    (ns(kernel=KERNEL, bias=BIAS), {"W": KERNEL}, {"b": BIAS}),
    (ns(kernel=Var(False), bias=BIAS), {}, {"b": BIAS}),
    (ns(kernel=Var(0), bias=Var([])), {}, {}),
    (ns(kernel=KERNEL, conv=ns(kernel=CONV_KERNEL)), {"W": KERNEL}, {}),
    (ns(conv=ns(kernel=CONV_KERNEL, bias=CONV_BIAS)), {"W": CONV_KERNEL}, {"b": CONV_BIAS}),
    (ns(conv=ns(kernel=CONV_KERNEL, bias=Var(False))), {"W": CONV_KERNEL}, {}),
    # a kernel without a trainable flag counts as absent, and so does one that fails to look up
    (ns(kernel=object(), conv=ns(kernel=CONV_KERNEL)), {"W": CONV_KERNEL}, {}),
    (Failing(), {"W": Failing.conv.kernel}, {}),
    # a frozen own kernel does not fall back to the conv's
    (ns(kernel=Var(False), conv=ns(kernel=CONV_KERNEL)), {}, {}),
])
def test_trainable_weight_and_bias(layer, weights, biases):
    adapter = Tf2xLayer(lambda: layer)
    assert adapter.weights == weights
    assert adapter.biases == biases
    assert adapter.trainable_variables == {**weights, **biases}


def test_an_interrupt_while_looking_up_an_attribute_is_not_taken_for_absence():
    class Interrupting:
        @property
        def kernel(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        Tf2xLayer(Interrupting).weights


class Unpicklable:
    def __reduce__(self):
        raise ValueError("no")


@pytest.mark.parametrize("value, picklable", [
    ([1, 2.5, 3], True), ({"a": (1, None)}, True), (DataSupervised(), True),
    (lambda: 0, False), (Unpicklable(), False), (types.SimpleNamespace(f=lambda: 0), False),
])
def test_can_serialize_and_serialize(value, picklable):
    assert can_serialize(object_=value) is picklable
    if picklable:
        assert serialize(value) == pickle.dumps(value)
    else:
        with pytest.raises(Exception):
            serialize(object_=value)


def test_lambda_serialization_raises_the_pickling_error():
    with pytest.raises((pickle.PicklingError, AttributeError)):
        serialize(lambda: 0)
