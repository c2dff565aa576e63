"""Type inference of a dataset's columns."""
import pandas as pd
import pytest

from kestrova.data.type_inference import TypeInferrer


def test_columns():
    df = pd.DataFrame({
        "flag": [True, False, True],
        "zero_one": [0, 1, 1],
        "words": ["Spam", "ham", "spam"],
        "age": [3.5, 7.0, 1.0],
        "photo": ["a/1.png", "b/2.JPG", "3.jpeg"],
        "colour": ["red", "blue", "red"],
        "empty": [None, None, None],
    })
    result = TypeInferrer.with_default_settings().get_valid_and_default_datatypes_for_dataframe(df)
    assert {name: (v["default"], v["valid"]) for name, v in result.items()} == {
        "flag": ("binary", ["binary", "categorical"]),
        "zero_one": ("binary", ["binary", "categorical", "numerical"]),
        "words": ("binary", ["binary", "categorical"]),
        "age": ("numerical", ["numerical", "categorical"]),
        "photo": ("image", ["image", "mask"]),
        "colour": ("categorical", ["categorical", "text"]),
        "empty": ("text", ["text"]),
    }


def test_many_distinct_values():
    df = pd.DataFrame({"notes": [f"note {i}" for i in range(30)], "n": list(range(30))})
    result = TypeInferrer(max_categories=20).get_valid_and_default_datatypes_for_dataframe(df)
    assert result["notes"] == {"valid": ["text", "categorical"], "default": "text"}
    assert result["n"] == {"valid": ["numerical"], "default": "numerical"}


@pytest.mark.parametrize("df", [pd.DataFrame(), pd.DataFrame({"a": []})], ids=["no-columns", "no-rows"])
def test_untypable(df):
    with pytest.raises(ValueError):
        TypeInferrer.with_default_settings().get_valid_and_default_datatypes_for_dataframe(df)
