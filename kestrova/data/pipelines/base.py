"""The framework of feature pipelines: stages, and the builders that declare them.

A feature's pipeline has up to four stages: a loader (a path to its content), an augmenter, a
preprocessing stage (raw values to the model's tensors) and a postprocessing stage (the
model's output back to the feature's form). A builder names its stage classes in four class
attributes, None for a stage the feature does not have, and computes the feature's metadata
from the column's values while a dataset is preprocessed: a pair of dictionaries, the first for
the preprocessing stage and the second for the postprocessing stage. Stages are later made
from that metadata, which each stage finds as its `metadata`.

Stages follow the layer protocol of Keras layers: a stage overrides `call(x)` and may override
`build(input_shape)`; calling the stage builds it once, with the first input's shape, and then
answers `call(x)`. Stages are plain objects (not Keras layers), so the attributes they set on
themselves (tables, functions, a tokenizer) and their metadata stay exactly what was set. A
stage may first be called inside a `tf.data` map: it is built outside the trace all the same.
"""
import threading


class BasePipeline:
    """A pipeline stage; `metadata` is the stage's metadata dictionary, in place before `build`."""

    def __init__(self, metadata=None):
        self.metadata = {} if metadata is None else metadata
        self.built = False
        self._build_lock = threading.Lock()

    def build(self, input_shape):
        """Prepares the stage for inputs of `input_shape`; called once, before the first call."""

    def call(self, x):
        raise NotImplementedError(f"{type(self).__name__} does not define call()")

    def __call__(self, x):
        if not self.built:
            # Two threads may feed one stage (a dataset mapped in parallel): only one builds it.
            with self._build_lock:
                if not self.built:
                    shape = _shape_of(x)
                    # Outside any function being traced, as Keras builds its layers: what build
                    # makes (hash tables, variables) must outlive a trace inside tf.data.
                    with _init_scope():
                        self.build(shape)
                    self.built = True
        return self.call(x)

    def __repr__(self):
        return f"<{type(self).__module__}.{type(self).__qualname__} built={self.built}>"


def _shape_of(x):
    shape = getattr(x, "shape", None)
    if shape is None:
        import tensorflow as tf  # imported on demand: it takes seconds

        shape = tf.convert_to_tensor(x).shape
    return shape


def _init_scope():
    import tensorflow as tf  # imported on demand: it takes seconds

    return tf.init_scope()


class Pipelines:
    """The stages of one feature, each a stage object or None."""

    __slots__ = ("loader", "augmenter", "preprocessing", "postprocessing")

    def __init__(self, loader=None, augmenter=None, preprocessing=None, postprocessing=None):
        self.loader = loader
        self.augmenter = augmenter
        self.preprocessing = preprocessing
        self.postprocessing = postprocessing

    def __repr__(self):
        stages = ", ".join(f"{name}={getattr(self, name)!r}" for name in self.__slots__)
        return f"Pipelines({stages})"


class PipelineBuilder:
    """Declares a feature's stages and computes its metadata.

    Subclasses set the four stage classes and implement `_compute_processing_metadata`.
    """

    _loader_class = None
    _augmenter_class = None
    _preprocessing_class = None
    _postprocessing_class = None

    def compute_metadata(self, dataset, preprocessing=None, on_status_updated=None):
        """The feature's metadata pair from `dataset`, a sized iterable of the column's values
        (one tensor per sample). `preprocessing` is the feature's preprocessing settings;
        `on_status_updated`, when given, accepts the keywords `index` and `size`."""
        result = self._compute_processing_metadata(preprocessing, dataset, on_status_updated=on_status_updated)
        try:
            preprocessing_metadata, postprocessing_metadata = result
        except (TypeError, ValueError):
            raise TypeError(f"{type(self).__name__}._compute_processing_metadata must return a pair of "
                            f"dictionaries, not {result!r}") from None
        if not isinstance(preprocessing_metadata, dict) or not isinstance(postprocessing_metadata, dict):
            raise TypeError(f"{type(self).__name__}._compute_processing_metadata must return a pair of "
                            f"dictionaries, not {result!r}")
        return preprocessing_metadata, postprocessing_metadata

    def _compute_processing_metadata(self, preprocessing, dataset, on_status_updated=None):
        return {}, {}

    def load_pipelines(self, preprocessing_metadata=None, postprocessing_metadata=None):
        """The feature's stages, made from its metadata; a stage the builder does not declare is None."""
        loader = self._make(self._loader_class, None)
        augmenter = self._make(self._augmenter_class, None)
        preprocessing = self._make(self._preprocessing_class, preprocessing_metadata)
        postprocessing = self._make(self._postprocessing_class, postprocessing_metadata)
        return Pipelines(loader, augmenter, preprocessing, postprocessing)

    def load_preprocessing_pipeline(self, preprocessing_metadata):
        return self._make(self._preprocessing_class, preprocessing_metadata)

    def load_postprocessing_pipeline(self, postprocessing_metadata):
        return self._make(self._postprocessing_class, postprocessing_metadata)

    @staticmethod
    def _make(stage_class, metadata):
        if stage_class is None:
            return None
        # A copy: a stage may keep or change its metadata without touching the feature's.
        return stage_class(metadata=dict(metadata) if metadata is not None else None)
