"""The loss tracker that the global statistics read."""
import pytest

from kestrova.stats.loss import LossStatsTracker


def test_steps_of_the_latest_epoch_and_means_over_epochs():
    tracker = LossStatsTracker()
    for epoch, phase, loss in [(0, "training", 4.0), (0, "training", 2.0), (0, "validation", 1.0),
                               (1, "training", 0.5)]:
        tracker.update(epoch=epoch, phase=phase, loss=loss)
    snapshot = tracker.save()
    assert snapshot.get_loss_over_steps_in_latest_epoch(phase="training") == [0.5]
    assert snapshot.get_loss_over_steps_in_latest_epoch(phase="validation") == []
    assert snapshot.get_loss_over_epochs(phase="training") == [3.0, 0.5]
    assert snapshot.get_loss_over_epochs(phase="validation") == [1.0]
    tracker.update(epoch=1, phase="training", loss=0.1)
    assert snapshot.get_loss_over_steps_in_latest_epoch(phase="training") == [0.5]  # a snapshot stays


def test_unknown_phase():
    with pytest.raises(ValueError, match="Unknown phase 'test'"):
        LossStatsTracker().update(epoch=0, phase="test", loss=1.0)
