"""The VGG16 layer spec: its five properties in a layer dict's "Properties", both ways."""
import inspect
from collections import UserDict

import pytest

import kestrova.layers.pretrainedvgg16.spec as vgg16
from kestrova.layers.pretrainedvgg16.spec import PreTrainedVGG16Spec
from kestrova.layers.specbase import InnerLayerSpec, LayerSpec

PROPERTIES = ["include_top", "trainable", "classes", "weights", "pooling"]
DEFAULTS = {"include_top": False, "trainable": False, "classes": None, "weights": "imagenet", "pooling": "None"}
CUSTOM = {"include_top": True, "trainable": True, "classes": 7, "weights": None, "pooling": "avg"}


def properties(spec):
    return {name: getattr(spec, name) for name in PROPERTIES}


class StrId(str):
    pass


def test_module_and_class_shape():
    import tensorflow
    import typing
    names = [n for n in vars(vgg16) if not n.startswith("__")]
    assert names == ["Tuple", "Dict", "Any", "Union", "List", "tf", "LayerSpec", "InnerLayerSpec",
                     "PreTrainedVGG16Spec"]
    assert vgg16.tf is tensorflow and vgg16.Dict is typing.Dict and vgg16.LayerSpec is LayerSpec
    assert "json network" in vgg16.__doc__
    assert PreTrainedVGG16Spec.__bases__ == (InnerLayerSpec,) and PreTrainedVGG16Spec.__doc__ is None
    assert PreTrainedVGG16Spec.__module__ == "kestrova.layers.pretrainedvgg16.spec"
    assert [n for n in vars(PreTrainedVGG16Spec) if not n.startswith("__")] == [
        "type_", "include_top", "trainable", "classes", "pooling", "weights", "_from_dict_internal",
        "_to_dict_internal"]
    assert PreTrainedVGG16Spec.type_ == "PreTrainedVGG16"
    assert properties(PreTrainedVGG16Spec) == DEFAULTS
    assert isinstance(vars(PreTrainedVGG16Spec)["_from_dict_internal"], classmethod)
    assert PreTrainedVGG16Spec._to_dict_internal.__doc__ == "Deconstructs a layer spec into a 'json network' layer dict"
    hints = PreTrainedVGG16Spec._from_dict_internal.__annotations__
    assert hints == {"id_": str, "dict_": typing.Dict[str, typing.Any], "params": typing.Dict[str, typing.Any],
                     "return": LayerSpec}
    assert PreTrainedVGG16Spec._to_dict_internal.__annotations__ == {
        "dict_": typing.Dict[str, typing.Any], "return": typing.Dict[str, typing.Any]}
    assert str(inspect.signature(PreTrainedVGG16Spec._from_dict_internal)) == (
        "(id_: str, dict_: Dict[str, Any], params: Dict[str, Any]) -> kestrova.layers.specbase.LayerSpec")
    assert str(inspect.signature(PreTrainedVGG16Spec._to_dict_internal)) == (
        "(self, dict_: Dict[str, Any]) -> Dict[str, Any]")


@pytest.mark.parametrize("values", [DEFAULTS, CUSTOM])
def test_round_trip_through_a_layer_dict(values):
    spec = PreTrainedVGG16Spec(id_="7", name="vgg", **values)
    layer = spec.to_dict()
    assert list(layer["Properties"]) == PROPERTIES and layer["Properties"] == values
    assert layer["type"] == "PreTrainedVGG16"
    back = PreTrainedVGG16Spec.from_dict("7", layer)
    assert type(back) is PreTrainedVGG16Spec and properties(back) == values
    assert (back.id_, back.name) == ("7", "vgg")
    # "None" the string stays a string all the way
    assert back.pooling == values["pooling"]


@pytest.mark.parametrize("layer", [{}, {"Properties": None}, {"Name": "x", "Properties": None}])
def test_without_properties_the_defaults_hold(layer):
    params = {"name": "n"}
    spec = PreTrainedVGG16Spec._from_dict_internal(None, layer, params)
    assert properties(spec) == DEFAULTS and spec.name == "n"
    assert params == {"name": "n"}


