"""Turn a test's results into what the front-end shows: plain JSON values."""
import numpy as np


def _plain(value):
    """Arrays and tensors as nested lists, NumPy scalars as numbers, containers walked."""
    if isinstance(value, dict):
        return {key: _plain(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(item) for item in value]
    if isinstance(value, np.generic):
        return value.item()
    if hasattr(value, "__array__"):
        return np.asarray(value).tolist()
    return value


class _ResultsStrategy:
    def __init__(self, results):
        self._results = results

    def run(self):
        return _plain(self._results)


class ProcessConfusionMatrix(_ResultsStrategy):
    def run(self):
        processed = {}
        for layer_id, result in self._results.items():
            matrix = np.asarray(result["matrix"], dtype=np.float64)
            totals = matrix.sum(axis=1, keepdims=True)
            normalised = np.divide(matrix, totals, out=np.zeros_like(matrix), where=totals > 0)
            processed[layer_id] = {"categories": list(result["categories"]), "counts": _plain(result["matrix"]),
                                   "normalised": normalised.tolist()}
        return processed


class ProcessMetricsTable(_ResultsStrategy):
    pass


class ProcessOutputsVisualization(_ResultsStrategy):
    pass


class ProcessShapValues(_ResultsStrategy):
    pass
