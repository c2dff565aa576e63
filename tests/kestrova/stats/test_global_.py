"""Global loss statistics over a real LossStatsTracker."""
import pytest

import kestrova.stats.global_ as global_
from kestrova.createDataObject import create_data_object
from kestrova.stats.base import TrainingStats, TrainingStatsTracker
from kestrova.stats.global_ import GlobalStats, GlobalStatsTracker
from kestrova.stats.loss import LossStatsTracker


def tracker_with(epochs):
    """A tracker fed with {epoch: (training losses, validation losses)}."""
    tracker = GlobalStatsTracker()
    for epoch, (training, validation) in epochs.items():
        for loss in training:
            tracker.update(epoch=epoch, phase="training", loss=loss)
        for loss in validation:
            tracker.update(epoch=epoch, phase="validation", loss=loss)
    return tracker


def series(data_object):
    return {entry["name"]: entry["data"] for entry in data_object["series"]}


class RecordingLoss:
    """A loss snapshot that answers fixed series and records the queries."""

    def __init__(self, steps, epochs):
        self.steps, self.epochs, self.calls = steps, epochs, []

    def get_loss_over_steps_in_latest_epoch(self, phase):
        self.calls.append(("steps", phase))
        return list(self.steps[phase])

    def get_loss_over_epochs(self, phase):
        self.calls.append(("epochs", phase))
        return list(self.epochs[phase])


def members(cls):
    return [k for k in vars(cls) if not k.startswith("_") or k in ("__init__", "__eq__")]


def test_module_and_class_shape():
    names = [k for k in vars(global_) if not k.startswith("__")]
    assert names == ["np", "create_data_object", "TrainingStats", "TrainingStatsTracker", "LossStatsTracker",
                     "GlobalStats", "GlobalStatsTracker"]
    assert global_.create_data_object is create_data_object and global_.LossStatsTracker is LossStatsTracker
    assert GlobalStats.__bases__ == (TrainingStats,) and GlobalStatsTracker.__bases__ == (TrainingStatsTracker,)
    assert members(GlobalStats) == [
        "__init__", "loss", "__eq__", "get_data_objects", "get_loss_over_steps_in_latest_epoch",
        "get_loss_over_epochs", "get_end_results"]
    assert members(GlobalStatsTracker) == [
        "__init__", "update", "save", "loss_tracker", "__eq__"]
    assert GlobalStats.get_loss_over_epochs.__doc__ == "returns lists of training and validation losses over all epochs."
    assert GlobalStats.get_data_objects.__doc__ is None
    assert GlobalStatsTracker.save.__doc__ == "Save the tracked values into a TrainingStats object"
    with pytest.raises(TypeError):
        hash(GlobalStats())
    with pytest.raises(TypeError):
        hash(GlobalStatsTracker())


@pytest.mark.parametrize("training, validation, steps_validation, end", [
    ([0.9, 0.5, 0.4], [0.6, 0.55], [0.9, 0.5, 0.4, 0.6, 0.55], {"training": 0.4, "validation": 0.55}),
    ([0.9, 0.5], [], [0.9, 0.5], {"training": 0.5, "validation": 0.0}),
    ([], [], [], {"training": 0.0, "validation": 0.0}),
], ids=["both-phases", "no-validation-yet", "nothing-yet"])
def test_latest_epoch_steps_and_end_results(training, validation, steps_validation, end):
    # an earlier epoch takes no part; with no step at all there is no epoch yet
    epochs = {0: ([2.0, 1.0], [1.5]), 1: (training, validation)} if training else {}
    snapshot = tracker_with(epochs).save()
    over_steps = snapshot.get_data_objects()["Loss"]["OverSteps"]
    assert [entry["name"] for entry in over_steps["series"]] == ["Validation", "Training"]
    assert series(over_steps) == {"Validation": steps_validation, "Training": training}
    results = snapshot.get_end_results()
    assert results == {"Global_Loss": end}
    assert list(results["Global_Loss"]) == ["training", "validation"]
    assert all(type(value) is float for value in results["Global_Loss"].values())


