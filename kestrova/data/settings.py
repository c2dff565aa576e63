"""A dataset's settings, as the front-end sends them.

The settings dictionary names the dataset and what to do with each of its columns:

    {
        "datasetId": 7,
        "featureSpecs": {
            "review": {"iotype": "input", "datatype": "text", "preprocessing": {}},
            "spam": {"iotype": "target", "datatype": "binary", "preprocessing": {}},
            "photo": {"iotype": "input", "datatype": "image",
                      "preprocessing": {"augmentation": {"repeats": 3}}}
        }
    }

A column whose "iotype" is neither "input" nor "target" is not used. Columns of the file-based
data types ("image", "mask") hold paths of files, relative to the dataset's CSV file.
"""
import copy
import hashlib
import json
import marshal
from collections.abc import Mapping

INPUT = "input"
TARGET = "target"
FILE_BASED_DATATYPES = frozenset({"image", "mask"})


class FeatureSpec:
    """One column's settings."""

    def __init__(self, name, iotype, datatype, preprocessing=None):
        self.name = name
        self.iotype = iotype
        self.datatype = datatype
        self.preprocessing = {} if preprocessing is None else preprocessing

    @property
    def is_used(self):
        return self.iotype in (INPUT, TARGET)

    @property
    def is_file_based(self):
        return self.datatype in FILE_BASED_DATATYPES

    def __repr__(self):
        return f"FeatureSpec({self.name!r}, iotype={self.iotype!r}, datatype={self.datatype!r})"


def _canonical_json(value):
    """The one text of `value`: sorted keys, no blanks, no NaN; equal settings give equal text in
    every process (unlike Python's hash(), which is salted per process for strings)."""
    try:
        return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False, allow_nan=False)
    except (TypeError, ValueError) as e:
        raise ValueError(f"Dataset settings must be plain JSON data: {e}") from None


def _lower_text(value, what):
    if value is None:
        return None
    if not isinstance(value, str):
        raise ValueError(f"{what} must be text, not {type(value).__name__}")
    return value.lower()


def _parse_feature(name, spec):
    if not isinstance(spec, Mapping):
        raise ValueError(f"The settings of feature {name!r} must be a mapping, not {type(spec).__name__}")
    preprocessing = spec.get("preprocessing")
    if preprocessing is not None and not isinstance(preprocessing, Mapping):
        raise ValueError(f"The preprocessing of feature {name!r} must be a mapping")
    return FeatureSpec(
        name,
        iotype=_lower_text(spec.get("iotype"), f"The iotype of feature {name!r}"),
        datatype=_lower_text(spec.get("datatype"), f"The datatype of feature {name!r}"),
        preprocessing=dict(preprocessing or {}),
    )


def _repeats_of(feature):
    augmentation = feature.preprocessing.get("augmentation")
    if not isinstance(augmentation, Mapping):
        return 1
    repeats = augmentation.get("repeats", 1)
    if isinstance(repeats, bool) or not isinstance(repeats, int) or repeats < 1:
        raise ValueError(f"The augmentation repeats of feature {feature.name!r} must be a positive integer")
    return repeats


class DatasetSettings:
    def __init__(self, settings):
        self._settings = settings
        self._canonical = _canonical_json(settings)
        specs = settings.get("featureSpecs") or {}
        if not isinstance(specs, Mapping):
            raise ValueError("featureSpecs must map each column to its settings")
        self.feature_specs = {}
        for name, spec in specs.items():
            if not isinstance(name, str):
                raise ValueError(f"Feature names must be text, not {type(name).__name__}")
            self.feature_specs[name] = _parse_feature(name, spec)
        self._repeats = max((_repeats_of(spec) for spec in self.used_features), default=1)

    @classmethod
    def from_dict(cls, settings_dict):
        if not isinstance(settings_dict, Mapping):
            raise ValueError(f"Dataset settings must be a mapping, not {type(settings_dict).__name__}")
        # A copy: the caller's dictionary may change after parsing. Plain JSON data is copied
        # by a round trip through marshal, several times faster than deepcopy's walk.
        try:
            private = marshal.loads(marshal.dumps(dict(settings_dict)))
        except ValueError:  # something marshal does not take
            private = copy.deepcopy(dict(settings_dict))
        return cls(private)

    def to_dict(self):
        return copy.deepcopy(self._settings)

    def compute_hash(self):
        """The settings' content hash: equal for equal settings, in every process."""
        return hashlib.sha256(self._canonical.encode("utf-8")).hexdigest()

    @property
    def dataset_id(self):
        return self._settings.get("datasetId")

    @property
    def used_features(self):
        """The features in use (inputs and targets), in the order of the settings."""
        return [spec for spec in self.feature_specs.values() if spec.is_used]

    @property
    def file_based_features(self):
        """The used columns that hold file paths."""
        return [spec.name for spec in self.used_features if spec.is_file_based]

    @property
    def num_recommended_repeats(self):
        """How often to repeat the dataset per epoch: the most augmentation repeats any feature asks for."""
        return self._repeats

    def __eq__(self, other):
        if not isinstance(other, DatasetSettings):
            return NotImplemented
        return self._canonical == other._canonical

    def __hash__(self):
        return hash(self._canonical)

    def __repr__(self):
        return f"DatasetSettings(dataset_id={self.dataset_id!r}, features={list(self.feature_specs)!r})"
