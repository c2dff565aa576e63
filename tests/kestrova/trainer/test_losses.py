"""The custom losses against real TensorFlow, eagerly, traced and inside Keras fit."""
import math

import numpy as np
import pytest

import hostile

import kestrova  # noqa: F401  (selects the Keras 2 API before TensorFlow loads)
import tensorflow as tf

import kestrova.trainer.losses as losses
from kestrova.trainer.losses import dice, dice_coefficient, weighted_crossentropy

EPS = 1e-5


def t(values):
    return tf.constant(values, dtype=tf.float32)


def test_module_namespace():
    names = [k for k in vars(losses) if not k.startswith("__")]
    assert names == ["tf", "K", "weighted_crossentropy", "dice", "dice_coefficient"]
    assert losses.tf is tf and losses.K is tf.keras.backend
    assert [f.__doc__ for f in (weighted_crossentropy, dice, dice_coefficient)] == [
        "Weighted Cross Entropy loss function", "Dice loss function", "Dice coefficient"]


def channel0_differs():
    y_true = np.zeros((2, 8, 8, 3), np.float32)
    y_true[..., 1] = 1
    y_pred = y_true.copy()
    y_pred[..., 0] = 1  # wrong only in the background channel
    return y_true, y_pred


def three_d_channel0_differs():
    y_true = np.zeros((2, 4, 3), np.float32)
    y_true[..., 1] = 1
    y_pred = y_true.copy()
    y_pred[..., 0] = 1
    return y_true, y_pred


def single_channel():
    y_true = np.zeros((2, 8, 8, 1), np.float32)
    y_true[:, :4] = 1
    return y_true, np.ones_like(y_true)


@pytest.mark.parametrize("make, coefficient, loss", [
    (lambda: ([[1, 0, 1], [0, 1, 1]],) * 2, 1.0, EPS),
    (lambda: ([[0, 0], [0, 0]],) * 2, 1.0, EPS),
    (lambda: ([[1, 0]], [[0, 1]]), EPS / (2 + EPS), 1 - EPS),
    # pooled over the batch, not the mean (0.5) of the two samples' coefficients
    (lambda: ([[1] * 4, [1] * 4], [[1] * 4, [0] * 4]), (8 + EPS) / (12 + EPS), 1 - (8 + EPS) / (12 + EPS)),
    (channel0_differs, 1.0, EPS),
    # only four-dimensional tensors have a background channel
    (three_d_channel0_differs, (2 * 8 + EPS) / (24 + EPS), 1 - (2 * 8 + EPS) / (24 + EPS)),
    (single_channel, (2 * 64 + EPS) / (192 + EPS), 1 - (2 * 64 + EPS) / (192 + EPS)),
], ids=["identical", "all-zero", "disjoint", "batch-pooled", "channel-0-dropped", "3d-keeps-channels",
        "single-channel-kept"])
def test_dice(make, coefficient, loss):
    y_true, y_pred = (t(v) for v in make())
    assert float(dice_coefficient(y_true, y_pred)) == pytest.approx(coefficient, rel=1e-6)
    assert float(dice(y_true, y_pred)) == pytest.approx(loss, rel=1e-5)


def test_a_callers_eps_replaces_the_default_on_both_sides():
    y_true, y_pred = t([[1, 0]]), t([[0, 1]])
    assert float(dice_coefficient(y_true, y_pred, eps=0.5)) == pytest.approx(0.5 / 2.5)
    assert float(dice_coefficient(y_true, y_pred, 0.5)) == pytest.approx(0.5 / 2.5)


def test_dice_finds_the_coefficient_in_the_module_and_clips(monkeypatch):
    calls = []

    def coefficient(y_true, y_pred, eps):
        calls.append(eps)
        return tf.constant(value)

    monkeypatch.setattr(losses, "dice_coefficient", coefficient)
    for value, clipped in [(-3.0, 1 - EPS), (2.0, EPS), (0.25, 0.75)]:
        assert float(dice(t([1.0]), t([1.0]))) == pytest.approx(clipped)
    assert calls == [EPS] * 3


def test_weighted_crossentropy_makes_a_named_bound_function():
    loss = weighted_crossentropy(np.array([2.0, 3.0], np.float32))
    assert (loss.__name__, loss.__qualname__, loss.__module__) == (
        "compute_loss", "weighted_crossentropy.<locals>.compute_loss", "kestrova.trainer.losses")
    # The positive label weighs 2; the weight 3 of the negative label is not applied.
    assert float(loss(t([[1, 0]]), t([[0, 0]]))) == pytest.approx(1.5 * math.log(2), rel=1e-6)
    with pytest.raises(TypeError):
        loss(t([[1, 0]]))
    with pytest.raises(TypeError):
        weighted_crossentropy()


