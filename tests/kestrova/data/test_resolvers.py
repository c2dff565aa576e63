"""Narrowing a frame to the columns its settings use."""
import pandas as pd
import pytest

from kestrova.data.resolvers import DataFrameResolver

SETTINGS = {"featureSpecs": {"b": {"iotype": "target", "datatype": "binary"},
                             "a": {"iotype": "input", "datatype": "text"},
                             "c": {"iotype": "none", "datatype": "text"}}}


def test_used_columns_in_settings_order():
    df = pd.DataFrame({"a": ["x", "y"], "b": [True, False], "c": [1, 2]}, index=[5, 6])
    resolved = DataFrameResolver.resolve_dataframe(df, SETTINGS)
    assert list(resolved.columns) == ["b", "a"] and list(resolved.index) == [0, 1]


@pytest.mark.parametrize("df, settings", [
    (None, SETTINGS),
    (pd.DataFrame({"a": [], "b": []}), SETTINGS),
    (pd.DataFrame({"a": [1]}), {"featureSpecs": {"a": {"iotype": "none"}}}),
], ids=["no-frame", "no-rows", "nothing-used"])
def test_nothing_to_preprocess(df, settings):
    assert DataFrameResolver.resolve_dataframe(df, settings) is None


def test_missing_column():
    with pytest.raises(ValueError, match="'b'"):
        DataFrameResolver.resolve_dataframe(pd.DataFrame({"a": ["x"]}), SETTINGS)
