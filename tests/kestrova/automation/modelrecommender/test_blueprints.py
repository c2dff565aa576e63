"""The recommender's blueprints: the layers and connections each adds, and what each refuses."""
import importlib
import inspect
import json
from types import SimpleNamespace

import numpy as np
import pytest

from kestrova.automation.modelrecommender.decoders import DecoderBlueprint
from kestrova.automation.modelrecommender.decoders.mask import MaskDecoderBlueprint
from kestrova.automation.modelrecommender.decoders.numerical import NumericalDecoderBlueprint
from kestrova.automation.modelrecommender.encoders import EncoderBlueprint
from kestrova.automation.modelrecommender.encoders.categorical import CategoricalEncoderBlueprint
from kestrova.automation.modelrecommender.encoders.image import ImageEncoderBlueprint
from kestrova.automation.modelrecommender.siso_models import SISOModelBlueprint
from kestrova.automation.modelrecommender.siso_models.boxdetection import BoxDetectionModel
from kestrova.automation.modelrecommender.siso_models.segmentation import SegmentationModel
import kestrova.data.base as data_base
from kestrova.data.base import DataLoader, FeatureSpec
from kestrova.data.pipelines.base import BasePipeline, PipelineBuilder
from kestrova.data.settings import DatasetSettings
from kestrova.graph.builder import GraphSpecBuilder
from kestrova.graph.spec import GraphSpec

PACKAGE = "kestrova.automation.modelrecommender"
FEATURE_BLUEPRINTS = [ImageEncoderBlueprint, CategoricalEncoderBlueprint, NumericalDecoderBlueprint,
                      MaskDecoderBlueprint]
MODEL_BLUEPRINTS = [SegmentationModel, BoxDetectionModel]
# The blueprints that ask the data loader for a pipeline.
READERS = [CategoricalEncoderBlueprint, MaskDecoderBlueprint, SegmentationModel]


class Recorder:
    """A builder, a data loader and their pipelines that log every call into one list, in order."""

    def __init__(self, ids=None, pipeline=None):
        self.log = []
        self._ids = iter(ids or [f"L{i}" for i in range(1, 10)])
        self.pipeline = pipeline if pipeline is not None else SimpleNamespace(
            n_categories=np.int64(10), metadata={"image_shape": [28, 28, 1], "num_classes": 2})

    # the builder
    def add_layer(self, *args, **kwargs):
        self.log.append(("add_layer", args, kwargs))
        return next(self._ids)

    def add_connection(self, *args, **kwargs):
        self.log.append(("add_connection", args, kwargs))
        return "ignored"

    # the data loader
    def get_preprocessing_pipeline(self, *args, **kwargs):
        self.log.append(("get_preprocessing_pipeline", args, kwargs))
        return self.pipeline


X_SPEC, Y_SPEC = FeatureSpec("x", "input", "image"), FeatureSpec("y", "target", "mask")


def arguments(blueprint, recorder, *names, loader="recorder"):
    """The positional arguments of `build`: feature "x" (and target "y" for a whole model)."""
    loader = recorder if loader == "recorder" else loader
    names = names or (("x", "y") if blueprint in MODEL_BLUEPRINTS else ("x",))
    specs = (X_SPEC, Y_SPEC) if blueprint in MODEL_BLUEPRINTS else (X_SPEC,)
    return [recorder, *names, *specs, loader]


def call(blueprint, recorder, *names, loader="recorder"):
    return blueprint().build(*arguments(blueprint, recorder, *names, loader=loader))


def endpoint(name, datatype):
    return {"name": name, "feature_name": name, "datatype": datatype}


def layer(type_name, settings=None):
    return ("add_layer", (type_name,), {} if settings is None else {"settings": settings})


def connect(src, dst):
    return ("add_connection", (src, "output", dst, "input"), {})


def pipeline_of(name):
    return ("get_preprocessing_pipeline", (name,), {})


