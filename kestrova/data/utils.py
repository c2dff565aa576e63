"""Helpers of the kernel's data package: a data-frame column as the values a pipeline reads."""
import numpy as np
import pandas as pd

TEXT_DATATYPES = frozenset({"text", "categorical", "image", "mask"})


def column_values(series, datatype):
    """The cells of `series` as one NumPy array of the element type the feature's pipeline takes.

    Text-like columns become strings (a missing cell is the empty string); a binary column keeps
    its booleans, its integers become int32 (the binary stage's number type) and anything else
    becomes strings (words such as "true" or "spam"); other columns are left as pandas reads them.
    """
    if datatype in TEXT_DATATYPES:
        return series.fillna("").astype(str).to_numpy(dtype=object).astype(str)
    if datatype == "binary":
        if pd.api.types.is_bool_dtype(series.dtype):
            return series.to_numpy(dtype=bool)
        if pd.api.types.is_integer_dtype(series.dtype):
            values = series.to_numpy()
            if values.size and (values.min() < np.iinfo(np.int32).min or values.max() > np.iinfo(np.int32).max):
                raise ValueError(f"Column {series.name!r} holds integers too large for a binary feature")
            return values.astype(np.int32)
        return series.fillna("").astype(str).to_numpy(dtype=object).astype(str)
    return series.to_numpy()


def column_dataset(series, datatype):
    """A `tf.data` dataset of the column's values, one scalar tensor per row (it has a length)."""
    import tensorflow as tf  # imported on demand: it takes seconds

    return tf.data.Dataset.from_tensor_slices(column_values(series, datatype))
