"""The loss of a model while it trains: step by step, per epoch and per phase."""
import statistics

PHASES = ("training", "validation")


def _check_phase(phase):
    if phase not in PHASES:
        raise ValueError(f"Unknown phase {phase!r}: expected 'training' or 'validation'")


class LossStats:
    """A snapshot of the loss: the step losses of every epoch, per phase."""

    def __init__(self, steps_by_epoch):
        # {epoch: {phase: [loss of each step]}}, owned by this snapshot
        self._steps_by_epoch = steps_by_epoch

    def get_loss_over_steps_in_latest_epoch(self, phase):
        """The losses of the latest epoch's steps of `phase`, in step order."""
        _check_phase(phase)
        if not self._steps_by_epoch:
            return []
        return list(self._steps_by_epoch[max(self._steps_by_epoch)][phase])

    def get_loss_over_epochs(self, phase):
        """The mean loss of every epoch that has steps of `phase`, in epoch order."""
        _check_phase(phase)
        return [statistics.fmean(steps[phase])
                for _, steps in sorted(self._steps_by_epoch.items()) if steps[phase]]

    def __eq__(self, other):
        if not isinstance(other, LossStats):
            return NotImplemented
        return self._steps_by_epoch == other._steps_by_epoch

    __hash__ = None


class LossStatsTracker:
    """Collects the loss of every training and validation step."""

    def __init__(self):
        self._steps_by_epoch = {}

    def update(self, *, epoch, phase, loss):
        """Records the loss of one step of `phase` ("training" or "validation") in `epoch`."""
        _check_phase(phase)
        value = float(loss)  # a scalar tensor or array: its number, not a reference to it
        steps = self._steps_by_epoch.setdefault(int(epoch), {name: [] for name in PHASES})
        steps[phase].append(value)

    def save(self):
        """A new, independent LossStats snapshot."""
        return LossStats({epoch: {phase: list(values) for phase, values in steps.items()}
                          for epoch, steps in self._steps_by_epoch.items()})

    def __eq__(self, other):
        if not isinstance(other, LossStatsTracker):
            return NotImplemented
        return self._steps_by_epoch == other._steps_by_epoch

    __hash__ = None