BUILD_TABLE = [
    (ImageEncoderBlueprint, [
        layer("IoInput", endpoint("x", "image")),
        layer("DeepLearningConv"),
        layer("DeepLearningFC", {"n_neurons": 128, "activation": "ReLU"}),
        connect("L1", "L2"), connect("L2", "L3")], "L3"),
    (CategoricalEncoderBlueprint, [
        pipeline_of("x"),
        layer("IoInput", endpoint("x", "image")),
        layer("DeepLearningFC", {"n_neurons": 10}),
        connect("L1", "L2")], "L2"),
    (NumericalDecoderBlueprint, [
        layer("DeepLearningFC", {"n_neurons": 1, "activation": "None"}),
        layer("IoOutput", endpoint("x", "image")),
        connect("L1", "L2")], "L1"),
    (MaskDecoderBlueprint, [
        pipeline_of("x"),
        layer("DeepLearningFC", {"n_neurons": 784}),
        layer("ProcessReshape", {"shape": (28, 28, 1)}),
        layer("DeepLearningConv", {"conv_type": "Transpose", "stride": 1, "feature_maps": 1}),
        layer("IoOutput", endpoint("x", "image")),
        connect("L1", "L2"), connect("L2", "L3"), connect("L3", "L4")], "L1"),
    (SegmentationModel, [
        pipeline_of("y"),
        layer("IoInput", endpoint("x", "image")),
        layer("UNet", {"n_labels": 2}),
        layer("IoOutput", endpoint("y", "mask")),
        connect("L1", "L2"), connect("L2", "L3")], None),
    (BoxDetectionModel, [
        layer("IoInput", endpoint("x", "image")),
        layer("LayerBoxDetectionModel", {}),
        layer("IoOutput", endpoint("y", "mask")),
        connect("L1", "L2"), connect("L2", "L3")], None),
]


def with_key_order(log):
    # Dictionaries compare equal in any order; the settings' key order is part of the contract.
    return [(name, args, {k: list(v.items()) for k, v in kwargs.items()}) for name, args, kwargs in log]


