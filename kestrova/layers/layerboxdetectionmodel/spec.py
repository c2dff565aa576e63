"""The layer spec of "LayerBoxDetectionModel" layers."""
from kestrova.layers.specbase import InnerLayerSpec


class LayerBoxDetectionModelSpec(InnerLayerSpec):
    """A box detection network."""

    type_ = "LayerBoxDetectionModel"
    num_classes = None
    image_shape = None
