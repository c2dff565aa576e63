"""The trainable model of a layer graph.

A model made from a graph spec and an optional checkpoint to restore; once trained it holds
its Keras network, which `predict` runs.
"""


class TrainingModel:
    def __init__(self, graph_spec, checkpoint_path=None, keras_model=None):
        self.graph_spec = graph_spec
        self.checkpoint_path = checkpoint_path
        self.keras_model = keras_model
        self._layers_model = None  # the network with every layer's output exposed, made once

    @classmethod
    def from_graph_spec(cls, graph_spec, checkpoint_path=None):
        return cls(graph_spec, checkpoint_path=checkpoint_path)

    def predict(self, inputs):
        """Runs the trained network on one batch of inputs.

        Returns (outputs, layer_outputs): the outputs of the network's output layers by layer id,
        and the output of every layer by layer id (a layer's id is its Keras name).
        """
        if self.keras_model is None:
            raise RuntimeError("The model has no trained network to run")
        if self._layers_model is None:
            import tensorflow as tf  # on demand: it takes seconds to import

            layers = [layer for layer in self.keras_model.layers
                      if not isinstance(layer, tf.keras.layers.InputLayer)]
            network = tf.keras.Model(self.keras_model.inputs, [layer.output for layer in layers])
            self._layers_model = (network, [layer.name for layer in layers])
        network, names = self._layers_model
        values = network(inputs, training=False)
        if len(names) == 1:
            values = [values]
        layer_outputs = dict(zip(names, values))
        outputs = {name: layer_outputs[name] for name in self.keras_model.output_names}
        return outputs, layer_outputs
