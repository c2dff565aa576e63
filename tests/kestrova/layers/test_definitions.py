"""The layer definition table: every layer type with its layer class, files and macro."""
import importlib

import pytest

import kestrova.layers.definitions as definitions
from kestrova.layers.definitions import DEFINITION_TABLE_TF2X, LayerMeta
from kestrova.layers.pretrainedvgg16.spec import PreTrainedVGG16Spec

# key, layer module folder, layer class, macro name (None: no imports, template or macro)
ROWS = [
    ("DeepLearningConv", "deeplearningconv", "DeepLearningConvSpec", "layer_tf2x_conv"),
    ("DeepLearningFC", "deeplearningfc", "DeepLearningFcSpec", "layer_tf2x_fully_connected"),
    ("DeepLearningRecurrent", "deeplearningrecurrent", "DeepLearningRecurrentSpec", "layer_tf2x_recurrent"),
    ("ProcessReshape", "processreshape", "ProcessReshapeSpec", "layer_tf2x_reshape"),
    ("ProcessRescale", "processrescale", "ProcessRescaleSpec", "layer_tf2x_rescale"),
    ("ProcessOneHot", "processonehot", "ProcessOneHotSpec", "layer_tf2x_one_hot"),
    ("ProcessGrayscale", "processgrayscale", "ProcessGrayscaleSpec", "layer_tf2x_grayscale"),
    ("MathMerge", "mathmerge", "MathMergeSpec", "layer_tf2x_merge"),
    ("PreTrainedVGG16", "pretrainedvgg16", "PreTrainedVGG16Spec", "layer_pretrained_vgg16"),
    ("PreTrainedMobileNetV2", "pretrainedmobilenetv2", "PreTrainedMobileNetV2Spec", "layer_pretrained_mobilenetv2"),
    ("PreTrainedResNet50", "pretrainedresnet50", "PreTrainedResNet50Spec", "layer_pretrained_resnet50"),
    ("PreTrainedInceptionV3", "pretrainedinceptionv3", "PreTrainedInceptionV3Spec", "layer_pretrained_inceptionv3"),
    ("UNet", "unet", "UNetSpec", "layer_u_net"),
    ("IoOutput", "iooutput", "OutputLayerSpec", None),
    ("IoInput", "ioinput", "InputLayerSpec", None),
    ("LayerCustom", "layercustom", "LayerCustomSpec", "layer_custom"),
    ("LayerTfModel", "layertfmodel", "LayerTfModelSpec", "layer_tfmodel"),
    ("LayerBoxDetectionModel", "layerboxdetectionmodel", "LayerBoxDetectionModelSpec", "layer_boxdetectionmodel"),
]

IMPORTED = ["DeepLearningFcSpec", "DeepLearningConvSpec", "DeepLearningRecurrentSpec", "ProcessOneHotSpec",
            "ProcessReshapeSpec", "ProcessRescaleSpec", "ProcessGrayscaleSpec", "MathArgmaxSpec", "MathSoftmaxSpec",
            "MathMergeSpec", "LayerCustomSpec", "PreTrainedVGG16Spec", "PreTrainedResNet50Spec",
            "PreTrainedInceptionV3Spec", "PreTrainedMobileNetV2Spec", "OutputLayerSpec", "InputLayerSpec", "UNetSpec",
            "LayerTfModelSpec", "LayerBoxDetectionModelSpec"]


def test_module_binds_its_imports_then_the_record_type_and_the_table():
    names = [n for n in vars(definitions) if not n.startswith("__")]
    assert names == ["namedtuple", *IMPORTED, "LayerMeta", "DEFINITION_TABLE_TF2X"]
    assert LayerMeta.__module__ == "kestrova.layers.definitions" and LayerMeta.__name__ == "LayerMeta"
    assert LayerMeta._fields == ("spec_class", "imports_path", "macro_path", "macro_name")
    assert issubclass(LayerMeta, tuple)
    assert type(DEFINITION_TABLE_TF2X) is dict
    assert list(DEFINITION_TABLE_TF2X) == [row[0] for row in ROWS]


@pytest.mark.parametrize("key, folder, class_name, macro_name", ROWS)
def test_row(key, folder, class_name, macro_name):
    row = DEFINITION_TABLE_TF2X[key]
    assert type(row) is LayerMeta
    spec_class = importlib.import_module(f"kestrova.layers.{folder}.spec").__dict__[class_name]
    assert row.spec_class is spec_class is getattr(definitions, class_name)
    assert spec_class.type_ == key
    if macro_name is None:
        assert tuple(row[1:]) == (None, None, None)
    else:
        assert row.imports_path == f"layers/{folder}/tf2x_imports.json"
        assert row.macro_path == f"layers/{folder}/tf2x_template.j2"
        assert row.macro_name == macro_name
    assert row == (row.spec_class, row.imports_path, row.macro_path, row.macro_name)


def test_two_imported_spec_classes_have_no_row():
    assert DEFINITION_TABLE_TF2X["PreTrainedVGG16"].spec_class is PreTrainedVGG16Spec
    held = {row.spec_class for row in DEFINITION_TABLE_TF2X.values()}
    for name in ("MathArgmaxSpec", "MathSoftmaxSpec"):
        assert getattr(definitions, name) not in held
    with pytest.raises(KeyError):
        DEFINITION_TABLE_TF2X["MathArgmax"]


def test_a_missing_spec_module_fails_the_load_and_leaves_no_module(fresh_python):
    # TensorFlow is stood in for: only the failing import of a layer module matters here.
    proc = fresh_python("""
        import sys, types
        sys.modules["tensorflow"] = types.ModuleType("tensorflow")
        sys.modules["kestrova.layers.unet.spec"] = None
        try:
            import kestrova.layers.definitions
        except ImportError as e:
            print(type(e).__name__, "|", e.name)
        print("kestrova.layers.definitions" in sys.modules)
        del sys.modules["kestrova.layers.unet.spec"]
        import kestrova.layers.definitions as d
        print(len(d.DEFINITION_TABLE_TF2X))
    """)
    assert proc.stdout.split("\n")[:3] == ["ModuleNotFoundError | kestrova.layers.unet.spec", "False", "18"]


@pytest.mark.parametrize("key", [row[0] for row in ROWS])
def test_every_spec_class_round_trips_through_a_layer_dict(key):
    spec_class = DEFINITION_TABLE_TF2X[key].spec_class
    spec = spec_class(id_="3", name="layer", forward_connections=("4",))
    layer = spec.to_dict()
    assert layer["type"] == key
    assert spec_class.from_dict("3", layer) == spec
