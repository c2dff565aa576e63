"""The layer spec of "MathSoftmax" layers."""
from kestrova.layers.specbase import InnerLayerSpec


class MathSoftmaxSpec(InnerLayerSpec):
    """Softmax of its input."""

    type_ = "MathSoftmax"
