"""Encoder blueprints: the layers that bring one input feature into a recommended model."""


class EncoderBlueprint:
    def build(self, builder, feature_name, feature_spec, data_loader=None):
        """Adds the encoder's layers to `builder` and answers the id of its last layer."""
        raise NotImplementedError(f"{type(self).__name__} does not build an encoder")
