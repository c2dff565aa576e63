"""The kernel's data loader: a dataset's frame with its settings and preprocessing metadata.

Only what resource access and the recommender need so far; the preprocessing work completes it.
"""


class FeatureSpec:
    """One feature (column) of a dataset, as its settings describe it."""

    def __init__(self, datatype):
        self.datatype = datatype


class DataLoader:
    def __init__(self, df, settings, metadata=None, num_repeats=None):
        self.df = df
        self.settings = settings
        self.metadata = metadata
        self.num_repeats = num_repeats
        # Feature name -> its preprocessing pipeline, filled as each feature's pipeline is built.
        self.preprocessing_pipelines = {}

    def get_preprocessing_pipeline(self, feature_name):
        """The preprocessing pipeline of `feature_name` (its `metadata`, its stage's attributes)."""
        try:
            return self.preprocessing_pipelines[feature_name]
        except KeyError:
            raise KeyError(f"No preprocessing pipeline for the feature {feature_name!r}") from None
