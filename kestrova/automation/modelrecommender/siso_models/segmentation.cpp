// kestrova.automation.modelrecommender.siso_models.segmentation: an image segmentation model,
// from an image input feature to a mask target feature, around one "UNet" layer.
//
// The network labels each pixel with one of the target's classes, as many as the target
// feature's preprocessing found.
#include "ks/toolkit.hpp"
#include "blueprints/blueprint.hpp"

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

py::object build(py::object /*self*/, py::object builder, py::object input_feature_name,
                 py::object target_feature_name, py::object input_feature_spec, py::object target_feature_spec,
                 py::object data_loader) {
    ks::require_str_or_none(input_feature_name, "input_feature_name");
    ks::require_str_or_none(target_feature_name, "target_feature_name");
    py::object pipeline = data_loader.attr("get_preprocessing_pipeline")(target_feature_name);
    py::object num_classes = pipeline.attr("metadata")["num_classes"];

    py::object input = builder.attr("add_layer")(
        "IoInput", py::arg("settings") = ks::endpoint_settings(input_feature_name, input_feature_spec));
    py::dict unet_settings;
    unet_settings["n_labels"] = num_classes;
    py::object unet = builder.attr("add_layer")("UNet", py::arg("settings") = unet_settings);
    py::object output = builder.attr("add_layer")(
        "IoOutput", py::arg("settings") = ks::endpoint_settings(target_feature_name, target_feature_spec));

    ks::connect_chain(builder, {input, unet, output});
    return py::none();
}

}  // namespace

PYBIND11_MODULE(segmentation, m) {
    mod.bind(m);
    ks::import_blueprint_names(mod, "kestrova.automation.modelrecommender.siso_models", "SISOModelBlueprint");
    mod.import("numpy", "np");

    ks::model_blueprint(mod, "SegmentationModel", "SISOModelBlueprint", "segmentation", &build);
}
