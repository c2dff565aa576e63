"""Guesses the data types a dataset's columns can take, and the likeliest one of each.

For every column the inferrer answers {"valid": [types...], "default": type}: the data types
the column's values allow, the default first. The rules, on the column's non-missing cells:

- two distinct values that read as a yes/no answer (booleans, 0 and 1, or the words true/false,
  spam/ham in any case): "binary", also "categorical" (and "numerical" for numbers);
- numbers: "numerical", also "categorical" when they have few distinct values;
- texts that all name image files (by extension): "image", also "mask";
- other texts: "categorical" when they have few distinct values, else "text"; both are valid.

A frame without columns or without rows cannot be typed: ValueError.
"""
import pandas as pd

BINARY_WORDS = frozenset({"true", "false", "spam", "ham"})
IMAGE_EXTENSIONS = (".png", ".jpg", ".jpeg", ".bmp", ".gif", ".tif", ".tiff")


class TypeInferrer:
    def __init__(self, max_categories=20):
        if max_categories < 1:
            raise ValueError("max_categories must be at least 1")
        self.max_categories = max_categories

    @classmethod
    def with_default_settings(cls):
        return cls()

    def get_valid_and_default_datatypes_for_dataframe(self, df):
        if not isinstance(df, pd.DataFrame):
            raise TypeError(f"Expected a pandas DataFrame, not {type(df).__name__}")
        if len(df.columns) == 0:
            raise ValueError("The dataset has no columns")
        if len(df) == 0:
            raise ValueError("The dataset has no rows")
        if not df.columns.is_unique:
            raise ValueError("The dataset has columns of the same name")
        return {str(name): self._datatypes_of(df[name]) for name in df.columns}

    def _datatypes_of(self, series):
        values = series.dropna()
        if values.empty:
            return {"valid": ["text"], "default": "text"}
        distinct = values.unique()
        few = len(distinct) <= self.max_categories
        if pd.api.types.is_bool_dtype(values.dtype):
            return {"valid": ["binary", "categorical"], "default": "binary"}
        if pd.api.types.is_numeric_dtype(values.dtype):
            if len(distinct) <= 2 and set(distinct.tolist()) <= {0, 1}:
                return {"valid": ["binary", "categorical", "numerical"], "default": "binary"}
            valid = ["numerical"] + (["categorical"] if few else [])
            return {"valid": valid, "default": "numerical"}
        texts = values.astype(str)
        lowered = set(texts.str.lower().unique().tolist())
        if len(lowered) == 2 and lowered <= BINARY_WORDS:
            return {"valid": ["binary", "categorical"], "default": "binary"}
        if texts.str.lower().str.endswith(IMAGE_EXTENSIONS).all():
            return {"valid": ["image", "mask"], "default": "image"}
        if few:
            return {"valid": ["categorical", "text"], "default": "categorical"}
        return {"valid": ["text", "categorical"], "default": "text"}
