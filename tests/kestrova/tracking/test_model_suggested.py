import pytest

from kestrova.tracking import model_suggested

PARAMETERS = ["tracker", "request_scope", "model_id", "skipped_workspace", "dataset_settings_dict",
              "dataset_size_bytes", "graph_spec", "is_kestrova_sourced", "dataset_id", "target_type"]


def arguments(tracker, scope):
    values = {name: f"<{name}>" for name in PARAMETERS}
    values.update(tracker=tracker, request_scope=scope)
    return values


def test_seven_fixed_keys_then_counts_then_preprocessing(tracker, scope, stub):
    calls = stub(model_suggested, get_tool_version="<version>",
                 get_layer_counts={"num_layers": 4, "shared": "layers"},
                 get_preprocessing_counts={"shared": "preprocessing", "num_features": 2})

    assert model_suggested.send_model_suggested(*arguments(tracker, scope).values()) is None

    name, sent_scope, payload = tracker.only_event()
    assert name == "model-suggested" and sent_scope is scope
    assert list(payload.items()) == [
        ("model_id", "<model_id>"), ("dataset_size_bytes", "<dataset_size_bytes>"),
        ("is_kestrova_sourced", "<is_kestrova_sourced>"), ("dataset_id", "<dataset_id>"),
        ("skipped_workspace", "<skipped_workspace>"), ("version", "<version>"), ("target_type", "<target_type>"),
        ("num_layers", 4), ("shared", "preprocessing"), ("num_features", 2)]
    assert calls == [("get_tool_version", (), {}), ("get_layer_counts", ("<graph_spec>",), {}),
                     ("get_preprocessing_counts", ("<dataset_settings_dict>",), {})]


def test_empty_merges_leave_the_fixed_keys(tracker, scope, stub):
    stub(model_suggested, get_tool_version="v", get_layer_counts={}, get_preprocessing_counts={})
    model_suggested.send_model_suggested(**arguments(tracker, scope))
    assert len(tracker.only_event()[2]) == 7


def test_with_the_real_payload_functions(tracker, scope):
    values = arguments(tracker, scope)
    values.update(graph_spec={"i": {"Type": "IoInput"}, "o": {"Type": "IoOutput"}},
                  dataset_settings_dict={"featureSpecs": {
                      "image": {"iotype": "input", "datatype": "image", "preprocessing": {"resize": {"h": 8}}},
                      "label": {"iotype": "target", "datatype": "categorical", "preprocessing": {}},
                  }})
    model_suggested.send_model_suggested(**values)
    payload = tracker.only_event()[2]
    assert {key: payload[key] for key in list(payload)[7:]} == {
        "num_layers": 2, "num_layers_IoInput": 1, "num_layers_IoOutput": 1, "num_features": 2,
        "num_input_features": 1, "num_target_features": 1, "num_preprocessing_resize": 1}


def test_surplus_argument_is_a_type_error(tracker, scope):
    with pytest.raises(TypeError):
        model_suggested.send_model_suggested(*arguments(tracker, scope).values(), "surplus")
    assert tracker.calls == []
