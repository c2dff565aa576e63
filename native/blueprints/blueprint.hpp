// What the recommender's blueprints share (blueprints/blueprint.cpp): what every blueprint's
// `build` does alike. For the blueprint plug-ins of kestrova.automation.modelrecommender.
#pragma once

#include "ks/toolkit.hpp"

#include <initializer_list>

namespace ks {

// The imports every blueprint module makes at load, in this order: `GraphSpecBuilder` from
// kestrova.graph.builder, `FeatureSpec` and `DataLoader` from kestrova.data.base (its `build`'s
// annotations), then its base class `base` from `base_module`.
void import_blueprint_names(const ModuleRef& module, const char* base_module, const char* base);

// The settings of a blueprint's input or output layer: the feature's name under "name" and
// "feature_name", and the spec's `datatype` as read, in that order.
py::dict endpoint_settings(py::handle feature_name, py::handle feature_spec);

// `builder.add_connection(a, "output", b, "input")` for each neighbouring pair, in chain order.
void connect_chain(py::handle builder, std::initializer_list<py::handle> layer_ids);

// `build(self, builder, feature_name, feature_spec, data_loader=None)` of an encoder or decoder.
using FeatureBuild = py::object (*)(py::object self, py::object builder, py::object feature_name,
                                    py::object feature_spec, py::object data_loader);

// `build(self, builder, input_feature_name, target_feature_name, input_feature_spec,
// target_feature_spec, data_loader=None)` of a single-input single-output model.
using ModelBuild = py::object (*)(py::object self, py::object builder, py::object input_feature_name,
                                  py::object target_feature_name, py::object input_feature_spec,
                                  py::object target_feature_spec, py::object data_loader);

// `class <name>(<base>)` whose body is only `build`, bound in the module: the documented
// docstring of an "encoder" or "decoder" (`role`), the parameters with their defaults, and the
// annotations (builder: GraphSpecBuilder, feature_name: str, feature_spec: FeatureSpec,
// data_loader: DataLoader = None) -> str, taken from the module's globals.
py::object feature_blueprint(const ModuleRef& module, const char* name, const char* base, const char* role,
                             FeatureBuild build);

// The same for a single-input single-output model of the kind `model` ("segmentation"), whose
// `build` annotates no result.
py::object model_blueprint(const ModuleRef& module, const char* name, const char* base, const char* model,
                           ModelBuild build);

}  // namespace ks
