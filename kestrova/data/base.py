"""The kernel's data loader: a dataset's frame with its settings and preprocessing metadata.

Only what resource access needs so far; the preprocessing work completes it.
"""


class DataLoader:
    def __init__(self, df, settings, metadata=None, num_repeats=None):
        self.df = df
        self.settings = settings
        self.metadata = metadata
        self.num_repeats = num_repeats
