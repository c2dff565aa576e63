"""The layer spec of "PreTrainedMobileNetV2" layers."""
from kestrova.layers.specbase import InnerLayerSpec


class PreTrainedMobileNetV2Spec(InnerLayerSpec):
    """A pre-trained MobileNetV2 image network."""

    type_ = "PreTrainedMobileNetV2"
    include_top = False
    trainable = False
    weights = "imagenet"
