"""`dice` inside a compiled tf.function against the same formula written in Python.

Both run as graphs on a batch of 64 masks of 256x256 with 4 channels (float32). The native loss
runs only while the function is traced, so what is timed is the graph it built: the target is
that this graph costs what the Python formula's graph costs (at most 1.05 times). The two
functions take turns in every round, in alternating order; the best round of each is compared.
The loss values must agree and the two graphs must hold the same operations in the same order.
"""
import os
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

import kestrova  # noqa: E402,F401  (selects the Keras 2 API before TensorFlow loads)
import numpy as np  # noqa: E402
import tensorflow as tf  # noqa: E402

from kestrova.trainer import losses  # noqa: E402

SHAPE = (64, 256, 256, 4)
ROUNDS = 40
TARGET = 1.05


def python_dice_coefficient(y_true, y_pred, eps=1e-5):
    if len(y_true.shape) > 3 and y_true.shape[-1] > 1:
        y_true = y_true[..., 1:]
        y_pred = y_pred[..., 1:]
    intersection = tf.reduce_sum(tf.multiply(y_pred, y_true))
    union = tf.reduce_sum(y_pred) + tf.reduce_sum(y_true)
    return (2 * intersection + eps) / (union + eps)


def python_dice(y_true, y_pred):
    eps = 1e-5
    dice_coef = python_dice_coefficient(y_true, y_pred, eps)
    return tf.clip_by_value(1 - dice_coef, eps, 1 - eps)


def main():
    rng = np.random.default_rng(0)
    y_true = tf.constant((rng.random(SHAPE) > 0.5).astype(np.float32))
    y_pred = tf.constant(rng.random(SHAPE, dtype=np.float32))
    spec = [tf.TensorSpec(SHAPE, tf.float32)] * 2
    functions = {
        "python": tf.function(python_dice, input_signature=spec),
        "native": tf.function(lambda a, b: losses.dice(a, b), input_signature=spec),
    }
    values = {name: float(f(y_true, y_pred)) for name, f in functions.items()}  # traces both
    assert values["python"] == values["native"], values
    graphs = {name: [op.type for op in f.get_concrete_function().graph.get_operations()]
              for name, f in functions.items()}
    assert graphs["python"] == graphs["native"], graphs
    times = {name: [] for name in functions}
    order = list(functions.items())
    for _ in range(ROUNDS):
        order.reverse()  # neither one always runs first
        for name, f in order:
            start = time.perf_counter()
            f(y_true, y_pred).numpy()
            times[name].append(time.perf_counter() - start)
    print(f"dice on {'x'.join(map(str, SHAPE))} float32, compiled tf.function, loss {values['native']:.6f}")
    for name, measured in times.items():
        print(f"  {name:7s} best {min(measured) * 1000:8.2f} ms   median {statistics.median(measured) * 1000:8.2f} ms")
    ratio = min(times["native"]) / min(times["python"])
    print(f"dice native / python formula: {ratio:5.3f}x  (target <= {TARGET}x); "
          f"both graphs have the same {len(graphs['native'])} operations")


if __name__ == "__main__":
    main()
