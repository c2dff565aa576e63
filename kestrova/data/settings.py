"""A dataset's settings, as the front-end sends them.

Only what resource access needs so far; the preprocessing work completes it.
"""
import copy
from collections.abc import Mapping


class DatasetSettings:
    def __init__(self, settings):
        self._settings = settings

    @classmethod
    def from_dict(cls, settings_dict):
        if not isinstance(settings_dict, Mapping):
            raise ValueError(f"Dataset settings must be a mapping, not {type(settings_dict).__name__}")
        # A copy: the caller's dictionary may change after parsing.
        return cls(copy.deepcopy(dict(settings_dict)))

    def to_dict(self):
        return copy.deepcopy(self._settings)
