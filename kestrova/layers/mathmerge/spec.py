"""The layer spec of "MathMerge" layers."""
from kestrova.layers.specbase import InnerLayerSpec


class MathMergeSpec(InnerLayerSpec):
    """Merges two inputs into one."""

    type_ = "MathMerge"
    merge_type = "Concatenate"
    merge_dim = -1