class TestModules:
    @pytest.mark.parametrize("blueprint", FEATURE_BLUEPRINTS + MODEL_BLUEPRINTS, ids=lambda c: c.__name__)
    def test_namespace_class_and_method(self, blueprint):
        module = importlib.import_module(blueprint.__module__)
        base = {"encoders": EncoderBlueprint, "decoders": DecoderBlueprint,
                "siso_models": SISOModelBlueprint}[blueprint.__module__.split(".")[-2]]
        uses_numpy = blueprint in (MaskDecoderBlueprint, *MODEL_BLUEPRINTS)
        names = [k for k in vars(module) if not k.startswith("__")]
        assert names == ["GraphSpecBuilder", "FeatureSpec", "DataLoader", base.__name__,
                         *(["np"] if uses_numpy else []), blueprint.__name__]
        assert (module.GraphSpecBuilder, module.FeatureSpec, module.DataLoader) == (
            GraphSpecBuilder, FeatureSpec, DataLoader)
        assert not uses_numpy or module.np is np
        assert blueprint.__bases__ == (base,) and blueprint.__doc__ is None
        assert blueprint.__module__ == module.__name__ and blueprint.__qualname__ == blueprint.__name__
        assert [k for k in vars(blueprint) if not k.startswith("__")] == ["build"]
        # An ordinary method: bound to the instance, neither static nor a class method.
        instance = blueprint()
        assert instance.build.__self__ is instance
        assert not isinstance(vars(blueprint)["build"], (staticmethod, classmethod))
        assert vars(instance) == {}

    @pytest.mark.parametrize("blueprint, opening, returns", [
        (ImageEncoderBlueprint, "Adds an encoder to the graph spec builder", "the ID of the encoders final layer"),
        (CategoricalEncoderBlueprint, "Adds an encoder to the graph spec builder",
         "the ID of the encoders final layer"),
        (NumericalDecoderBlueprint, "Adds an decoder to the graph spec builder", "the ID of the decoders first layer"),
        (MaskDecoderBlueprint, "Adds an decoder to the graph spec builder", "the ID of the decoders first layer"),
    ])
    def test_feature_blueprint_docs_and_annotations(self, blueprint, opening, returns):
        doc = blueprint.build.__doc__
        assert doc.startswith(opening)
        for text in ("the entity used to construct the final graph", "name of the current feature",
                     "properties of the feature", returns):
            assert text in doc
        assert blueprint.build.__annotations__ == {
            "builder": GraphSpecBuilder, "feature_name": str, "feature_spec": FeatureSpec,
            "data_loader": DataLoader, "return": str}
        assert str(inspect.signature(blueprint.build)) == (
            "(self, builder: kestrova.graph.builder.GraphSpecBuilder, feature_name: str, "
            "feature_spec: kestrova.data.settings.FeatureSpec, data_loader: kestrova.data.base.DataLoader = None)"
            " -> str")

    @pytest.mark.parametrize("blueprint, model", [(SegmentationModel, "segmentation"),
                                                  (BoxDetectionModel, "boxdetection")])
    def test_model_blueprint_docs_and_annotations(self, blueprint, model):
        doc = blueprint.build.__doc__
        assert doc.startswith(f"Adds an {model} model to the graph spec builder")
        for text in ("the entity used to construct the final graph", "name of the input feature",
                     "name of the target feature", "properties of the input feature",
                     "properties of the target feature"):
            assert text in doc
        assert "Returns" not in doc
        assert blueprint.build.__annotations__ == {
            "builder": GraphSpecBuilder, "input_feature_name": str, "target_feature_name": str,
            "input_feature_spec": FeatureSpec, "target_feature_spec": FeatureSpec, "data_loader": DataLoader}
        signature = inspect.signature(blueprint.build)
        assert list(signature.parameters) == [
            "self", "builder", "input_feature_name", "target_feature_name", "input_feature_spec",
            "target_feature_spec", "data_loader"]
        assert signature.parameters["data_loader"].default is None
        assert signature.parameters["target_feature_spec"].annotation is FeatureSpec
        assert signature.return_annotation is inspect.Signature.empty


