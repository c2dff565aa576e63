"""Single-input single-output blueprints: a whole model from one input to one target feature."""


class SISOModelBlueprint:
    def build(self, builder, input_feature_name, target_feature_name, input_feature_spec, target_feature_spec,
              data_loader=None):
        """Adds the model's layers, from its input layer to its output layer, to `builder`."""
        raise NotImplementedError(f"{type(self).__name__} does not build a model")
