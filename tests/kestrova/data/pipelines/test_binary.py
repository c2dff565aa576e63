"""The binary feature pipeline, against real TensorFlow."""
import inspect

import numpy as np
import pytest

from kestrova.data.pipelines import binary
from kestrova.data.pipelines.base import BasePipeline, PipelineBuilder
from kestrova.data.pipelines.binary import BinaryPipelineBuilder, PreprocessingStep


def make_step():
    return BinaryPipelineBuilder().load_preprocessing_pipeline({"n_categories": 1})


class TestMapping:
    @pytest.mark.parametrize("values, expected", [
        (["True", "TRUE", "true", "spam", "Spam", "sPaM"], [1.0] * 6),
        (["False", "false", "ham", "HAM"], [0.0] * 4),
        (["yes", "no", "1", "0", "", " true", "true ", "spam!"], [0.0] * 8),
    ], ids=["positive-words", "negative-words", "other-words"])
    def test_words(self, tf, values, expected):
        result = make_step()(tf.constant(values))
        assert result.dtype == tf.float32
        assert result.numpy().tolist() == expected

    @pytest.mark.parametrize("values, dtype, expected", [
        ([True, False], "bool", [1.0, 0.0]),
        ([0, 1, 7, -1], "int32", [0.0, 1.0, 7.0, -1.0]),
    ])
    def test_numbers_are_cast(self, tf, values, dtype, expected):
        result = make_step()(tf.constant(values, dtype=getattr(tf, dtype)))
        assert result.dtype == tf.float32 and result.numpy().tolist() == expected

    @pytest.mark.parametrize("value", [
        [["true", "ham"], ["x", "SPAM"]],
        [[True, False], [False, True]],
        [[1, 0], [0, 1]],
    ], ids=["string", "bool", "int32"])
    def test_result_keeps_the_shape(self, tf, value):
        x = tf.constant(value, dtype=tf.int32) if isinstance(value[0][0], int) and not isinstance(
            value[0][0], bool) else tf.constant(value)
        result = make_step()(x)
        assert result.shape == x.shape and result.dtype == tf.float32

    @pytest.mark.parametrize("dtype", ["int64", "int8", "float32", "float64"])
    def test_refused_dtypes(self, tf, dtype):
        step = make_step()
        with pytest.raises(ValueError, match="^Invalid Binary inputs$"):
            step(tf.constant([0, 1], dtype=getattr(tf, dtype)))

    def test_inside_tf_data(self, tf):
        # The stage's first call happens while the map function is traced: its table must still
        # be made outside the trace.
        step = make_step()
        ds = tf.data.Dataset.from_tensor_slices(["Spam", "ham", "TRUE", "maybe"]).map(step)
        assert [float(v) for v in ds] == [1.0, 0.0, 1.0, 0.0]
        ds = tf.data.Dataset.from_tensor_slices(np.array([True, False])).map(step)
        assert [float(v) for v in ds] == [1.0, 0.0]


class TestStage:
    def test_classes(self):
        assert issubclass(PreprocessingStep, BasePipeline)
        assert issubclass(BinaryPipelineBuilder, PipelineBuilder)
        assert (BinaryPipelineBuilder._loader_class, BinaryPipelineBuilder._augmenter_class,
                BinaryPipelineBuilder._preprocessing_class, BinaryPipelineBuilder._postprocessing_class) == (
            None, None, PreprocessingStep, None)
        assert PreprocessingStep.__module__ == "kestrova.data.pipelines.binary"
        assert binary.tf.__name__ == "tensorflow"

    def test_build_makes_the_lookups(self, tf):
        step = PreprocessingStep()
        assert step.build(tensor_shape=tf.TensorShape([3])) is None
        assert isinstance(step.table, tf.lookup.StaticHashTable)
        assert step.lookup_number(tf.constant([True])).numpy().tolist() == [1.0]
        # Each call makes a new function.
        assert step._build_number_lookup() is not step._build_number_lookup()

    def test_the_string_lookup_is_the_inner_function(self, tf):
        step = PreprocessingStep()
        step.build(None)
        func = step.lookup_string
        assert not inspect.ismethod(func) and not hasattr(func, "__self__")
        assert (func.__name__, func.__qualname__) == ("func", "PreprocessingStep._build_string_lookup.<locals>.func")
        assert str(inspect.signature(func)) == "(x)"
        made = step._build_string_lookup()
        assert not inspect.ismethod(made) and made is not func
        assert made(x=tf.constant(["Spam", "HAM"])).numpy().tolist() == [1.0, 0.0]

    def test_string_lookup_reads_the_table_when_it_runs(self, tf):
        step = PreprocessingStep()
        step.build(None)
        lookup = step.lookup_string
        init = tf.lookup.KeyValueTensorInitializer(tf.constant(["maybe"]), tf.constant([0.5]))
        step.table = tf.lookup.StaticHashTable(init, default_value=-1.0)
        assert lookup(tf.constant(["MAYBE", "true"])).numpy().tolist() == [0.5, -1.0]

    def test_stage_is_collected(self, tf):
        import gc
        import weakref

        step = make_step()
        step(tf.constant(["true"]))
        ref = weakref.ref(step)
        del step
        gc.collect()
        assert ref() is None


class TestMetadata:
    def test_metadata_is_fixed_and_fresh(self, tf):
        calls = []
        builder = BinaryPipelineBuilder()
        empty = tf.data.Dataset.from_tensor_slices(tf.constant([], dtype=tf.string))
        first = builder._compute_processing_metadata(None, empty, on_status_updated=calls.append)
        assert first == ({"n_categories": 1}, {}) and type(first) is tuple
        first[0]["n_categories"] = 5
        first[1]["x"] = 1
        assert builder._compute_processing_metadata("p", [1, 2]) == ({"n_categories": 1}, {})
        assert calls == []