@pytest.mark.parametrize("params_type", [dict, UserDict])
def test_reading_updates_params_in_place_and_calls_with_a_copy(params_type):
    params = params_type({"name": "kept", "classes": 1000})
    layer = {"Properties": dict(CUSTOM, ignored="x")}
    spec = PreTrainedVGG16Spec._from_dict_internal("id", layer, params)
    assert dict(params) == dict(CUSTOM, name="kept")
    assert properties(spec) == CUSTOM and spec.name == "kept" and not hasattr(spec, "ignored")
    params["name"] = "changed later"
    assert spec.name == "kept"


@pytest.mark.parametrize("id_, accepted", [
    (None, True), ("layer-1", True), ("", True), (StrId("layer-1"), False), (1, False), (b"x", False),
])
def test_id_must_be_exactly_a_string_or_none(id_, accepted):
    params = {}
    layer = {"Properties": CUSTOM}
    if accepted:
        assert properties(PreTrainedVGG16Spec._from_dict_internal(id_, layer, params)) == CUSTOM
    else:
        with pytest.raises(TypeError, match="id_"):
            PreTrainedVGG16Spec._from_dict_internal(id_, layer, params)
        assert params == {}


def test_a_missing_property_fails_after_writing_the_ones_before_it():
    params = {}
    partial = {k: CUSTOM[k] for k in ["include_top", "trainable", "classes", "pooling"]}
    with pytest.raises(KeyError) as caught:
        PreTrainedVGG16Spec._from_dict_internal("a", {"Properties": partial}, params)
    assert caught.value.args == ("weights",)
    assert params == {"include_top": True, "trainable": True, "classes": 7}


@pytest.mark.parametrize("layer, params, error, message", [
    ({"Properties": ["a"]}, {}, TypeError, "list indices"),
    ({}, None, TypeError, "argument after \\*\\* must be a mapping, not NoneType"),
    ({"Properties": CUSTOM}, None, TypeError, "does not support item assignment"),
    ({}, {"unknown": 1}, TypeError, "unknown"),
])
def test_reading_failures(layer, params, error, message):
    with pytest.raises(error, match=message):
        PreTrainedVGG16Spec._from_dict_internal("a", layer, params)


@pytest.mark.parametrize("args, kwargs", [
    (("a", {}), {}), (("a", {}, {}, 1), {}), (("a", {}), {"param": {}}),
])
def test_reading_takes_exactly_its_three_arguments(args, kwargs):
    with pytest.raises(TypeError):
        PreTrainedVGG16Spec._from_dict_internal(*args, **kwargs)
    spec = PreTrainedVGG16Spec._from_dict_internal(id_="a", dict_={}, params={})
    assert properties(spec) == DEFAULTS


def test_writing_replaces_properties_and_returns_the_same_dict():
    spec = PreTrainedVGG16Spec(**CUSTOM)
    layer = {"Name": "n", "Properties": {"old": 1}}
    assert spec._to_dict_internal(layer) is layer
    assert layer == {"Name": "n", "Properties": CUSTOM}
    assert list(layer["Properties"]) == PROPERTIES


def test_writing_a_spec_missing_a_property_leaves_the_dict_alone():
    class Broken:
        include_top = trainable = classes = weights = None

    layer = {"Properties": "before"}
    with pytest.raises(AttributeError, match="pooling"):
        PreTrainedVGG16Spec._to_dict_internal(Broken(), layer)
    assert layer == {"Properties": "before"}


def test_a_subclass_named_with_any_characters_is_named_whole_in_the_error():
    class Odd(PreTrainedVGG16Spec):
        pass

    Odd.__qualname__ = "Odd\ud800\x00name"
    with pytest.raises(TypeError) as caught:
        Odd._from_dict_internal("a", {}, None)
    assert str(caught.value).startswith(f"{Odd.__module__}.Odd\ud800\x00name() argument after ** must be a mapping")
