"""The kernel's data loader: a dataset's frame with its settings and preprocessing metadata.

Preprocessing a dataset computes each used feature's metadata through the pipeline builder of
its data type (`compute_metadata`); the stages are later made from that metadata
(`get_preprocessing_pipeline`). The metadata of a dataset maps each feature name to
{"preprocessing": {...}, "postprocessing": {...}}.
"""
import functools
import importlib
import logging
import threading

from kestrova.data import utils as data_utils
from kestrova.data.settings import FeatureSpec  # noqa: F401  (offered here as well)
from kshared import logs

logger = logging.getLogger(__name__)

# Data type -> (module, class) of its pipeline builder, imported when first needed.
_BUILDERS = {
    "binary": ("kestrova.data.pipelines.binary", "BinaryPipelineBuilder"),
    "text": ("kestrova.data.pipelines.text", "TextPipelineBuilder"),
}
_builders_lock = threading.Lock()


def register_builder(datatype, builder):
    """Makes `builder` (a PipelineBuilder class, or a (module, class name) pair) the builder of `datatype`."""
    with _builders_lock:
        _BUILDERS[datatype] = builder


def get_builder_class(datatype):
    with _builders_lock:
        entry = _BUILDERS.get(datatype)
    if entry is None:
        known = ", ".join(sorted(_BUILDERS))
        raise ValueError(f"There is no pipeline for the data type {datatype!r} (known: {known})")
    if isinstance(entry, tuple):
        module, name = entry
        return getattr(importlib.import_module(module), name)
    return entry


class DataLoader:
    def __init__(self, df, settings, metadata=None, num_repeats=None):
        self.df = df
        self.settings = settings
        self.metadata = metadata
        self.num_repeats = num_repeats
        self._preprocessing_pipelines = {}
        self._lock = threading.Lock()

    @classmethod
    def compute_metadata(cls, df, dataset_settings, num_repeats=None, on_status_updated=None):
        """The preprocessing metadata of every used feature of `df`, feature by feature.

        `on_status_updated(status, feature_name, total_steps, steps_completed, index=None,
        size=None)` is told when each feature's pipeline starts (status: the data type; steps
        count from 1) and passed on to the feature's builder with those four arguments bound,
        so the builder reports its samples with `index` and `size` alone. `num_repeats` does not
        change the metadata: augmentation repeats matter when the data is served, not here.
        """
        features = dataset_settings.used_features
        total = len(features)
        metadata = {}
        for step, feature in enumerate(features, start=1):
            builder = get_builder_class(feature.datatype)()
            if feature.name not in df.columns:
                raise ValueError(f"The dataset has no column {feature.name!r}")
            progress = None
            if on_status_updated is not None:
                on_status_updated(feature.datatype, feature.name, total, step)
                progress = functools.partial(on_status_updated, feature.datatype, feature.name, total, step)
            dataset = data_utils.column_dataset(df[feature.name], feature.datatype)
            # The name is a column of the caller's file: quoted and cut, one short line.
            logger.info("Computing the %s pipeline of feature %s (%d/%d)", feature.datatype,
                        logs.shown(repr(feature.name)), step, total)
            preprocessing, postprocessing = builder.compute_metadata(
                dataset, preprocessing=feature.preprocessing, on_status_updated=progress)
            metadata[feature.name] = {"preprocessing": preprocessing, "postprocessing": postprocessing}
        return metadata

    def _feature(self, feature_name):
        try:
            return self.settings.feature_specs[feature_name]
        except KeyError:
            raise KeyError(f"The dataset settings have no feature {feature_name!r}") from None

    def _metadata_of(self, feature_name):
        if not self.metadata or feature_name not in self.metadata:
            raise KeyError(f"There is no preprocessing metadata for feature {feature_name!r}")
        return self.metadata[feature_name]

    def get_preprocessing_pipeline(self, feature_name):
        """The feature's preprocessing stage, made once from its metadata and then reused."""
        with self._lock:
            stage = self._preprocessing_pipelines.get(feature_name)
            if stage is None:
                feature = self._feature(feature_name)
                builder = get_builder_class(feature.datatype)()
                stage = builder.load_preprocessing_pipeline(self._metadata_of(feature_name)["preprocessing"])
                self._preprocessing_pipelines[feature_name] = stage
            return stage

    def get_postprocessing_pipeline(self, feature_name):
        feature = self._feature(feature_name)
        builder = get_builder_class(feature.datatype)()
        return builder.load_postprocessing_pipeline(self._metadata_of(feature_name).get("postprocessing"))
