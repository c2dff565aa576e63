"""The layer spec of "DeepLearningConv" layers."""
from kestrova.layers.specbase import InnerLayerSpec


class DeepLearningConvSpec(InnerLayerSpec):
    """A convolution layer."""

    type_ = "DeepLearningConv"
    conv_dim = "2D"
    patch_size = 3
    feature_maps = 8
    stride = 2
    padding = "SAME"
    activation = "Sigmoid"
