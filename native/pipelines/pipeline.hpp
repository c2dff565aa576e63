// What every feature pipeline module does alike (pipelines/pipeline.cpp): its imports of the
// framework and the shape of a builder whose feature has a preprocessing stage only. For the
// plug-ins of kestrova.data.pipelines.
#pragma once

#include "ks/toolkit.hpp"

namespace ks {

// `from kestrova.data.pipelines.base import PipelineBuilder, BasePipeline`, in that order.
void import_pipeline_bases(const ModuleRef& module);

// `_compute_processing_metadata(self, preprocessing, dataset, on_status_updated=None)`.
using ComputeMetadata = py::object (*)(py::object self, py::object preprocessing, py::object dataset,
                                       py::object on_status_updated);

// `class <name>(PipelineBuilder)` of a feature with only a preprocessing stage: the four stage
// class attributes (`preprocessing_class` and three Nones) and its `_compute_processing_metadata`,
// bound in the module.
py::object preprocessing_only_builder(const ModuleRef& module, const char* name, py::handle preprocessing_class,
                                      ComputeMetadata compute);

}  // namespace ks
