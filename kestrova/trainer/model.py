"""The trainable model of a layer graph.

Only what resource access needs so far: a model made from a graph spec and an optional
checkpoint to restore. The training work completes it.
"""


class TrainingModel:
    def __init__(self, graph_spec, checkpoint_path=None):
        self.graph_spec = graph_spec
        self.checkpoint_path = checkpoint_path

    @classmethod
    def from_graph_spec(cls, graph_spec, checkpoint_path=None):
        return cls(graph_spec, checkpoint_path=checkpoint_path)
