"""The layer spec of "PreTrainedInceptionV3" layers."""
from kestrova.layers.specbase import InnerLayerSpec


class PreTrainedInceptionV3Spec(InnerLayerSpec):
    """A pre-trained InceptionV3 image network."""

    type_ = "PreTrainedInceptionV3"
    include_top = False
    trainable = False
    weights = "imagenet"
