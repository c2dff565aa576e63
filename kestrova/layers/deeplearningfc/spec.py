"""The layer spec of "DeepLearningFC" layers."""
from kestrova.layers.specbase import InnerLayerSpec


class DeepLearningFcSpec(InnerLayerSpec):
    """A fully connected layer."""

    type_ = "DeepLearningFC"
    n_neurons = 10
    activation = "Sigmoid"
    dropout = False
    keep_prob = 1.0
