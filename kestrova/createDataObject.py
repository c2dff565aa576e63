"""The chart data objects that the front-end draws.

A data object is a dictionary {"series": [...], "xLength": n}: one entry per series, with its
name, its chart type ("line", "bar", ...) and its values as plain JSON lists, and the length
of the longest series.
"""
import numpy as np


def create_data_object(data_list, type_list=None, name_list=None):
    """One data object from a list of series (lists, arrays or tensors of numbers).

    `type_list` and `name_list` give one chart type and one name per series; by default every
    series is a line, named after its position.
    """
    data_list = list(data_list)
    count = len(data_list)
    type_list = list(type_list) if type_list is not None else ["line"] * count
    name_list = list(name_list) if name_list is not None else [f"Series {i}" for i in range(count)]
    if len(type_list) != count or len(name_list) != count:
        raise ValueError(f"{count} series need as many types and names, "
                         f"not {len(type_list)} types and {len(name_list)} names")
    series = []
    for data, kind, name in zip(data_list, type_list, name_list):
        values = np.asarray(data).tolist()
        series.append({"name": name, "type": kind, "data": values})
    x_length = max((len(entry["data"]) for entry in series if isinstance(entry["data"], list)), default=0)
    return {"series": series, "xLength": x_length}


# The name the layer statistics have always used.
createDataObject = create_data_object
