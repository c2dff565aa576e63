"""The layer spec of "DeepLearningRecurrent" layers."""
from kestrova.layers.specbase import InnerLayerSpec


class DeepLearningRecurrentSpec(InnerLayerSpec):
    """A recurrent layer."""

    type_ = "DeepLearningRecurrent"
    version = "LSTM"
    neurons = 10
    return_sequence = False
