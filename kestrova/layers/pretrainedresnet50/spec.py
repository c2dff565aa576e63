"""The layer spec of "PreTrainedResNet50" layers."""
from kestrova.layers.specbase import InnerLayerSpec


class PreTrainedResNet50Spec(InnerLayerSpec):
    """A pre-trained ResNet50 image network."""

    type_ = "PreTrainedResNet50"
    include_top = False
    trainable = False
    weights = "imagenet"
