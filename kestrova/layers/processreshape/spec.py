"""The layer spec of "ProcessReshape" layers."""
from kestrova.layers.specbase import InnerLayerSpec


class ProcessReshapeSpec(InnerLayerSpec):
    """Reshapes and permutes its input."""

    type_ = "ProcessReshape"
    shape = (1, 1, 1)
    permutation = (0, 1, 2)
