"""The layer spec of "ProcessGrayscale" layers."""
from kestrova.layers.specbase import InnerLayerSpec


class ProcessGrayscaleSpec(InnerLayerSpec):
    """Turns colour images into grayscale."""

    type_ = "ProcessGrayscale"
