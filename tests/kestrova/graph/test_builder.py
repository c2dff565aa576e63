"""The graph spec builder: a layer graph made one layer and one connection at a time."""
import json

import numpy as np
import pytest

from kestrova.graph.builder import GraphSpecBuilder
from kestrova.graph.spec import GraphSpec


def test_layers_connections_and_plain_form():
    builder = GraphSpecBuilder()
    settings = {"n_neurons": np.int64(6), "shape": (2, np.int32(3)), "rate": np.float32(0.5), "on": np.bool_(True)}
    first = builder.add_layer("DeepLearningFC", settings=settings)
    second = builder.add_layer("IoOutput")
    assert isinstance(first, str) and isinstance(second, str) and first != second
    settings["n_neurons"] = 7  # the builder keeps its own copy
    assert builder.add_connection(first, "output", second, "input") is None

    graph = builder.to_dict()
    assert graph == {
        first: {"type": "DeepLearningFC", "settings": {"n_neurons": 6, "shape": [2, 3], "rate": 0.5, "on": True},
                "backward_connections": [],
                "forward_connections": [{"src_var": "output", "dst_id": second, "dst_var": "input"}]},
        second: {"type": "IoOutput", "settings": {},
                 "backward_connections": [{"src_id": first, "src_var": "output", "dst_var": "input"}],
                 "forward_connections": []},
    }
    assert [type(v) for v in graph[first]["settings"].values()] == [int, list, float, bool]
    assert json.loads(json.dumps(graph)) == graph
    assert GraphSpec.from_dict(json.loads(json.dumps(graph))).to_dict() == graph
    # What the caller gets is a copy as well.
    graph[first]["settings"].clear()
    assert builder.to_dict()[first]["settings"]


@pytest.mark.parametrize("args, error", [
    (("",), TypeError),
    ((None,), TypeError),
    (("UNet", ["n_labels", 2]), TypeError),
    (("UNet", {"n_labels": object()}), TypeError),
    (("UNet", {1: 2}), TypeError),
    # JSON has no NaN or infinities: a graph holding one would not read back.
    (("UNet", {"rate": float("nan")}), ValueError),
    (("UNet", {"rate": float("-inf")}), ValueError),
    (("UNet", {"shape": [1, np.float32("inf")]}), ValueError),
    (("UNet", {"weights": np.array([0.5, np.nan])}), ValueError),
])
def test_refused_layers(args, error):
    builder = GraphSpecBuilder()
    with pytest.raises(error):
        builder.add_layer(*args)
    assert builder.to_dict() == {}


@pytest.mark.parametrize("connection", [
    ("1", "output", "9", "input"),
    (1, "output", "2", "input"),
    ("1", "output", "1", "input"),
    ("1", None, "2", "input"),
])
def test_refused_connections(connection):
    builder = GraphSpecBuilder()
    builder.add_layer("IoInput")
    builder.add_layer("IoOutput")
    with pytest.raises((ValueError, TypeError)):
        builder.add_connection(*connection)
    assert all(not layer["forward_connections"] for layer in builder.to_dict().values())
