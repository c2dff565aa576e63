// kestrova.automation.modelrecommender.siso_models.boxdetection: a box detection model, from an
// image input feature to a target feature of boxes, around one "LayerBoxDetectionModel" layer.
//
// The detection layer keeps its own defaults: it is given an empty settings dictionary.
#include "ks/toolkit.hpp"
#include "blueprints/blueprint.hpp"

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

py::object build(py::object /*self*/, py::object builder, py::object input_feature_name,
                 py::object target_feature_name, py::object input_feature_spec, py::object target_feature_spec,
                 py::object /*data_loader*/) {
    ks::require_str_or_none(input_feature_name, "input_feature_name");
    ks::require_str_or_none(target_feature_name, "target_feature_name");

    py::object input = builder.attr("add_layer")(
        "IoInput", py::arg("settings") = ks::endpoint_settings(input_feature_name, input_feature_spec));
    py::object detector = builder.attr("add_layer")("LayerBoxDetectionModel", py::arg("settings") = py::dict());
    py::object output = builder.attr("add_layer")(
        "IoOutput", py::arg("settings") = ks::endpoint_settings(target_feature_name, target_feature_spec));

    ks::connect_chain(builder, {input, detector, output});
    return py::none();
}

}  // namespace

PYBIND11_MODULE(boxdetection, m) {
    mod.bind(m);
    ks::import_blueprint_names(mod, "kestrova.automation.modelrecommender.siso_models", "SISOModelBlueprint");
    mod.import("numpy", "np");

    ks::model_blueprint(mod, "BoxDetectionModel", "SISOModelBlueprint", "boxdetection", &build);
}
