// kestrova.automation.modelrecommender.encoders.image: the encoder of an image input feature.
//
// The image goes in through its input layer, a convolution with the layer's own defaults, and a
// fully connected layer of 128 units that the rest of the model attaches to.
#include "ks/toolkit.hpp"
#include "blueprints/blueprint.hpp"

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

py::object build(py::object /*self*/, py::object builder, py::object feature_name, py::object feature_spec,
                 py::object /*data_loader*/) {
    ks::require_str_or_none(feature_name, "feature_name");

    py::object input = builder.attr("add_layer")(
        "IoInput", py::arg("settings") = ks::endpoint_settings(feature_name, feature_spec));
    py::object conv = builder.attr("add_layer")("DeepLearningConv");
    py::dict dense_settings;
    dense_settings["n_neurons"] = 128;
    dense_settings["activation"] = "ReLU";
    py::object dense = builder.attr("add_layer")("DeepLearningFC", py::arg("settings") = dense_settings);

    ks::connect_chain(builder, {input, conv, dense});
    ks::require_str_or_none(dense, "the id of the encoder's final layer");
    return dense;
}

}  // namespace

PYBIND11_MODULE(image, m) {
    mod.bind(m);
    ks::import_blueprint_names(mod, "kestrova.automation.modelrecommender.encoders", "EncoderBlueprint");

    ks::feature_blueprint(mod, "ImageEncoderBlueprint", "EncoderBlueprint", "encoder", &build);
}
