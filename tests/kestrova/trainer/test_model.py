"""The trained model's predict: a pair of outputs by output layer and of every layer's output."""
import numpy as np
import pytest

import kestrova  # noqa: F401  (selects the Keras 2 API before TensorFlow loads)
import tensorflow as tf

from kestrova.trainer.model import TrainingModel


def test_predict_answers_outputs_and_layer_outputs():
    inputs = tf.keras.Input((2,), name="features")
    hidden = tf.keras.layers.Dense(3, name="hidden", kernel_initializer="ones")(inputs)
    first = tf.keras.layers.Dense(1, name="first", kernel_initializer="ones")(hidden)
    second = tf.keras.layers.Dense(2, name="second", kernel_initializer="zeros")(hidden)
    model = TrainingModel(None, keras_model=tf.keras.Model(inputs, [first, second]))
    outputs, layer_outputs = model.predict(np.array([[1.0, 2.0]], np.float32))
    assert sorted(outputs) == ["first", "second"] and sorted(layer_outputs) == ["first", "hidden", "second"]
    assert np.asarray(outputs["first"]).tolist() == [[9.0]]
    assert np.asarray(layer_outputs["hidden"]).tolist() == [[3.0, 3.0, 3.0]]
    assert outputs["second"] is layer_outputs["second"]


def test_predict_needs_a_trained_network():
    with pytest.raises(RuntimeError, match="no trained network"):
        TrainingModel.from_graph_spec(None).predict([[1.0]])
