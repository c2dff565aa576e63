"""The text feature pipeline, against real TensorFlow."""
import json

import pytest

from kestrova.data.pipelines.base import BasePipeline, PipelineBuilder
from kestrova.data.pipelines.text import PreprocessingStep, TextPipelineBuilder


def texts(tf, values):
    return tf.data.Dataset.from_tensor_slices(tf.constant(values, dtype=tf.string))


def stage_for(tf, values):
    metadata, _ = TextPipelineBuilder()._compute_processing_metadata(None, texts(tf, values))
    return TextPipelineBuilder().load_preprocessing_pipeline(metadata)


class TestBuilder:
    def test_classes(self):
        assert issubclass(PreprocessingStep, BasePipeline) and issubclass(TextPipelineBuilder, PipelineBuilder)
        assert (TextPipelineBuilder._loader_class, TextPipelineBuilder._augmenter_class,
                TextPipelineBuilder._preprocessing_class, TextPipelineBuilder._postprocessing_class) == (
            None, None, PreprocessingStep, None)

    def test_progress_is_reported_per_sample_in_order(self, tf):
        events = []

        def on_status_updated(*args, **kwargs):
            events.append((args, kwargs))

        result = TextPipelineBuilder()._compute_processing_metadata(
            preprocessing="not read", dataset=texts(tf, ["a b", "b c", "c d"]), on_status_updated=on_status_updated)
        assert events == [((), {"index": 0, "size": 3}), ((), {"index": 1, "size": 3}),
                          ((), {"index": 2, "size": 3})]
        assert list(events[0][1]) == ["index", "size"]
        metadata, post = result
        assert set(metadata) == {"tokenizer"} and post == {}
        # The same metadata without a callback.
        assert TextPipelineBuilder()._compute_processing_metadata(None, texts(tf, ["a b", "b c", "c d"])) == result

    def test_tokenizer_round_trip(self, tf):
        metadata, _ = TextPipelineBuilder()._compute_processing_metadata(None, texts(tf, ["Hello, world!", "hello"]))
        fitted = tf.keras.preprocessing.text.tokenizer_from_json(metadata["tokenizer"])
        assert fitted.word_index == {"hello": 1, "world": 2}
        assert json.loads(metadata["tokenizer"])["class_name"] == "Tokenizer"

    def test_empty_dataset(self, tf):
        calls = []
        metadata, _ = TextPipelineBuilder()._compute_processing_metadata(None, texts(tf, []), calls.append)
        assert calls == []
        step = TextPipelineBuilder().load_preprocessing_pipeline(metadata)
        step.build(None)
        assert step.word_index == {} and step.num_words == 0

    def test_callback_error_stops_before_fitting(self, tf):
        def failing(**kwargs):
            raise RuntimeError("stop")

        with pytest.raises(RuntimeError, match="stop"):
            TextPipelineBuilder()._compute_processing_metadata(None, texts(tf, ["a"]), failing)

    def test_invalid_utf8(self, tf):
        with pytest.raises(UnicodeDecodeError):
            TextPipelineBuilder()._compute_processing_metadata(None, texts(tf, [b"ok", b"\xff\xfe"]))

    def test_plain_sized_iterable(self, tf):
        # Any sized iterable of scalar string tensors will do.
        samples = [tf.constant("x y"), tf.constant("y")]
        metadata, _ = TextPipelineBuilder()._compute_processing_metadata(None, samples, None)
        assert tf.keras.preprocessing.text.tokenizer_from_json(metadata["tokenizer"]).word_index == {"y": 1, "x": 2}


class TestStage:
    def test_count_vector(self, tf):
        step = stage_for(tf, ["apple banana cherry apple date elder"])
        vector = step(tf.constant("Apple apple zebra"))
        assert step.num_words == 5 and step.word_index["apple"] == 1
        assert vector.dtype == tf.float32
        assert vector.numpy().tolist() == [0.0, 2.0, 0.0, 0.0, 0.0, 0.0]

    @pytest.mark.parametrize("text", ["", "zebra quagga", "!!!"])
    def test_nothing_known_is_all_zeros(self, tf, text):
        step = stage_for(tf, ["one two three"])
        assert step(tf.constant(text)).numpy().tolist() == [0.0] * 4

    def test_build_reads_the_metadata(self, tf):
        step = PreprocessingStep(metadata={})
        with pytest.raises(KeyError, match="tokenizer"):
            step.build(tf.TensorShape([]))
        step = stage_for(tf, ["b a a"])
        assert step.build(input_shape=None) is None
        assert step.word_index == {"a": 1, "b": 2} and step.num_words == 2
        assert isinstance(step._tokenizer, tf.keras.preprocessing.text.Tokenizer)

    def test_tokenize_directly(self, tf):
        step = stage_for(tf, ["b a a"])
        step.build(None)
        result = step.tokenize(text_tensor=tf.constant("a B c"))
        assert result.numpy().tolist() == [0.0, 1.0, 1.0]

    def test_inside_tf_data(self, tf):
        step = stage_for(tf, ["red green blue", "green"])
        ds = texts(tf, ["green green", "blue red", "purple"]).map(step)
        assert [v.numpy().tolist() for v in ds] == [[0.0, 2.0, 0.0, 0.0], [0.0, 0.0, 1.0, 1.0], [0.0] * 4]

    def test_batch_is_refused(self, tf):
        step = stage_for(tf, ["a"])
        # The op fails with the tokenizer's own error: a batch has no single text to decode.
        with pytest.raises(tf.errors.UnknownError, match="decode"):
            step(tf.constant(["a", "b"]))
