import pytest

from kestrova.tracking import fit_begun


def test_payload_and_the_one_emit(tracker, scope, stub):
    calls = stub(fit_begun, get_tool_version="1.2.3", get_layer_counts={"num_layers": 3, "num_layers_IoInput": 1})
    graph = object()
    before = dict(scope)

    assert fit_begun.send_fit_begun(tracker, scope, "model-9", graph) is None

    name, sent_scope, payload = tracker.only_event()
    assert name == "fit-begun"
    assert sent_scope is scope
    assert list(payload.items()) == [("model_id", "model-9"), ("version", "1.2.3"),
                                     ("num_layers", 3), ("num_layers_IoInput", 1)]
    assert calls == [("get_tool_version", (), {}), ("get_layer_counts", (graph,), {})]
    assert dict(scope) == before


@pytest.mark.parametrize("counts, expected", [
    # A counted key that is already fixed replaces the value and keeps the place.
    ({"version": "v-from-counts", "extra": 1, "model_id": "m-from-counts"},
     [("model_id", "m-from-counts"), ("version", "v-from-counts"), ("extra", 1)]),
    ({}, [("model_id", "m"), ("version", "1")]),
    # Anything dict.update takes, a sequence of pairs included.
    ([("b", 2), ("a", 1)], [("model_id", "m"), ("version", "1"), ("b", 2), ("a", 1)]),
])
def test_layer_counts_are_merged_with_update(tracker, scope, stub, counts, expected):
    stub(fit_begun, get_tool_version="1", get_layer_counts=counts)
    fit_begun.send_fit_begun(tracker, scope, "m", None)
    assert list(tracker.only_event()[2].items()) == expected


def test_by_keyword_with_the_real_payload_functions(tracker, scope):
    graph = {"in": {"Type": "IoInput"}, "conv": {"Type": "DeepLearningConv"}, "out": {"Type": "IoOutput"}}
    fit_begun.send_fit_begun(graph_spec=graph, model_id=4, request_scope=scope, tracker=tracker)
    payload = tracker.only_event()[2]
    assert payload == {"model_id": 4, "version": fit_begun.get_tool_version(), "num_layers": 3,
                       "num_layers_DeepLearningConv": 1, "num_layers_IoInput": 1, "num_layers_IoOutput": 1}


@pytest.mark.parametrize("args, kwargs", [
    (("t", "s", "m"), {}),
    (("t", "s", "m", "g", "surplus"), {}),
    (("t", "s", "m"), {"graph": "g"}),
    (("t", "s", "m", "g"), {"model_id": "twice"}),
])
def test_wrong_calls_fail_before_anything_happens(tracker, stub, args, kwargs):
    calls = stub(fit_begun, get_tool_version="1", get_layer_counts={})
    args = (tracker,) + args[1:]
    with pytest.raises(TypeError):
        fit_begun.send_fit_begun(*args, **kwargs)
    assert calls == [] and tracker.calls == []


def test_errors_propagate_and_nothing_is_emitted(tracker, scope, stub):
    stub(fit_begun, get_tool_version="1", get_layer_counts=KeyError("no layers"))
    with pytest.raises(KeyError, match="no layers"):
        fit_begun.send_fit_begun(tracker, scope, "m", None)
    assert tracker.calls == []


def test_an_error_of_emit_reaches_the_caller(scope, stub):
    stub(fit_begun, get_tool_version="1", get_layer_counts={})

    class Failing:
        def emit(self, *args):
            raise ConnectionError("down")

    with pytest.raises(ConnectionError, match="down"):
        fit_begun.send_fit_begun(Failing(), scope, "m", None)
