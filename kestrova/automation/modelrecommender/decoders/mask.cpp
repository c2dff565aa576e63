// kestrova.automation.modelrecommender.decoders.mask: the decoder of an image-shaped (mask)
// target feature.
//
// A fully connected layer with one unit per element of the target image, reshaped to the image's
// shape, then a transposed convolution of stride 1 with one feature map per channel of the image.
#include "ks/toolkit.hpp"
#include "blueprints/blueprint.hpp"

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

py::object build(py::object /*self*/, py::object builder, py::object feature_name, py::object feature_spec,
                 py::object data_loader) {
    ks::require_str_or_none(feature_name, "feature_name");
    py::object pipeline = data_loader.attr("get_preprocessing_pipeline")(feature_name);
    py::object target_shape = pipeline.attr("metadata")["image_shape"];
    py::object feature_maps = target_shape[py::int_(-1)];
    // Passed on as numpy answers it (a numpy integer), not converted.
    py::object n_neurons = mod["np"].attr("prod")(target_shape);

    py::dict dense_settings;
    dense_settings["n_neurons"] = n_neurons;
    py::object dense = builder.attr("add_layer")("DeepLearningFC", py::arg("settings") = dense_settings);
    // tuple(shape): a tuple as it is, any other sequence as a new tuple of its items.
    PyObject* shape_tuple = PySequence_Tuple(target_shape.ptr());
    if (!shape_tuple) throw py::error_already_set();
    py::dict reshape_settings;
    reshape_settings["shape"] = py::reinterpret_steal<py::object>(shape_tuple);
    py::object reshape = builder.attr("add_layer")("ProcessReshape", py::arg("settings") = reshape_settings);
    py::dict conv_settings;
    conv_settings["conv_type"] = "Transpose";
    conv_settings["stride"] = 1;
    conv_settings["feature_maps"] = feature_maps;
    py::object conv = builder.attr("add_layer")("DeepLearningConv", py::arg("settings") = conv_settings);
    py::object output = builder.attr("add_layer")(
        "IoOutput", py::arg("settings") = ks::endpoint_settings(feature_name, feature_spec));

    ks::connect_chain(builder, {dense, reshape, conv, output});
    ks::require_str_or_none(dense, "the id of the decoder's first layer");
    return dense;
}

}  // namespace

PYBIND11_MODULE(mask, m) {
    mod.bind(m);
    ks::import_blueprint_names(mod, "kestrova.automation.modelrecommender.decoders", "DecoderBlueprint");
    mod.import("numpy", "np");

    ks::feature_blueprint(mod, "MaskDecoderBlueprint", "DecoderBlueprint", "decoder", &build);
}
