"""The statistics of training and of the model preview.

A tracker collects values while a model trains; its `save()` makes a snapshot, which turns them
into chart data objects (`kestrova.createDataObject`) and into the end results of training.
"""
from abc import ABC, abstractmethod


class TrainingStats(ABC):
    """A snapshot of statistics collected during training."""

    @abstractmethod
    def get_data_objects(self):
        """The charts: {chart name: {view name: data object}}."""

    @abstractmethod
    def get_end_results(self):
        """The values of the results summary after training ends: {name: {key: value}}."""


class TrainingStatsTracker(ABC):
    """Collects statistics while training runs."""

    @abstractmethod
    def update(self, **kwargs):
        """Takes the values of one training step, by name."""

    @abstractmethod
    def save(self):
        """A new TrainingStats snapshot of what was collected so far."""


class PreviewStats(ABC):
    """Statistics of a layer's output, shown in the model preview."""

    @abstractmethod
    def get_data_objects(self):
        """The charts: {chart name: data object}."""
