"""The layer spec of "ProcessRescale" layers."""
from kestrova.layers.specbase import InnerLayerSpec


class ProcessRescaleSpec(InnerLayerSpec):
    """Resizes images."""

    type_ = "ProcessRescale"
    width = 32
    height = 32
