"""The layer spec of "LayerTfModel" layers."""
from kestrova.layers.specbase import InnerLayerSpec


class LayerTfModelSpec(InnerLayerSpec):
    """A saved TensorFlow model used as one layer."""

    type_ = "LayerTfModel"
    url = None
    trainable = False
