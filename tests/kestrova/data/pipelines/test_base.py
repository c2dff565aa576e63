"""The pipeline framework: the stage protocol and the builders' metadata and stages."""
import threading

import pytest

from kestrova.data.pipelines.base import BasePipeline, PipelineBuilder, Pipelines


class RecordingStage(BasePipeline):
    def build(self, shape):
        self.calls = getattr(self, "calls", []) + [("build", shape, dict(self.metadata))]

    def call(self, x):
        self.calls.append(("call", x))
        return x * 2


class Value:
    def __init__(self, value, shape):
        self.value, self.shape = value, shape

    def __mul__(self, other):
        return self.value * other


def test_builds_once_with_the_first_shape_then_calls():
    stage = RecordingStage(metadata={"k": 1})
    assert stage(Value(3, (1,))) == 6 and stage(Value(4, (9,))) == 8
    assert stage.calls == [("build", (1,), {"k": 1}), ("call", stage.calls[1][1]), ("call", stage.calls[2][1])]
    assert stage.built


def test_concurrent_first_calls_build_once():
    stage = RecordingStage()
    barrier = threading.Barrier(8)

    def first_call():
        barrier.wait()
        stage(Value(1, (1,)))

    threads = [threading.Thread(target=first_call) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert [c[0] for c in stage.calls].count("build") == 1


def test_defaults():
    stage = BasePipeline()
    assert stage.metadata == {} and not stage.built
    with pytest.raises(NotImplementedError):
        stage.call(1)


class Builder(PipelineBuilder):
    _preprocessing_class = RecordingStage
    _postprocessing_class = RecordingStage

    def _compute_processing_metadata(self, preprocessing, dataset, on_status_updated=None):
        for i, _ in enumerate(dataset):
            on_status_updated(index=i, size=len(dataset))
        return {"pre": preprocessing}, {"post": len(dataset)}


def test_builder_metadata_and_stages():
    calls = []
    pre, post = Builder().compute_metadata([1, 2], preprocessing={"x": 1},
                                           on_status_updated=lambda **kw: calls.append(kw))
    assert (pre, post) == ({"pre": {"x": 1}}, {"post": 2})
    assert calls == [{"index": 0, "size": 2}, {"index": 1, "size": 2}]
    stages = Builder().load_pipelines(pre, post)
    assert isinstance(stages, Pipelines) and stages.loader is None and stages.augmenter is None
    assert stages.preprocessing.metadata == pre and stages.postprocessing.metadata == post
    # A stage's metadata is its own copy.
    stages.preprocessing.metadata["y"] = 2
    assert pre == {"pre": {"x": 1}}


def test_builder_refuses_what_is_not_a_pair_of_dicts():
    class Bad(PipelineBuilder):
        def _compute_processing_metadata(self, preprocessing, dataset, on_status_updated=None):
            return {"only": 1}

    with pytest.raises(TypeError, match="pair of dictionaries"):
        Bad().compute_metadata([])
