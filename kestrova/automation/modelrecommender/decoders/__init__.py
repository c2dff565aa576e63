"""Decoder blueprints: the layers that lead a recommended model out to one target feature."""


class DecoderBlueprint:
    def build(self, builder, feature_name, feature_spec, data_loader=None):
        """Adds the decoder's layers to `builder` and answers the id of its first layer."""
        raise NotImplementedError(f"{type(self).__name__} does not build a decoder")