def test_epochs_chart_gets_the_series_unchanged_validation_first():
    snapshot = tracker_with({0: ([2.0, 1.0], [1.5]), 1: ([0.5], [])}).save()
    charts = snapshot.get_data_objects()
    assert list(charts) == ["Loss"] and list(charts["Loss"]) == ["OverSteps", "OverEpochs"]
    over_epochs = charts["Loss"]["OverEpochs"]
    assert over_epochs == create_data_object([[1.5], [1.5, 0.5]], type_list=["line", "line"],
                                             name_list=["Validation", "Training"])


def test_query_order_and_chart_calls(monkeypatch):
    loss = RecordingLoss({"training": [3.0], "validation": [4.0]}, {"training": [1.0], "validation": [2.0]})
    made = []
    monkeypatch.setattr(global_, "create_data_object", lambda *args, **kwargs: made.append((args, kwargs)) or len(made))
    stats = GlobalStats(loss)
    assert stats.get_data_objects() == {"Loss": {"OverSteps": 1, "OverEpochs": 2}}
    assert loss.calls == [("steps", "training"), ("steps", "validation"), ("epochs", "training"),
                          ("epochs", "validation")]
    keywords = {"type_list": ["line", "line"], "name_list": ["Validation", "Training"]}
    assert made == [(([[3.0, 4.0], [3.0]],), keywords), (([[2.0], [1.0]],), keywords)]
    loss.calls.clear()
    stats.get_end_results()
    assert loss.calls == [("steps", "training"), ("steps", "validation")]


def test_a_subclass_query_changes_both_results():
    class LastStepOnly(GlobalStats):
        def get_loss_over_steps_in_latest_epoch(self):
            return [7.0], [8.0]

    stats = LastStepOnly(RecordingLoss({}, {"training": [], "validation": []}))
    assert stats.get_end_results() == {"Global_Loss": {"training": 7.0, "validation": 8.0}}
    assert series(stats.get_data_objects()["Loss"]["OverSteps"]) == {"Validation": [7.0, 8.0], "Training": [7.0]}


def test_a_snapshot_without_loss():
    stats = GlobalStats()
    assert stats.loss is None
    for query in (stats.get_loss_over_steps_in_latest_epoch, stats.get_loss_over_epochs, stats.get_data_objects,
                  stats.get_end_results):
        with pytest.raises(AttributeError):
            query()


def test_update_hands_every_keyword_to_the_loss_tracker(monkeypatch):
    received = []

    class Recording:
        def update(self, **kwargs):
            received.append(kwargs)
            return "dropped"

    monkeypatch.setattr(global_, "LossStatsTracker", Recording)
    tracker = GlobalStatsTracker()
    assert isinstance(tracker.loss_tracker, Recording) and vars(tracker) == {"_loss_tracker": tracker.loss_tracker}
    values = {"epoch": 3, "phase": "training", "loss": 0.25, "anything": object()}
    assert tracker.update(**values) is None
    assert received == [values] and received[0] is not values
    with pytest.raises(TypeError):
        tracker.update(0.25)
    assert len(received) == 1


def test_save_makes_distinct_snapshots_of_the_loss_trackers_save():
    tracker = tracker_with({0: ([1.0], [])})
    first, second = tracker.save(), tracker.save()
    assert type(first) is GlobalStats and first is not second
    assert first == second and first.loss is not second.loss
    assert first.loss == tracker.loss_tracker.save()
    tracker.update(epoch=0, phase="training", loss=0.5)
    assert tracker.save() != first
    assert first.get_end_results() == {"Global_Loss": {"training": 1.0, "validation": 0.0}}


def test_equality_is_the_loss_objects_equality():
    assert GlobalStats(loss=1) == GlobalStats(loss=1.0)
    assert (GlobalStats(loss=[1]) == GlobalStats(loss=[2])) is False
    assert tracker_with({0: ([1.0], [])}) == tracker_with({0: ([1.0], [])})
    assert tracker_with({0: ([1.0], [])}) != GlobalStatsTracker()
    with pytest.raises(AttributeError):
        GlobalStats() == object()  # noqa: B015
    with pytest.raises(AttributeError):
        GlobalStatsTracker() == object()  # noqa: B015
