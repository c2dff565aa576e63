// kestrova.layers.definitions: the layer types the kernel can turn into TensorFlow 2 code.
//
// Per layer type: its `LayerSpec` class, the imports file and template file of its code, and the macro
// of that template that renders it. Every layer class is imported before the table is made, so a
// load that fails leaves no table behind.
#include "ks/toolkit.hpp"

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

struct Import {
    const char* module;
    const char* name;
};

constexpr Import SPEC_IMPORTS[] = {
    {"kestrova.layers.deeplearningfc.spec", "DeepLearningFcSpec"},
    {"kestrova.layers.deeplearningconv.spec", "DeepLearningConvSpec"},
    {"kestrova.layers.deeplearningrecurrent.spec", "DeepLearningRecurrentSpec"},
    {"kestrova.layers.processonehot.spec", "ProcessOneHotSpec"},
    {"kestrova.layers.processreshape.spec", "ProcessReshapeSpec"},
    {"kestrova.layers.processrescale.spec", "ProcessRescaleSpec"},
    {"kestrova.layers.processgrayscale.spec", "ProcessGrayscaleSpec"},
    {"kestrova.layers.mathargmax.spec", "MathArgmaxSpec"},
    {"kestrova.layers.mathsoftmax.spec", "MathSoftmaxSpec"},
    {"kestrova.layers.mathmerge.spec", "MathMergeSpec"},
    {"kestrova.layers.layercustom.spec", "LayerCustomSpec"},
    {"kestrova.layers.pretrainedvgg16.spec", "PreTrainedVGG16Spec"},
    {"kestrova.layers.pretrainedresnet50.spec", "PreTrainedResNet50Spec"},
    {"kestrova.layers.pretrainedinceptionv3.spec", "PreTrainedInceptionV3Spec"},
    {"kestrova.layers.pretrainedmobilenetv2.spec", "PreTrainedMobileNetV2Spec"},
    {"kestrova.layers.iooutput.spec", "OutputLayerSpec"},
    {"kestrova.layers.ioinput.spec", "InputLayerSpec"},
    {"kestrova.layers.unet.spec", "UNetSpec"},
    {"kestrova.layers.layertfmodel.spec", "LayerTfModelSpec"},
    {"kestrova.layers.layerboxdetectionmodel.spec", "LayerBoxDetectionModelSpec"},
};

struct Row {
    const char* key;
    const char* spec_class;
    const char* macro_name;  // nullptr: the layer type renders no code of its own
};

// The files of a row live in "layers/" plus its key in lower case. The paths are relative to the
// kestrova package folder, where the files are installed with the package; the table holds them
// as written, and whoever reads a file resolves the path there.
constexpr Row ROWS[] = {
    {"DeepLearningConv", "DeepLearningConvSpec", "layer_tf2x_conv"},
    {"DeepLearningFC", "DeepLearningFcSpec", "layer_tf2x_fully_connected"},
    {"DeepLearningRecurrent", "DeepLearningRecurrentSpec", "layer_tf2x_recurrent"},
    {"ProcessReshape", "ProcessReshapeSpec", "layer_tf2x_reshape"},
    {"ProcessRescale", "ProcessRescaleSpec", "layer_tf2x_rescale"},
    {"ProcessOneHot", "ProcessOneHotSpec", "layer_tf2x_one_hot"},
    {"ProcessGrayscale", "ProcessGrayscaleSpec", "layer_tf2x_grayscale"},
    {"MathMerge", "MathMergeSpec", "layer_tf2x_merge"},
    {"PreTrainedVGG16", "PreTrainedVGG16Spec", "layer_pretrained_vgg16"},
    {"PreTrainedMobileNetV2", "PreTrainedMobileNetV2Spec", "layer_pretrained_mobilenetv2"},
    {"PreTrainedResNet50", "PreTrainedResNet50Spec", "layer_pretrained_resnet50"},
    {"PreTrainedInceptionV3", "PreTrainedInceptionV3Spec", "layer_pretrained_inceptionv3"},
    {"UNet", "UNetSpec", "layer_u_net"},
    {"IoOutput", "OutputLayerSpec", nullptr},
    {"IoInput", "InputLayerSpec", nullptr},
    {"LayerCustom", "LayerCustomSpec", "layer_custom"},
    {"LayerTfModel", "LayerTfModelSpec", "layer_tfmodel"},
    {"LayerBoxDetectionModel", "LayerBoxDetectionModelSpec", "layer_boxdetectionmodel"},
};

std::string lower(const char* text) {
    std::string result(text);
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
}

}  // namespace

PYBIND11_MODULE(definitions, m) {
    mod.bind(m);
    mod.from("collections", "namedtuple");
    for (const Import& spec : SPEC_IMPORTS) mod.from(spec.module, spec.name);

    py::list fields;
    for (const char* field : {"spec_class", "imports_path", "macro_path", "macro_name"}) fields.append(field);
    // namedtuple would name the module of the frame that calls it, and there is none here.
    py::object LayerMeta = mod["namedtuple"]("LayerMeta", fields, py::arg("module") = mod.name());
    mod.set("LayerMeta", LayerMeta);

    py::dict table;
    for (const Row& row : ROWS) {
        py::object imports_path = py::none(), macro_path = py::none(), macro_name = py::none();
        if (row.macro_name) {
            std::string folder = "layers/" + lower(row.key) + "/";
            imports_path = py::str(folder + "tf2x_imports.json");
            macro_path = py::str(folder + "tf2x_template.j2");
            macro_name = py::str(row.macro_name);
        }
        table[row.key] = LayerMeta(mod[row.spec_class], imports_path, macro_path, macro_name);
    }
    mod.set("DEFINITION_TABLE_TF2X", table);
}
