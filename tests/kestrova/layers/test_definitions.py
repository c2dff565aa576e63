"""The layer definition table: every layer type with its layer class, files and macro."""
import ast
import importlib
import json
from pathlib import Path

import jinja2
import pytest

import kestrova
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


# -- the imports and template files the table names -----------------------------------------------

PACKAGE = Path(kestrova.__file__).parent


def layer_source(key, spec):
    """The imports of `key`'s imports file and its macro rendered for `spec`, as one module's
    source; the paths are resolved against the kestrova package folder."""
    row = DEFINITION_TABLE_TF2X[key]
    imports = json.loads((PACKAGE / row.imports_path).read_text(encoding="utf-8"))
    environment = jinja2.Environment(loader=jinja2.FileSystemLoader(str(PACKAGE)), undefined=jinja2.StrictUndefined)
    macro = getattr(environment.get_template(row.macro_path).module, row.macro_name)
    return "\n".join(imports) + "\n" + str(macro(spec)) + "\n"


def build_layer(key, spec):
    namespace = {}
    exec(compile(layer_source(key, spec), f"<{key}>", "exec"), namespace)
    return namespace["layer"]


CUSTOM_CODE = '''
class LayerCustom(tf.keras.layers.Layer):
    def call(self, x):
        return 2 * x
'''

# key, the spec's fields, the input shapes (one per input, without the batch), the output shape
BUILT = [
    ("DeepLearningConv", {}, [(8, 8, 3)], (4, 4, 8)),
    ("DeepLearningConv", {"conv_dim": "1D", "stride": 1, "padding": "VALID", "activation": "ReLU"}, [(10, 2)], (8, 8)),
    ("DeepLearningConv", {"conv_dim": "3D", "feature_maps": 2, "activation": "None"}, [(4, 4, 4, 1)], (2, 2, 2, 2)),
    ("DeepLearningFC", {}, [(5,)], (10,)),
    ("DeepLearningFC", {"n_neurons": 4, "dropout": True, "keep_prob": 0.75, "activation": "Tanh"}, [(5,)], (4,)),
    ("DeepLearningRecurrent", {}, [(6, 3)], (10,)),
    ("DeepLearningRecurrent", {"version": "GRU", "neurons": 4, "return_sequence": True}, [(6, 3)], (6, 4)),
    ("DeepLearningRecurrent", {"version": "RNN", "neurons": 4}, [(6, 3)], (4,)),
    ("ProcessReshape", {"shape": (2, 3, 1), "permutation": (2, 0, 1)}, [(6,)], (1, 2, 3)),
    ("ProcessRescale", {"width": 4, "height": 2}, [(8, 8, 3)], (2, 4, 3)),
    ("ProcessOneHot", {"n_classes": 4}, [(1,)], (4,)),
    ("ProcessGrayscale", {}, [(4, 4, 3)], (4, 4, 1)),
    ("MathMerge", {}, [(3,), (2,)], (5,)),
    ("MathMerge", {"merge_type": "Add"}, [(3,), (3,)], (3,)),
    ("MathMerge", {"merge_type": "Dot", "merge_dim": 1}, [(3,), (3,)], (1,)),
    ("PreTrainedVGG16", {"weights": None}, [(32, 32, 3)], (1, 1, 512)),
    ("PreTrainedMobileNetV2", {"weights": "None"}, [(32, 32, 3)], (1, 1, 1280)),
    ("PreTrainedResNet50", {"weights": None, "trainable": True}, [(32, 32, 3)], (1, 1, 2048)),
    ("PreTrainedInceptionV3", {"weights": None}, [(75, 75, 3)], (1, 1, 2048)),
    ("UNet", {}, [(64, 64, 3)], (64, 64, 2)),
    ("LayerCustom", {"code": CUSTOM_CODE}, [(3,)], (3,)),
    ("LayerCustom", {}, [(3,)], (3,)),
    ("LayerBoxDetectionModel", {"num_classes": 3, "image_shape": (32, 32, 3)}, [(64, 64, 3)], (8, 8, 8)),
    ("LayerBoxDetectionModel", {}, [(16, 16, 3)], (4, 4, 6)),
]


def with_files():
    return [key for key, row in DEFINITION_TABLE_TF2X.items() if row.macro_name is not None]


def test_every_layer_type_with_files_is_built_below():
    assert len(with_files()) == 16
    assert {case[0] for case in BUILT} | {"LayerTfModel"} == set(with_files())


