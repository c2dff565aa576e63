"""The layer spec of "MathArgmax" layers."""
from kestrova.layers.specbase import InnerLayerSpec


class MathArgmaxSpec(InnerLayerSpec):
    """Index of the largest value along a dimension."""

    type_ = "MathArgmax"
    dim = -1
