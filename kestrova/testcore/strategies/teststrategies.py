"""The tests of a trained model, computed from what the model strategy kept while it ran.

A sample's output and target are the model's outputs and the data's targets for one batch of
one sample: mappings by output layer id, or, for a model with one output, its array alone.
Every strategy's `run()` answers its results by output layer id.
"""
from collections.abc import Mapping
import itertools

import numpy as np


def _for_layer(value, layer_id):
    return np.asarray(value[layer_id] if isinstance(value, Mapping) else value)


def _classes(output, target):
    """Predicted and true class of every position of a sample (class axis last)."""
    predicted = np.argmax(output, axis=-1)
    true = np.argmax(target, axis=-1) if target.shape == output.shape else target.astype(np.int64)
    return predicted.reshape(-1), true.reshape(-1)


def _layer_classes(model_outputs, layer_id):
    predicted, true, class_count = [], [], 0
    for output, target in zip(model_outputs["outputs"], model_outputs["targets"]):
        output, target = _for_layer(output, layer_id), _for_layer(target, layer_id)
        class_count = max(class_count, output.shape[-1])
        p, t = _classes(output, target)
        predicted.append(p)
        true.append(t)
    if not predicted:
        return np.zeros(0, np.int64), np.zeros(0, np.int64), 0
    return np.concatenate(predicted), np.concatenate(true), class_count


class ConfusionMatrix:
    def __init__(self, model_outputs, compatible_output_layers, categories):
        self._model_outputs = model_outputs
        self._layers = compatible_output_layers
        self._categories = categories

    def run(self):
        results = {}
        for layer_id in self._layers:
            predicted, true, count = _layer_classes(self._model_outputs, layer_id)
            matrix = np.zeros((count, count), np.int64)
            np.add.at(matrix, (true, predicted), 1)
            names = self._categories.get(layer_id)
            names = list(names) if names is not None else [str(i) for i in range(count)]
            results[layer_id] = {"matrix": matrix, "categories": names}
        return results


class MetricsTable:
    def __init__(self, model_outputs, compatible_output_layers):
        self._model_outputs = model_outputs
        self._layers = compatible_output_layers

    def run(self):
        results = {}
        for layer_id in self._layers:
            predicted, true, count = _layer_classes(self._model_outputs, layer_id)
            ious = []
            for cls in range(count):
                union = np.sum((predicted == cls) | (true == cls))
                if union:
                    ious.append(np.sum((predicted == cls) & (true == cls)) / union)
            results[layer_id] = {
                "accuracy": float(np.mean(predicted == true)) if true.size else None,
                "mean_iou": float(np.mean(ious)) if ious else None,
            }
        return results


class OutputVisualization:
    def __init__(self, model_inputs, model_outputs, compatible_output_layers):
        self._model_inputs = model_inputs
        self._model_outputs = model_outputs
        self._layers = compatible_output_layers

    def run(self):
        samples = zip(self._model_inputs, self._model_outputs["outputs"], self._model_outputs["targets"])
        results = {layer_id: [] for layer_id in self._layers}
        for input_, output, target in samples:
            for layer_id in self._layers:
                results[layer_id].append({"input": np.asarray(input_), "output": _for_layer(output, layer_id),
                                          "target": _for_layer(target, layer_id)})
        return results


class ShapValues:
    """Feature attributions of the first samples, by the explainer that `explainer_factory`
    makes for the model."""

    SAMPLE_COUNT = 10

    def __init__(self, data_iterator, training_model, explainer_factory=None):
        self._data_iterator = data_iterator
        self._training_model = training_model
        self._explainer_factory = explainer_factory

    def run(self):
        if self._explainer_factory is None:
            raise ValueError("SHAP values need an explainer factory")
        explainer = self._explainer_factory(self._training_model)
        samples = itertools.islice(self._data_iterator.batch(1), self.SAMPLE_COUNT)
        return {"shap_values": [np.asarray(explainer.shap_values(input_)) for input_, _ in samples]}
