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
import functools
import hashlib
import json
from collections.abc import Mapping

from kshared import jsontext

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
    """The one text of `value`, in UTF-8: sorted keys, no blanks, no NaN; equal settings give equal
    text in every process (unlike Python's hash(), which is salted per process for strings).
    Written natively; `json` writes what the native writer leaves (see `kshared.jsontext`)."""
    text = jsontext.canonical(value)
    if text is None:
        text = _json_text(value).encode("utf-8")
    return text


def _json_text(value):
    try:
        return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False, allow_nan=False)
    except (TypeError, ValueError) as e:
        raise ValueError(f"Dataset settings must be plain JSON data: {e}") from None


def _check_plain(value):
    """Raises ValueError unless `value` can be written as canonical JSON text."""
    if not jsontext.is_plain(value):
        _json_text(value)


def _lower_text(value, name, field):
    if value is None:
        return None
    if type(value) is not str and not isinstance(value, str):
        raise ValueError(f"The {field} of feature {name!r} must be text, not {type(value).__name__}")
    return value.lower()


def _is_mapping(value):
    # The ABC test costs several times the type test, once per column of a large body.
    return type(value) is dict or isinstance(value, Mapping)


def _feature_fields(name, spec):
    """(iotype, datatype, preprocessing) of one column's settings, checked."""
    if not _is_mapping(spec):
        raise ValueError(f"The settings of feature {name!r} must be a mapping, not {type(spec).__name__}")
    preprocessing = spec.get("preprocessing")
    if preprocessing is not None and not _is_mapping(preprocessing):
        raise ValueError(f"The preprocessing of feature {name!r} must be a mapping")
    return (_lower_text(spec.get("iotype"), name, "iotype"), _lower_text(spec.get("datatype"), name, "datatype"),
            preprocessing)


def _repeats_of(name, preprocessing):
    augmentation = preprocessing.get("augmentation") if preprocessing else None
    if not _is_mapping(augmentation):
        return 1
    repeats = augmentation.get("repeats", 1)
    if isinstance(repeats, bool) or not isinstance(repeats, int) or repeats < 1:
        raise ValueError(f"The augmentation repeats of feature {name!r} must be a positive integer")
    return repeats


class DatasetSettings:
    """Settings taken over from their dictionary, not copied: the caller gives up the dictionary
    (a parsed body, in the kernel), and its top level only is copied.

    What is costly is done when it is first wanted: the canonical text (for the hash and for
    equality) and the columns as objects. A start wants the hash, the session's worker the
    columns; both want the checks, done here."""

    def __init__(self, settings):
        self._settings = settings
        _check_plain(settings)
        specs = settings.get("featureSpecs") or {}
        if not _is_mapping(specs):
            raise ValueError("featureSpecs must map each column to its settings")
        used = []
        for name, spec in specs.items():
            if type(name) is not str and not isinstance(name, str):
                raise ValueError(f"Feature names must be text, not {type(name).__name__}")
            iotype, _, preprocessing = _feature_fields(name, spec)
            if iotype == INPUT or iotype == TARGET:
                used.append((name, preprocessing))
        self._specs = specs
        self._repeats = max((_repeats_of(name, preprocessing) for name, preprocessing in used), default=1)

    @classmethod
    def from_dict(cls, settings_dict):
        if not isinstance(settings_dict, Mapping):
            raise ValueError(f"Dataset settings must be a mapping, not {type(settings_dict).__name__}")
        # The top level only: a deep copy of a large body cost as much as its parse.
        return cls(dict(settings_dict))

    @functools.cached_property
    def feature_specs(self):
        """Each column's settings, in the order of the settings."""
        specs = {}
        for name, spec in self._specs.items():
            iotype, datatype, preprocessing = _feature_fields(name, spec)
            specs[name] = FeatureSpec(name, iotype, datatype, dict(preprocessing or {}))
        return specs

    @functools.cached_property
    def _canonical(self):
        return _canonical_json(self._settings)

    def to_dict(self):
        return copy.deepcopy(self._settings)

    def compute_hash(self):
        """The settings' content hash: equal for equal settings, in every process."""
        return hashlib.sha256(self._canonical).hexdigest()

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
