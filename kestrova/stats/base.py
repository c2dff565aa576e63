"""The bases of the statistics that the model trainer keeps while a model trains.

A tracker (`TrainingStatsTracker`) collects values as training goes on; its `save()` makes a
snapshot (`TrainingStats`) that turns them into chart data objects for the front-end. Snapshots
are plain objects: subclasses need not call the base constructor.
"""


class TrainingStats:
    """A snapshot of training statistics."""

    def get_data_objects(self, view=None):
        """The chart data objects of this snapshot, by name."""
        raise NotImplementedError(f"{type(self).__name__} has no chart data objects")

    def get_end_results(self):
        """The figures of the finished training, for its results summary; none by default."""
        return {}


class TrainingStatsTracker:
    """Collects values while a model trains."""

    def update(self, **kwargs):
        raise NotImplementedError(f"{type(self).__name__} does not take updates")

    def save(self):
        """Save the tracked values into a TrainingStats object"""
        raise NotImplementedError(f"{type(self).__name__} cannot save a snapshot")


class PreviewStats(TrainingStats):
    """Statistics of a layer's output computed for its preview, outside training."""
