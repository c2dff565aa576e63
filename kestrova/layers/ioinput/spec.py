"""The layer spec of "IoInput" layers."""
from kestrova.layers.specbase import LayerSpec


class InputLayerSpec(LayerSpec):
    """A model input: the feature it reads."""

    type_ = "IoInput"
    feature_name = None
