"""Builds a layer graph one layer and one connection at a time.

The recommender's blueprints add layers by type name and wire them output to input; the
result is the graph's stored dictionary form (layer id -> layer), which `GraphSpec.from_dict`
reads and the backend keeps as JSON.
"""
import copy
import itertools
import math
from collections.abc import Mapping

import numpy as np


class GraphSpecBuilder:
    def __init__(self):
        self._layers = {}
        self._ids = itertools.count(1)

    def add_layer(self, type_name, settings=None):
        """Adds a layer of `type_name` and answers its new id."""
        if not isinstance(type_name, str) or not type_name:
            raise TypeError(f"A layer type name must be a non-empty str, not {type_name!r}")
        if settings is None:
            settings = {}
        elif not isinstance(settings, Mapping):
            raise TypeError(f"Layer settings must be a mapping, not {type(settings).__name__}")
        # Stored in plain form right away: a copy the caller cannot change afterwards, and a
        # settings value JSON cannot hold fails here, at the blueprint that added it.
        settings = _plain(settings)
        layer_id = str(next(self._ids))
        self._layers[layer_id] = {
            "type": type_name,
            "settings": settings,
            "backward_connections": [],
            "forward_connections": [],
        }
        return layer_id

    def add_connection(self, src_id, src_var, dst_id, dst_var):
        """Feeds the output variable `src_var` of one layer into the input `dst_var` of another."""
        for layer_id in (src_id, dst_id):
            if not isinstance(layer_id, str) or layer_id not in self._layers:
                raise ValueError(f"No layer with id {layer_id!r} in this graph")
        for variable in (src_var, dst_var):
            if not isinstance(variable, str) or not variable:
                raise TypeError(f"A layer variable must be a non-empty str, not {variable!r}")
        if src_id == dst_id:
            raise ValueError(f"Layer {src_id!r} cannot feed itself")
        self._layers[src_id]["forward_connections"].append(
            {"src_var": src_var, "dst_id": dst_id, "dst_var": dst_var})
        self._layers[dst_id]["backward_connections"].append(
            {"src_id": src_id, "src_var": src_var, "dst_var": dst_var})

    def to_dict(self):
        """The graph as plain dictionaries, lists and scalars, ready for `json.dump`."""
        return copy.deepcopy(self._layers)


def _plain(value):
    # Blueprints keep numbers as numpy hands them out and shapes as tuples; JSON takes neither
    # (a tuple would come back as a list).
    if isinstance(value, Mapping):
        return {_plain_key(key): _plain(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(item) for item in value]
    if isinstance(value, np.ndarray):
        return _plain(value.tolist())
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, float) and not math.isfinite(value):
        # JSON has no NaN or infinities: the graph's stored form would not read back.
        raise ValueError(f"A layer setting must be a finite number, not {value!r}")
    if value is None or isinstance(value, (str, int, float)):
        return value
    raise TypeError(f"A layer setting cannot be stored as JSON: {type(value).__name__}")


def _plain_key(key):
    # JSON would turn any other key into a string, and the graph would read back changed.
    if not isinstance(key, str):
        raise TypeError(f"Layer settings keys must be str, not {type(key).__name__}")
    return key
