"""The layer spec of "LayerCustom" layers."""
from kestrova.layers.specbase import InnerLayerSpec


class LayerCustomSpec(InnerLayerSpec):
    """A layer written by the user."""

    type_ = "LayerCustom"
    code = None
