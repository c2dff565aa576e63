"""Helpers of the kernel's data package: a data-frame column as the values a pipeline reads."""
import numpy as np
import pandas as pd

TEXT_DATATYPES = frozenset({"text", "categorical", "image", "mask"})

_INT32 = np.iinfo(np.int32)


def _is_whole_number_column(series):
    """Whether `series` holds floats that are all whole numbers (missing cells aside): how a CSV
    reader gives back a 0/1 column with a gap in it, or one written as 1.0/0.0."""
    if not pd.api.types.is_float_dtype(series.dtype):
        return False
    present = series.dropna().to_numpy(dtype=np.float64)
    return bool(np.isfinite(present).all() and (present == np.floor(present)).all())


def _binary_numbers(series):
    present = series.dropna()
    if len(present) and (present.min() < _INT32.min or present.max() > _INT32.max):
        raise ValueError(f"Column {series.name!r} holds integers too large for a binary feature")
    # A missing cell is 0, the value the binary stage gives every word it does not know.
    return series.fillna(0).to_numpy(dtype=np.int64).astype(np.int32)


def column_values(series, datatype):
    """The cells of `series` as one NumPy array of the element type the feature's pipeline takes.

    Text-like columns become strings (a missing cell is the empty string). A binary column keeps
    its values in the binary stage's own types: booleans stay booleans, integers and floats that
    are whole numbers become int32 numbers (never words such as "1.0", which the stage would not
    know), and anything else becomes strings (words such as "true" or "spam"). A missing cell of
    a binary column reads as no (False, 0, the empty word), as an unknown word does. Other
    columns are left as pandas reads them.
    """
    if datatype in TEXT_DATATYPES:
        return series.fillna("").astype(str).to_numpy(dtype=object).astype(str)
    if datatype == "binary":
        if pd.api.types.is_bool_dtype(series.dtype):
            return series.fillna(False).to_numpy(dtype=bool)
        if pd.api.types.is_integer_dtype(series.dtype) or _is_whole_number_column(series):
            return _binary_numbers(series)
        return series.fillna("").astype(str).to_numpy(dtype=object).astype(str)
    return series.to_numpy()


def column_dataset(series, datatype):
    """A `tf.data` dataset of the column's values, one scalar tensor per row (it has a length)."""
    import tensorflow as tf  # imported on demand: it takes seconds

    return tf.data.Dataset.from_tensor_slices(column_values(series, datatype))
