"""The layer spec of "IoOutput" layers."""
from kestrova.layers.specbase import LayerSpec


class OutputLayerSpec(LayerSpec):
    """A model output: the target feature it predicts."""

    type_ = "IoOutput"
    feature_name = None
