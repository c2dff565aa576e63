"""The layer spec of "ProcessOneHot" layers."""
from kestrova.layers.specbase import InnerLayerSpec


class ProcessOneHotSpec(InnerLayerSpec):
    """One-hot encoding of class indices."""

    type_ = "ProcessOneHot"
    n_classes = 10
