"""LoadInferenceModel.run_inference_stepwise against the same loop written as a Python generator.

10,000 samples, a trivial model (its `predict` returns its input and None), every sample kept
(both flags set, the most work per sample). The runs are driven the way the testing task drives
them, one `next` per sample. Three loops take turns in every round:
- floor: the model's own `predict` called once per sample, nothing else;
- python: the strategy written as a Python generator;
- native: the plug-in.
Target: native at most 1.1 times python. The same comparison over a real tf.data dataset
follows, for scale: there the data pipeline, not the strategy, sets the pace.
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

from kestrova.testcore.strategies.probe_strategies import LoadInferenceModel  # noqa: E402

SAMPLES = 10_000
ROUNDS = 15
TARGET = 1.1


class PythonLoadInferenceModel:
    """The strategy's run as a Python generator, step for step."""

    def __init__(self, model, return_inputs, return_outputs):
        self._model = model
        self._stopped = False
        self._inputs = None
        self._outputs = None
        self._return_inputs = return_inputs
        self._return_outputs = return_outputs
        self._counter = 0

    def run_inference_stepwise(self, data_iterator):
        if not (self._return_inputs or self._return_outputs):
            self._inputs = {}
            self._outputs = {}
            return
        inputs, targets, outputs = [], [], []
        self._counter = 0
        for input_, target in data_iterator.batch(1):
            if self._stopped:
                break
            output, _ = self._model.predict(input_)
            if self._return_inputs:
                inputs.append(input_)
            if self._return_outputs:
                outputs.append(output)
                targets.append(target)
            self._counter += 1
            yield
        self._inputs = inputs
        self._outputs = {"outputs": outputs, "targets": targets}


class TrivialModel:
    def predict(self, input_):
        return input_, None


class InMemoryData:
    def __init__(self, items):
        self._items = items

    def batch(self, size):
        return self._items


def floor(model, data):
    for input_, _ in data.batch(1):
        model.predict(input_)


def drive(strategy_class):
    def run(model, data):
        strategy = strategy_class(model, True, True)
        for _ in strategy.run_inference_stepwise(data):
            pass
        return strategy
    return run


def compare(title, data, rounds):
    model = TrivialModel()
    python, native = drive(PythonLoadInferenceModel)(model, data), drive(LoadInferenceModel)(model, data)
    assert (native._inputs, native._outputs, native._counter) == (python._inputs, python._outputs, python._counter)
    loops = {"floor": floor, "python": drive(PythonLoadInferenceModel), "native": drive(LoadInferenceModel)}
    times = {name: [] for name in loops}
    for _ in range(rounds):
        for name, loop in loops.items():
            start = time.perf_counter()
            loop(model, data)
            times[name].append(time.perf_counter() - start)
    print(title)
    for name, values in times.items():
        print(f"  {name:7s} best {min(values) * 1000:8.2f} ms   median {statistics.median(values) * 1000:8.2f} ms")
    return min(times["native"]) / min(times["python"])


def main():
    items = [(i, i % 10) for i in range(SAMPLES)]
    ratio = compare(f"{SAMPLES} samples, in-memory data, trivial model", InMemoryData(items), ROUNDS)
    print(f"stepwise strategy native / python generator: {ratio:5.3f}x  (target <= {TARGET}x)")

    features = np.arange(SAMPLES, dtype=np.float32).reshape(SAMPLES, 1)
    dataset = tf.data.Dataset.from_tensor_slices((features, features % 10))
    ratio_tf = compare(f"{SAMPLES} samples, tf.data dataset, trivial model", dataset, 2)
    print(f"  over tf.data: native / python generator: {ratio_tf:5.3f}x")


if __name__ == "__main__":
    main()