@pytest.mark.parametrize("weights", [1.0, [1.0, 1.0, 1.0], np.ones(3, np.float32), tf.ones(3)],
                         ids=["number", "list", "array", "tensor"])
def test_unit_weights_give_the_plain_sigmoid_cross_entropy(weights):
    y_true, y_pred = t([[1, 0, 1], [0, 0, 1]]), t([[2.0, -1.0, 0.5], [0.3, 4.0, -2.0]])
    expected = tf.reduce_mean(tf.nn.sigmoid_cross_entropy_with_logits(labels=y_true, logits=y_pred))
    assert float(weighted_crossentropy(weights)(y_true, y_pred)) == pytest.approx(float(expected), rel=1e-6)


def test_loss_functions_are_independent_and_hold_their_weights_by_reference():
    weights = np.array([1.0, 1.0], np.float32)
    heavy, plain = weighted_crossentropy(weights), weighted_crossentropy(np.float32(1.0))
    y_true, y_pred = t([[1, 1]]), t([[0, 0]])
    weights[:] = 4.0  # the trainer's later change is what the next call sees
    assert float(heavy(y_true, y_pred)) == pytest.approx(4 * math.log(2), rel=1e-6)
    assert float(plain(y_true, y_pred)) == pytest.approx(math.log(2), rel=1e-6)
    assert heavy is not plain


def test_unusable_weights_fail_only_when_the_loss_runs():
    loss = weighted_crossentropy(None)
    with pytest.raises(Exception):
        loss(t([[1.0]]), t([[0.0]]))


def test_traced_with_an_unknown_batch_size():
    spec = [tf.TensorSpec([None, 4, 4, 2])] * 2

    @tf.function(input_signature=spec)
    def traced(y_true, y_pred):
        return dice(y_true, y_pred), weighted_crossentropy(2.0)(y_true, y_pred)

    y_true = tf.constant(np.stack([np.zeros((3, 4, 4)), np.ones((3, 4, 4))], axis=-1), tf.float32)
    d, w = traced(y_true, y_true)
    assert float(d) == pytest.approx(EPS)
    assert np.isfinite(float(w))
    # the functions themselves can be what tf.function compiles
    assert float(tf.function(dice, input_signature=spec)(y_true, y_true)) == pytest.approx(EPS)


@pytest.mark.parametrize("spec, error", [
    (tf.TensorSpec(None), ValueError),               # unknown rank: no number of dimensions
    (tf.TensorSpec([None, 4, 4, None]), TypeError),  # unknown channels: None > 1
])
def test_dice_needs_a_static_shape(spec, error):
    traced = tf.function(lambda y_true, y_pred: dice(y_true, y_pred), input_signature=[spec, spec])
    with pytest.raises(error):
        traced.get_concrete_function()


@pytest.mark.parametrize("make_loss", [lambda: weighted_crossentropy([1.0, 2.0]), lambda: dice],
                         ids=["weighted_crossentropy", "dice"])
def test_losses_compile_and_fit_a_keras_model(make_loss, caplog):
    x = np.random.default_rng(0).random((16, 4, 4, 1), np.float32)
    y = np.concatenate([x < 0.5, x >= 0.5], axis=-1).astype(np.float32)
    model = tf.keras.Sequential([tf.keras.Input((4, 4, 1)), tf.keras.layers.Conv2D(2, 1)])
    model.compile(optimizer="sgd", loss=make_loss())
    history = model.fit(x, y, batch_size=8, epochs=1, verbose=0)
    assert np.isfinite(history.history["loss"][0])
    # traced as it is: no complaint that AutoGraph found no source to rewrite
    assert not [r for r in caplog.records if "AutoGraph" in r.getMessage()]


def test_a_cycle_through_the_class_weights_is_collected():
    # A trainer that keeps its loss beside the weights it adjusts: loss -> weights -> loss.
    def cycle():
        weights = [2.0, 3.0]
        loss = weighted_crossentropy(weights)
        weights_holder = {"weights": weights, "loss": loss}
        weights.append(weights_holder)
        return loss

    assert hostile.collected(cycle)


def test_loss_calls_keep_no_references():
    weights = [2.0, 3.0]
    y_true, y_pred = tf.constant([[1.0, 0.0]]), tf.constant([[0.0, 0.0]])
    loss = weighted_crossentropy(weights)
    assert hostile.leaked(lambda: (loss(y_true, y_pred), loss(y_true)), weights, loss, y_true, y_pred,
                          times=50) == [0, 0, 0, 0]