class TestBuild:
    @pytest.mark.parametrize("blueprint, expected, returned", BUILD_TABLE, ids=lambda v: getattr(v, "__name__", ""))
    def test_calls_in_order_and_returned_id(self, blueprint, expected, returned):
        recorder = Recorder()
        assert call(blueprint, recorder) == returned
        assert with_key_order(recorder.log) == with_key_order(expected)

    @pytest.mark.parametrize("blueprint", FEATURE_BLUEPRINTS + MODEL_BLUEPRINTS, ids=lambda c: c.__name__)
    def test_keyword_arguments(self, blueprint):
        positional, by_keyword = Recorder(), Recorder()
        if blueprint in MODEL_BLUEPRINTS:
            kwargs = dict(input_feature_name="x", target_feature_name="y", input_feature_spec=X_SPEC,
                          target_feature_spec=Y_SPEC)
        else:
            kwargs = dict(feature_name="x", feature_spec=X_SPEC)
        result = blueprint().build(builder=by_keyword, data_loader=by_keyword, **kwargs)
        assert result == call(blueprint, positional)
        assert by_keyword.log == positional.log

    def test_values_are_passed_as_read(self):
        datatype, count = object(), object()
        recorder = Recorder(pipeline=SimpleNamespace(n_categories=count))
        CategoricalEncoderBlueprint().build(recorder, "x", FeatureSpec("x", "input", datatype), recorder)
        assert recorder.log[1][2]["settings"]["datatype"] is datatype
        assert recorder.log[2][2]["settings"]["n_neurons"] is count

    @pytest.mark.parametrize("shape, neurons, maps", [
        ([28, 28, 1], 784, 1),
        ((8, 8, 3), 192, 3),
        (range(2, 5), 24, 4),
        ([5], 5, 5),
    ])
    def test_mask_decoder_shapes(self, shape, neurons, maps):
        recorder = Recorder(pipeline=SimpleNamespace(metadata={"image_shape": shape}))
        MaskDecoderBlueprint().build(recorder, "m", X_SPEC, recorder)
        dense, reshape, conv = (entry[2]["settings"] for entry in recorder.log[1:4])
        # numpy's own scalar, not a Python int.
        assert isinstance(dense["n_neurons"], np.integer) and dense["n_neurons"] == neurons
        assert type(reshape["shape"]) is tuple and reshape["shape"] == tuple(shape)
        if type(shape) is tuple:
            assert reshape["shape"] is shape
        assert conv["feature_maps"] == maps

    def test_settings_are_fresh_per_call(self):
        first, second = Recorder(), Recorder()
        blueprint = NumericalDecoderBlueprint()
        blueprint.build(first, "x", X_SPEC)
        blueprint.build(second, "x", X_SPEC)
        first.log[0][2]["settings"]["n_neurons"] = 99
        assert second.log[0][2]["settings"] == {"n_neurons": 1, "activation": "None"}

    @pytest.mark.parametrize("blueprint", FEATURE_BLUEPRINTS + MODEL_BLUEPRINTS, ids=lambda c: c.__name__)
    def test_none_as_feature_name(self, blueprint):
        recorder = Recorder()
        names = (None, None) if blueprint in MODEL_BLUEPRINTS else (None,)
        call(blueprint, recorder, *names)
        endpoints = [kw["settings"] for name, args, kw in recorder.log if args[0] in ("IoInput", "IoOutput")]
        assert endpoints and all(s["name"] is None and s["feature_name"] is None for s in endpoints)


class StrSubclass(str):
    pass


