"""Narrows a dataset's frame to what its settings use."""
from collections.abc import Mapping

from kestrova.data.settings import DatasetSettings


class DataFrameResolver:
    @staticmethod
    def resolve_dataframe(df, settings_dict):
        """The frame's used columns (inputs and targets, in the order of the settings), with a
        fresh index; None when there is nothing to preprocess (no frame, no rows, or no column in
        use). A used column that the frame lacks is a ValueError naming it."""
        if df is None or len(df) == 0:
            return None
        settings = settings_dict if isinstance(settings_dict, DatasetSettings) else None
        if settings is None:
            if not isinstance(settings_dict, Mapping):
                raise ValueError(f"Dataset settings must be a mapping, not {type(settings_dict).__name__}")
            settings = DatasetSettings.from_dict(settings_dict)
        columns = [spec.name for spec in settings.used_features]
        if not columns:
            return None
        missing = [name for name in columns if name not in df.columns]
        if missing:
            raise ValueError(f"The dataset has no column {', '.join(repr(name) for name in missing)}")
        return df[columns].reset_index(drop=True)
