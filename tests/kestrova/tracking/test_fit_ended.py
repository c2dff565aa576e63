"""The two events that end a training run share one payload shape; only their last fixed key
and their name differ."""
import pytest

from kestrova.tracking import fit_finished, fit_halted

COMMON = ["tracker", "request_scope", "model_id", "graph_spec", "training_duration", "dataset_size",
          "sample_size", "num_iters_completed", "num_epochs_completed", "batch_size",
          "data_units_iter_based", "data_units_epoch_based", "model_params", "trainable_params"]

# Each payload value names the parameter it must come from.
COMMON_KEYS = [("model_id", "model_id"), ("dataset_size_bytes", "dataset_size"), ("sample_size", "sample_size"),
               ("num_iters_completed", "num_iters_completed"), ("num_epochs_completed", "num_epochs_completed"),
               ("batch_size", "batch_size"), ("data_units_iter_based", "data_units_iter_based"),
               ("data_units_epoch_based", "data_units_epoch_based"), ("model_params", "model_params"),
               ("trainable_params", "trainable_params"), ("training_duration", "training_duration")]


class Event:
    def __init__(self, module, name, own):
        self.module = module
        self.name = name
        self.own = own  # the one parameter (and payload key) this event has of its own
        self.send = getattr(module, "send_" + module.__name__.rsplit(".", 1)[1])
        self.parameters = COMMON + [own, "all_output_summaries"]
        self.fixed = COMMON_KEYS + [(own, own), ("version", "the version")]

    def __repr__(self):
        return self.name


EVENTS = [Event(fit_halted, "fit-halted", "progress"),
          Event(fit_finished, "fit-finished", "peak_memory_percentage")]


@pytest.fixture(params=EVENTS, ids=repr)
def event(request):
    return request.param


def arguments(event, tracker, scope):
    values = {name: f"<{name}>" for name in event.parameters}
    values.update(tracker=tracker, request_scope=scope)
    return values


@pytest.mark.parametrize("by_keyword", [False, True])
def test_thirteen_fixed_keys_then_counts_then_summaries(event, tracker, scope, stub, by_keyword):
    calls = stub(event.module, get_tool_version="<the version>", get_layer_counts={"num_layers": 2, "shared": "counts"},
                 aggregate_summaries={"shared": "summaries", "Global_Loss_training": 0.5})
    values = arguments(event, tracker, scope)
    if by_keyword:
        result = event.send(**dict(reversed(list(values.items()))))
    else:
        result = event.send(*values.values())
    assert result is None

    name, sent_scope, payload = tracker.only_event()
    assert name == event.name and sent_scope is scope
    assert list(payload.items()) == [(key, f"<{source}>") for key, source in event.fixed] + [
        ("num_layers", 2), ("shared", "summaries"), ("Global_Loss_training", 0.5)]
    assert calls == [("get_tool_version", (), {}),
                     ("get_layer_counts", ("<graph_spec>",), {}),
                     ("aggregate_summaries", ("<all_output_summaries>",), {})]


def test_merged_keys_overwrite_fixed_ones_in_place(event, tracker, scope, stub):
    stub(event.module, get_tool_version="v", get_layer_counts={"version": "from counts"},
         aggregate_summaries={"model_id": "from summaries", "version": "from summaries"})
    event.send(*arguments(event, tracker, scope).values())
    payload = tracker.only_event()[2]
    assert list(payload) == [key for key, _ in event.fixed]
    assert (payload["model_id"], payload["version"]) == ("from summaries", "from summaries")


def test_with_the_real_payload_functions(event, tracker, scope):
    values = arguments(event, tracker, scope)
    values.update(graph_spec={"a": {"Type": "IoInput"}},
                  all_output_summaries={"out": {"Global_Loss": {"training": 0.25, "validation": 0.75}}})
    event.send(**values)
    payload = tracker.only_event()[2]
    assert list(payload)[13:] == ["num_layers", "num_layers_IoInput", "num_outputs",
                                  "Global_Loss_training", "Global_Loss_validation"]
    assert payload["Global_Loss_validation"] == 0.75


def test_a_failing_summary_stops_the_event(event, tracker, scope, stub):
    stub(event.module, get_tool_version="v", get_layer_counts={}, aggregate_summaries=ValueError("bad"))
    with pytest.raises(ValueError, match="bad"):
        event.send(*arguments(event, tracker, scope).values())
    assert tracker.calls == []


def test_missing_argument_is_a_type_error(event, tracker, scope):
    values = arguments(event, tracker, scope)
    del values[event.own]
    with pytest.raises(TypeError):
        event.send(**values)
    assert tracker.calls == []
