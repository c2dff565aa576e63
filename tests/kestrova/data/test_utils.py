"""A data-frame column as the values a feature's pipeline reads, and what the binary stage makes of them."""
import io

import numpy as np
import pandas as pd
import pytest

from kestrova.data.pipelines.binary import BinaryPipelineBuilder
from kestrova.data.utils import column_dataset, column_values


def read_column(csv_cells):
    """The column as pandas reads it from a CSV file: the way every dataset reaches the kernel."""
    # A second column, or pandas would skip the line of an empty cell as a blank line.
    return pd.read_csv(io.StringIO("c,d\n" + "".join(f"{cell},x\n" for cell in csv_cells)))["c"]


# (column, the values the binary stage is given, what the stage makes of them)
BINARY_CASES = {
    "ints": (read_column(["1", "0", "1"]), np.array([1, 0, 1], dtype=np.int32), [1.0, 0.0, 1.0]),
    "ints-with-a-gap": (read_column(["1", "", "0", "1"]), np.array([1, 0, 0, 1], dtype=np.int32),
                        [1.0, 0.0, 0.0, 1.0]),
    "written-as-floats": (read_column(["1.0", "0.0", "1.0"]), np.array([1, 0, 1], dtype=np.int32), [1.0, 0.0, 1.0]),
    "all-missing": (pd.Series([np.nan, np.nan]), np.array([0, 0], dtype=np.int32), [0.0, 0.0]),
    "bools": (read_column(["True", "False"]), np.array([True, False]), [1.0, 0.0]),
    "bools-with-a-gap": (read_column(["True", "", "False"]), np.array(["True", "", "False"]), [1.0, 0.0, 0.0]),
    "nullable-bools": (pd.Series([True, None, False], dtype="boolean"), np.array([True, False, False]),
                       [1.0, 0.0, 0.0]),
    "nullable-ints": (pd.Series([1, None, 0], dtype="Int64"), np.array([1, 0, 0], dtype=np.int32), [1.0, 0.0, 0.0]),
    "words-with-a-gap": (read_column(["Spam", "", "ham"]), np.array(["Spam", "", "ham"]), [1.0, 0.0, 0.0]),
    "fractions-stay-words": (read_column(["0.5", "1.0"]), np.array(["0.5", "1.0"]), [0.0, 0.0]),
}


class TestBinary:
    @pytest.mark.parametrize("case", sorted(BINARY_CASES))
    def test_values_and_what_the_stage_makes_of_them(self, tf, case):
        column, values, mapped = BINARY_CASES[case]
        result = column_values(column, "binary")
        assert result.dtype == values.dtype and result.tolist() == values.tolist()
        step = BinaryPipelineBuilder().load_preprocessing_pipeline({"n_categories": 1})
        assert step(tf.constant(result)).numpy().tolist() == mapped

    @pytest.mark.parametrize("column", [pd.Series([0, 2**31]), pd.Series([0.0, -2.0**31 - 1, np.nan])],
                             ids=["int", "whole-float"])
    def test_numbers_past_int32_are_refused(self, column):
        with pytest.raises(ValueError, match="too large for a binary feature"):
            column_values(column.rename("c"), "binary")

    def test_infinity_is_no_whole_number(self):
        assert column_values(pd.Series([1.0, np.inf]), "binary").tolist() == ["1.0", "inf"]


@pytest.mark.parametrize("datatype", ["text", "categorical", "image", "mask"])
def test_text_like_columns_are_strings_with_empty_gaps(datatype):
    result = column_values(pd.Series(["a", None, 3, 1.5]), datatype)
    assert result.dtype.kind == "U" and result.tolist() == ["a", "", "3", "1.5"]


def test_other_columns_are_left_as_read():
    column = pd.Series([1.5, np.nan])
    assert np.array_equal(column_values(column, "numerical"), column.to_numpy(), equal_nan=True)


def test_the_dataset_has_one_tensor_per_row(tf):
    dataset = column_dataset(read_column(["1.0", "", "0.0"]), "binary")
    assert len(dataset) == 3 and [t.numpy() for t in dataset] == [1, 0, 0]