@pytest.mark.parametrize("key", with_files())
def test_files_exist_in_the_package_and_render_for_a_default_spec(key):
    row = DEFINITION_TABLE_TF2X[key]
    assert (PACKAGE / row.imports_path).is_file() and (PACKAGE / row.macro_path).is_file()
    imports = json.loads((PACKAGE / row.imports_path).read_text(encoding="utf-8"))
    assert isinstance(imports, list) and imports and all(isinstance(line, str) for line in imports)
    source = layer_source(key, row.spec_class(id_="1", name="layer"))
    tree = ast.parse(source)
    bound = {target.id for node in ast.walk(tree) if isinstance(node, ast.Assign)
             for target in node.targets if isinstance(target, ast.Name)}
    bound |= {node.name for node in tree.body if isinstance(node, ast.FunctionDef)}
    assert "layer" in bound


@pytest.mark.parametrize("key, fields, inputs, output", BUILT)
def test_rendered_code_builds_the_layer(tf, key, fields, inputs, output):
    spec = DEFINITION_TABLE_TF2X[key].spec_class(id_="1", name="layer", **fields)
    layer = build_layer(key, spec)
    tensors = [tf.keras.Input(shape) for shape in inputs]
    result = layer(tensors if len(tensors) > 1 else tensors[0])
    assert tuple(result.shape[1:]) == output
    if "trainable" in spec.field_names():
        assert layer.trainable is bool(spec.trainable)


@pytest.mark.parametrize("key, fields, x, expected", [
    ("ProcessOneHot", {"n_classes": 4}, [[2], [0]], [[0, 0, 1, 0], [1, 0, 0, 0]]),
    ("ProcessReshape", {"shape": (2, 3), "permutation": (1, 0)}, [list(range(6))], [[[0, 3], [1, 4], [2, 5]]]),
    ("LayerCustom", {"code": CUSTOM_CODE}, [[1.0, -2.0]], [[2.0, -4.0]]),
    ("LayerCustom", {}, [[1.0, -2.0]], [[1.0, -2.0]]),
])
def test_rendered_code_computes_what_the_layer_says(tf, key, fields, x, expected):
    layer = build_layer(key, DEFINITION_TABLE_TF2X[key].spec_class(**fields))
    assert layer(tf.constant(x)).numpy().tolist() == expected


def test_fully_connected_dropout_rate_is_what_is_not_kept(tf):
    layer = build_layer("DeepLearningFC", DEFINITION_TABLE_TF2X["DeepLearningFC"].spec_class(
        dropout=True, keep_prob=0.75))
    assert [type(inner).__name__ for inner in layer.layers] == ["Dense", "Dropout"]
    assert layer.layers[1].rate == pytest.approx(0.25)


def test_a_saved_model_as_a_layer(tf, tmp_path):
    inputs = tf.keras.Input((3,))
    saved = tf.keras.Model(inputs, tf.keras.layers.Dense(2, kernel_initializer="ones")(inputs))
    path = str(tmp_path / "it's a <model>.keras")
    saved.save(path)
    spec_class = DEFINITION_TABLE_TF2X["LayerTfModel"].spec_class
    for trainable in (False, True):
        layer = build_layer("LayerTfModel", spec_class(url=path, trainable=trainable))
        assert layer.trainable is trainable
        assert layer(tf.constant([[1.0, 2.0, 3.0]])).numpy().tolist() == [[6.0, 6.0]]


HOSTILE = 'x"), __import__("os").system("exit 3"), ("'


@pytest.mark.parametrize("key, field", [
    ("DeepLearningConv", "activation"), ("DeepLearningConv", "padding"), ("DeepLearningConv", "conv_dim"),
    ("DeepLearningFC", "activation"), ("DeepLearningRecurrent", "version"), ("MathMerge", "merge_type"),
    ("PreTrainedVGG16", "weights"), ("PreTrainedVGG16", "pooling"), ("PreTrainedResNet50", "weights"),
    ("UNet", "backbone"), ("UNet", "output_activation"), ("LayerTfModel", "url"),
])
def test_text_fields_stay_text_in_the_code(key, field):
    # Words of the spec are written as string literals: they never become code of their own.
    source = layer_source(key, DEFINITION_TABLE_TF2X[key].spec_class(**{field: HOSTILE}))
    tree = ast.parse(source)
    texts = [node.value for node in ast.walk(tree) if isinstance(node, ast.Constant) and isinstance(node.value, str)]
    assert any(HOSTILE in text for text in texts)
    assert "__import__" not in [node.id for node in ast.walk(tree) if isinstance(node, ast.Name)]


@pytest.mark.parametrize("key, field, value, message", [
    ("DeepLearningConv", "conv_dim", "4D", "A convolution has 1, 2 or 3 dimensions, not 4D"),
    ("DeepLearningRecurrent", "version", "Transformer", "A recurrent layer is an LSTM, a GRU or an RNN, not Transformer"),
    ("MathMerge", "merge_type", "Stack", "Inputs cannot be merged by Stack"),
])
def test_an_unknown_kind_fails_in_the_code(key, field, value, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        build_layer(key, DEFINITION_TABLE_TF2X[key].spec_class(**{field: value}))
