"""The layer spec of "UNet" layers."""
from kestrova.layers.specbase import InnerLayerSpec


class UNetSpec(InnerLayerSpec):
    """A U-Net segmentation network."""

    type_ = "UNet"
    backbone = "MobileNetV2"
    output_activation = "softmax"
