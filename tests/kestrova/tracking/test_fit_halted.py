import pytest

from kestrova.tracking import fit_halted

PARAMETERS = ["tracker", "request_scope", "model_id", "graph_spec", "training_duration", "dataset_size",
              "sample_size", "num_iters_completed", "num_epochs_completed", "batch_size",
              "data_units_iter_based", "data_units_epoch_based", "model_params", "trainable_params",
              "progress", "all_output_summaries"]

# Each payload value names the parameter it must come from.
FIXED = [("model_id", "model_id"), ("dataset_size_bytes", "dataset_size"), ("sample_size", "sample_size"),
         ("num_iters_completed", "num_iters_completed"), ("num_epochs_completed", "num_epochs_completed"),
         ("batch_size", "batch_size"), ("data_units_iter_based", "data_units_iter_based"),
         ("data_units_epoch_based", "data_units_epoch_based"), ("model_params", "model_params"),
         ("trainable_params", "trainable_params"), ("training_duration", "training_duration"),
         ("progress", "progress"), ("version", "the version")]


def arguments(tracker, scope):
    values = {name: f"<{name}>" for name in PARAMETERS}
    values.update(tracker=tracker, request_scope=scope)
    return values


@pytest.mark.parametrize("by_keyword", [False, True])
def test_thirteen_fixed_keys_then_counts_then_summaries(tracker, scope, stub, by_keyword):
    calls = stub(fit_halted, get_tool_version="<the version>", get_layer_counts={"num_layers": 2, "shared": "counts"},
                 aggregate_summaries={"shared": "summaries", "Global_Loss_training": 0.5})
    values = arguments(tracker, scope)
    if by_keyword:
        result = fit_halted.send_fit_halted(**dict(reversed(list(values.items()))))
    else:
        result = fit_halted.send_fit_halted(*values.values())
    assert result is None

    name, sent_scope, payload = tracker.only_event()
    assert name == "fit-halted" and sent_scope is scope
    assert list(payload.items()) == [(key, f"<{source}>") for key, source in FIXED] + [
        ("num_layers", 2), ("shared", "summaries"), ("Global_Loss_training", 0.5)]
    assert calls == [("get_tool_version", (), {}),
                     ("get_layer_counts", ("<graph_spec>",), {}),
                     ("aggregate_summaries", ("<all_output_summaries>",), {})]


def test_merged_keys_overwrite_fixed_ones_in_place(tracker, scope, stub):
    stub(fit_halted, get_tool_version="v", get_layer_counts={"version": "from counts"},
         aggregate_summaries={"model_id": "from summaries", "version": "from summaries"})
    fit_halted.send_fit_halted(*arguments(tracker, scope).values())
    payload = tracker.only_event()[2]
    assert list(payload) == [key for key, _ in FIXED]
    assert (payload["model_id"], payload["version"]) == ("from summaries", "from summaries")


def test_with_the_real_payload_functions(tracker, scope):
    values = arguments(tracker, scope)
    values.update(graph_spec={"a": {"Type": "IoInput"}},
                  all_output_summaries={"out": {"Global_Loss": {"training": 0.25, "validation": 0.75}}})
    fit_halted.send_fit_halted(**values)
    payload = tracker.only_event()[2]
    assert list(payload)[13:] == ["num_layers", "num_layers_IoInput", "num_outputs",
                                  "Global_Loss_training", "Global_Loss_validation"]
    assert payload["Global_Loss_validation"] == 0.75


def test_a_failing_summary_stops_the_event(tracker, scope, stub):
    stub(fit_halted, get_tool_version="v", get_layer_counts={}, aggregate_summaries=ValueError("bad"))
    with pytest.raises(ValueError, match="bad"):
        fit_halted.send_fit_halted(*arguments(tracker, scope).values())
    assert tracker.calls == []


def test_missing_argument_is_a_type_error(tracker, scope):
    values = arguments(tracker, scope)
    del values["progress"]
    with pytest.raises(TypeError):
        fit_halted.send_fit_halted(**values)
    assert tracker.calls == []
