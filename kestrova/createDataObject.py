"""Chart data objects: what the front-end draws, built from series of values.

A data object is a plain dictionary that the JSON module can write:

    {"series": [{"name": "Training", "type": "line", "shape": [3], "data": [0.9, 0.5, 0.4]},
                ...]}

Each series comes from one array-like value. Its default type follows its number of dimensions:
"scalar", "line" (one dimension), "heatmap" (two) or "image" (three: height, width, channels).
"""
import numpy as np

_DEFAULT_TYPES = {0: "scalar", 1: "line", 2: "heatmap", 3: "image"}


def _series(values, type_, name):
    array = np.asarray(values)
    if array.dtype == object:
        raise ValueError("A chart series must be a regular array of numbers")
    if type_ is None:
        try:
            type_ = _DEFAULT_TYPES[array.ndim]
        except KeyError:
            raise ValueError(f"A chart series has at most 3 dimensions, not {array.ndim}") from None
    return {"name": name, "type": type_, "shape": list(array.shape), "data": array.tolist()}


def createDataObject(data_list, type_list=None, name_list=None):
    """One chart data object holding one series per item of `data_list`.

    `type_list` and `name_list`, when given, hold one entry per series.
    """
    data_list = list(data_list)
    for label, values in (("type_list", type_list), ("name_list", name_list)):
        if values is not None and len(values) != len(data_list):
            raise ValueError(f"{label} has {len(values)} entries for {len(data_list)} series")
    types = list(type_list) if type_list is not None else [None] * len(data_list)
    names = list(name_list) if name_list is not None else [None] * len(data_list)
    return {"series": [_series(values, type_, name) for values, type_, name in zip(data_list, types, names)]}


create_data_object = createDataObject
