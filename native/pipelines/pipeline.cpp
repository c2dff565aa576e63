// What every feature pipeline module does alike: its imports of the framework and the shape of
// a builder whose feature has a preprocessing stage only.
#include "pipeline.hpp"

namespace ks {

void import_pipeline_bases(const ModuleRef& module) {
    module.from("kestrova.data.pipelines.base", "PipelineBuilder");
    module.from("kestrova.data.pipelines.base", "BasePipeline");
}

py::object preprocessing_only_builder(const ModuleRef& module, const char* name, py::handle preprocessing_class,
                                      ComputeMetadata compute) {
    return ClassBuilder(module, name, {module["PipelineBuilder"]})
        .attr("_loader_class", py::none())
        .attr("_augmenter_class", py::none())
        .attr("_preprocessing_class", preprocessing_class)
        .attr("_postprocessing_class", py::none())
        .method("_compute_processing_metadata", compute, py::arg("preprocessing"), py::arg("dataset"),
                py::arg("on_status_updated") = py::none())
        .build();
}

}  // namespace ks
