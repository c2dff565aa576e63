// kestrova.automation.modelrecommender.encoders.categorical: the encoder of a categorical input
// feature.
//
// The feature's input layer feeds a fully connected layer as wide as the feature has categories,
// the count its preprocessing pipeline found.
#include "ks/toolkit.hpp"
#include "blueprints/blueprint.hpp"

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

py::object build(py::object /*self*/, py::object builder, py::object feature_name, py::object feature_spec,
                 py::object data_loader) {
    ks::require_str_or_none(feature_name, "feature_name");
    py::object n_categories = data_loader.attr("get_preprocessing_pipeline")(feature_name).attr("n_categories");

    py::object input = builder.attr("add_layer")(
        "IoInput", py::arg("settings") = ks::endpoint_settings(feature_name, feature_spec));
    py::dict dense_settings;
    dense_settings["n_neurons"] = n_categories;
    py::object dense = builder.attr("add_layer")("DeepLearningFC", py::arg("settings") = dense_settings);

    ks::connect_chain(builder, {input, dense});
    ks::require_str_or_none(dense, "the id of the encoder's final layer");
    return dense;
}

}  // namespace

PYBIND11_MODULE(categorical, m) {
    mod.bind(m);
    ks::import_blueprint_names(mod, "kestrova.automation.modelrecommender.encoders", "EncoderBlueprint");

    ks::feature_blueprint(mod, "CategoricalEncoderBlueprint", "EncoderBlueprint", "encoder", &build);
}
