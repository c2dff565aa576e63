// kestrova.automation.modelrecommender.decoders.numerical: the decoder of a numerical target
// feature.
//
// One linear unit ("None" is the layer's name for no activation) feeds the output layer; the rest
// of the model attaches to that unit.
#include "ks/toolkit.hpp"
#include "blueprints/blueprint.hpp"

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

py::object build(py::object /*self*/, py::object builder, py::object feature_name, py::object feature_spec,
                 py::object /*data_loader*/) {
    ks::require_str_or_none(feature_name, "feature_name");

    py::dict dense_settings;
    dense_settings["n_neurons"] = 1;
    dense_settings["activation"] = "None";
    py::object dense = builder.attr("add_layer")("DeepLearningFC", py::arg("settings") = dense_settings);
    py::object output = builder.attr("add_layer")(
        "IoOutput", py::arg("settings") = ks::endpoint_settings(feature_name, feature_spec));

    ks::connect_chain(builder, {dense, output});
    ks::require_str_or_none(dense, "the id of the decoder's first layer");
    return dense;
}

}  // namespace

PYBIND11_MODULE(numerical, m) {
    mod.bind(m);
    ks::import_blueprint_names(mod, "kestrova.automation.modelrecommender.decoders", "DecoderBlueprint");

    ks::feature_blueprint(mod, "NumericalDecoderBlueprint", "DecoderBlueprint", "decoder", &build);
}