class TestRefusals:
    @pytest.mark.parametrize("blueprint", FEATURE_BLUEPRINTS, ids=lambda c: c.__name__)
    @pytest.mark.parametrize("name, given", [(3, "int"), (b"x", "bytes"), (StrSubclass("x"), "StrSubclass")])
    def test_feature_name_must_be_exactly_str(self, blueprint, name, given):
        recorder = Recorder()
        with pytest.raises(TypeError) as caught:
            call(blueprint, recorder, name)
        message = str(caught.value)
        assert "feature_name" in message and "str" in message and given in message
        assert recorder.log == []

    @pytest.mark.parametrize("blueprint", MODEL_BLUEPRINTS, ids=lambda c: c.__name__)
    @pytest.mark.parametrize("names, parameter, given", [
        ((1, "y"), "input_feature_name", "int"),
        (("x", StrSubclass("y")), "target_feature_name", "StrSubclass"),
        ((StrSubclass("x"), 2.5), "input_feature_name", "StrSubclass"),  # the input's name is checked first
    ])
    def test_model_feature_names_must_be_exactly_str(self, blueprint, names, parameter, given):
        recorder = Recorder()
        with pytest.raises(TypeError) as caught:
            call(blueprint, recorder, *names)
        message = str(caught.value)
        assert message.startswith(parameter) and "str" in message and given in message
        assert recorder.log == []

    @pytest.mark.parametrize("blueprint, added", [
        (ImageEncoderBlueprint, 5), (CategoricalEncoderBlueprint, 3), (NumericalDecoderBlueprint, 3),
        (MaskDecoderBlueprint, 7)])
    def test_returned_id_must_be_exactly_str(self, blueprint, added):
        recorder = Recorder(ids=range(1, 10))
        with pytest.raises(TypeError) as caught:
            call(blueprint, recorder)
        assert "str" in str(caught.value) and "int" in str(caught.value)
        # Every layer and connection was made first, with the integer ids passed on unchanged.
        calls = [entry for entry in recorder.log if entry[0] != "get_preprocessing_pipeline"]
        assert len(calls) == added
        assert calls[-1] == connect(added // 2, added // 2 + 1)

    def test_returned_str_subclass_is_refused_too(self):
        recorder = Recorder(ids=[StrSubclass("a"), StrSubclass("b")])
        with pytest.raises(TypeError, match="StrSubclass"):
            NumericalDecoderBlueprint().build(recorder, "x", X_SPEC)

    @pytest.mark.parametrize("blueprint", MODEL_BLUEPRINTS, ids=lambda c: c.__name__)
    def test_models_pass_any_id_on(self, blueprint):
        recorder = Recorder(ids=[1, 2.5, None])
        assert call(blueprint, recorder) is None
        assert [args for name, args, kw in recorder.log if name == "add_connection"] == [
            (1, "output", 2.5, "input"), (2.5, "output", None, "input")]

    @pytest.mark.parametrize("blueprint", FEATURE_BLUEPRINTS + MODEL_BLUEPRINTS, ids=lambda c: c.__name__)
    def test_without_data_loader(self, blueprint):
        recorder = Recorder()
        if blueprint in READERS:
            with pytest.raises(AttributeError, match="get_preprocessing_pipeline"):
                call(blueprint, recorder, loader=None)
            assert recorder.log == []
        else:
            call(blueprint, recorder, loader=None)
            assert recorder.log

    @pytest.mark.parametrize("blueprint, metadata, error", [
        (MaskDecoderBlueprint, {"num_classes": 2}, KeyError("image_shape")),
        (MaskDecoderBlueprint, None, TypeError),
        (MaskDecoderBlueprint, {"image_shape": []}, IndexError),
        (MaskDecoderBlueprint, {"image_shape": ()}, IndexError),
        (SegmentationModel, {"image_shape": [2, 2, 1]}, KeyError("num_classes")),
    ])
    def test_unusable_pipeline_metadata(self, blueprint, metadata, error):
        recorder = Recorder(pipeline=SimpleNamespace(metadata=metadata))
        with pytest.raises(type(error) if isinstance(error, Exception) else error) as caught:
            call(blueprint, recorder)
        if isinstance(error, Exception):
            assert caught.value.args == error.args
        assert [name for name, args, kw in recorder.log] == ["get_preprocessing_pipeline"]

    @pytest.mark.parametrize("blueprint", FEATURE_BLUEPRINTS + MODEL_BLUEPRINTS, ids=lambda c: c.__name__)
    @pytest.mark.parametrize("bad_call", [
        lambda build, args: build(*args[:-2]),
        lambda build, args: build(*args, "surplus"),
        lambda build, args: build(*args, colour="red"),
    ], ids=["missing", "surplus", "unknown-keyword"])
    def test_bad_arguments(self, blueprint, bad_call):
        recorder = Recorder()
        with pytest.raises(TypeError):
            bad_call(blueprint().build, arguments(blueprint, recorder))
        assert recorder.log == []

    def test_builder_errors_propagate_unchanged(self):
        error = RuntimeError("builder is full")

        class FailingBuilder(Recorder):
            def add_layer(self, *args, **kwargs):
                if len(self.log) == 2:
                    raise error
                return super().add_layer(*args, **kwargs)

        recorder = FailingBuilder()
        with pytest.raises(RuntimeError) as caught:
            MaskDecoderBlueprint().build(recorder, "x", X_SPEC, recorder)
        assert caught.value is error
        # Nothing is rolled back: the layer added before the failure stays.
        assert recorder.log == [pipeline_of("x"), layer("DeepLearningFC", {"n_neurons": 784})]


class StageBuilder(PipelineBuilder):
    """The pipeline of an image-shaped feature, as far as the blueprints see it: its metadata."""

    _preprocessing_class = BasePipeline


@pytest.fixture
def data_loader(monkeypatch):
    """A data loader over preprocessed dataset settings: an image input "photo", a mask target "seg"."""
    for datatype in ("image", "mask"):
        monkeypatch.setitem(data_base._BUILDERS, datatype, StageBuilder)
    settings = DatasetSettings.from_dict({"featureSpecs": {
        "photo": {"iotype": "input", "datatype": "image"},
        "seg": {"iotype": "target", "datatype": "mask"},
    }})
    metadata = {
        "photo": {"preprocessing": {"image_shape": [4, 4, 1]}, "postprocessing": {}},
        "seg": {"preprocessing": {"image_shape": (4, 4, 2), "num_classes": np.int64(3)}, "postprocessing": {}},
    }
    return DataLoader(None, settings, metadata=metadata)


class TestOnARealBuilder:
    @staticmethod
    def round_trip(builder):
        graph = builder.to_dict()
        stored = json.loads(json.dumps(graph))
        assert stored == graph
        assert GraphSpec.from_dict(stored) == GraphSpec.from_dict(graph)
        return stored

    def test_encoder_and_decoder_joined(self, data_loader):
        builder = GraphSpecBuilder()
        photo, seg = data_loader.settings.feature_specs["photo"], data_loader.settings.feature_specs["seg"]
        encoder_end = ImageEncoderBlueprint().build(builder, "photo", photo, data_loader)
        decoder_start = MaskDecoderBlueprint().build(builder, "seg", seg, data_loader)
        builder.add_connection(encoder_end, "output", decoder_start, "input")

        graph = self.round_trip(builder)
        types = {layer_id: layer["type"] for layer_id, layer in graph.items()}
        # One chain from the input layer to the output layer.
        (start,) = [i for i, layer in graph.items() if not layer["backward_connections"]]
        chain = [start]
        while graph[chain[-1]]["forward_connections"]:
            (link,) = graph[chain[-1]]["forward_connections"]
            chain.append(link["dst_id"])
        assert sorted(chain) == sorted(graph)
        assert [types[i] for i in chain] == ["IoInput", "DeepLearningConv", "DeepLearningFC", "DeepLearningFC",
                                             "ProcessReshape", "DeepLearningConv", "IoOutput"]
        assert [graph[i]["settings"] for i in chain[3:]] == [
            {"n_neurons": 32},
            {"shape": [4, 4, 2]},
            {"conv_type": "Transpose", "stride": 1, "feature_maps": 2},
            {"name": "seg", "feature_name": "seg", "datatype": "mask"},
        ]

    def test_single_model(self, data_loader):
        builder = GraphSpecBuilder()
        specs = data_loader.settings.feature_specs
        assert SegmentationModel().build(builder, "photo", "seg", specs["photo"], specs["seg"], data_loader) is None
        graph = self.round_trip(builder)
        assert [(layer["type"], layer["settings"]) for layer in graph.values()] == [
            ("IoInput", {"name": "photo", "feature_name": "photo", "datatype": "image"}),
            ("UNet", {"n_labels": 3}),
            ("IoOutput", {"name": "seg", "feature_name": "seg", "datatype": "mask"}),
        ]

    def test_unknown_feature(self, data_loader):
        builder = GraphSpecBuilder()
        with pytest.raises(KeyError, match="'label'"):
            SegmentationModel().build(builder, "photo", "label", X_SPEC, Y_SPEC, data_loader)
        assert builder.to_dict() == {}


@pytest.mark.parametrize("package, base, module", [
    ("encoders", "EncoderBlueprint", "image"),
    ("siso_models", "SISOModelBlueprint", "boxdetection"),
])
def test_load_needs_the_base_class(fresh_python, package, base, module):
    proc = fresh_python(f"""
        import sys
        import {PACKAGE}.{package} as package
        del package.{base}
        try:
            import {PACKAGE}.{package}.{module}
        except ImportError as e:
            print(type(e).__name__, "|", e)
        print("{PACKAGE}.{package}.{module}" in sys.modules)
    """)
    error, loaded = proc.stdout.splitlines()
    assert error.startswith(f"ImportError | cannot import name '{base}' from '{PACKAGE}.{package}'")
    assert loaded == "False"
