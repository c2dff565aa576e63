"""The typed layer graph of a model.

Only what resource access needs so far: a graph read from and written to its stored dictionary
form (layer id -> layer settings). The graph work completes it.
"""
import copy
from collections.abc import Mapping


class GraphSpec:
    def __init__(self, layers=None):
        self._layers = dict(layers or {})

    @classmethod
    def from_dict(cls, graph_dict):
        """A graph from its stored form; None is the empty graph."""
        if graph_dict is None:
            return cls()
        if not isinstance(graph_dict, Mapping):
            raise ValueError(f"A graph must be a mapping of layer ids, not {type(graph_dict).__name__}")
        return cls(copy.deepcopy(dict(graph_dict)))

    def to_dict(self):
        return copy.deepcopy(self._layers)

    def __len__(self):
        return len(self._layers)

    def __eq__(self, other):
        if not isinstance(other, GraphSpec):
            return NotImplemented
        return self._layers == other._layers

    __hash__ = None
