// What the recommender's blueprints share: the settings of their input and output layers, the
// wiring of a chain of layers, and the shape of their classes (one documented, annotated `build`).
#include "blueprint.hpp"

namespace ks {

// The blueprint helpers below read these names back through `module[...]`. GraphSpecBuilder,
// FeatureSpec and DataLoader become annotations, and `base` becomes the class's base, so this must
// run before feature_blueprint or model_blueprint.
void import_blueprint_names(const ModuleRef& module, const char* base_module, const char* base) {
    module.from("kestrova.graph.builder", "GraphSpecBuilder");
    module.from("kestrova.data.base", "FeatureSpec");
    module.from("kestrova.data.base", "DataLoader");
    module.from(base_module, base);
}

// "name" and "feature_name" get the same value. "datatype" is read from the spec's attribute, and
// each call returns a new dict.
py::dict endpoint_settings(py::handle feature_name, py::handle feature_spec) {
    py::dict settings;
    settings["name"] = feature_name;
    settings["feature_name"] = feature_name;
    settings["datatype"] = feature_spec.attr("datatype");
    return settings;
}

// Links each id's "output" to the next id's "input": for ids a, b, c it adds a→b and b→c. With
// zero or one id, no connection is made.
void connect_chain(py::handle builder, std::initializer_list<py::handle> layer_ids) {
    py::handle previous;
    for (py::handle layer_id : layer_ids) {
        // `previous` starts empty, so the first id only becomes the source of the next link.
        if (previous) {
            // Looked up per call, as `builder.add_connection(...)` in Python would.
            builder.attr("add_connection")(previous, "output", layer_id, "input");
        }
        previous = layer_id;
    }
}

namespace {

// Takes `build` from the class's own `__dict__`, not through attribute lookup, so a `build`
// inherited from the base is never the one annotated.
void set_build_annotations(py::handle cls, std::initializer_list<std::pair<const char*, py::handle>> annotations) {
    py::dict table;
    for (const auto& [name, annotation] : annotations) table[name] = annotation;
    with_annotations(cls.attr("__dict__")["build"], table);
}

// The built-in `str` type as a handle, used where the Python annotation would read `str`.
py::handle str_type() {
    return reinterpret_cast<PyObject*>(&PyUnicode_Type);
}

}  // namespace

// The doc's last line depends on `role`. With "encoder" it reads "the ID of the encoders final
// layer"; any other role, such as "decoder", gives "the ID of the decoders first layer".
py::object feature_blueprint(const ModuleRef& module, const char* name, const char* base, const char* role,
                             FeatureBuild build) {
    // An encoder hands the model its final layer, a decoder its first.
    const std::string end = std::string(role) == "encoder" ? "final" : "first";
    const std::string doc = std::string("Adds an ") + role + " to the graph spec builder\n"
        "\n"
        "Args:\n"
        "    builder: the entity used to construct the final graph\n"
        "    feature_name: name of the current feature\n"
        "    feature_spec: properties of the feature\n"
        "\n"
        "Returns:\n"
        "    the ID of the " + role + "s " + end + " layer";
    // One base, `module[base]`, which import_blueprint_names must already have bound.
    // `data_loader` defaults to None.
    py::object cls = ClassBuilder(module, name, {module[base]})
        .method("build", build, doc.c_str(), py::arg("builder"), py::arg("feature_name"), py::arg("feature_spec"),
                py::arg("data_loader") = py::none())
        .build();
    // Unlike model_blueprint, this also annotates the return, as `str`, matching the doc's
    // "Returns" section.
    set_build_annotations(cls, {{"builder", module["GraphSpecBuilder"]},
                                {"feature_name", str_type()},
                                {"feature_spec", module["FeatureSpec"]},
                                {"data_loader", module["DataLoader"]},
                                {"return", str_type()}});
    return cls;
}

py::object model_blueprint(const ModuleRef& module, const char* name, const char* base, const char* model,
                           ModelBuild build) {
    const std::string doc = std::string("Adds an ") + model + " model to the graph spec builder\n"
        "\n"
        "Args:\n"
        "    builder: the entity used to construct the final graph\n"
        "    input_feature_name: name of the input feature\n"
        "    target_feature_name: name of the target feature\n"
        "    input_feature_spec: properties of the input feature\n"
        "    target_feature_spec: properties of the target feature";
    py::object cls = ClassBuilder(module, name, {module[base]})
        .method("build", build, doc.c_str(), py::arg("builder"), py::arg("input_feature_name"),
                py::arg("target_feature_name"), py::arg("input_feature_spec"), py::arg("target_feature_spec"),
                py::arg("data_loader") = py::none())
        .build();
    // No "return" entry here, and the doc has no "Returns" section either.
    set_build_annotations(cls, {{"builder", module["GraphSpecBuilder"]},
                                {"input_feature_name", str_type()},
                                {"target_feature_name", str_type()},
                                {"input_feature_spec", module["FeatureSpec"]},
                                {"target_feature_spec", module["FeatureSpec"]},
                                {"data_loader", module["DataLoader"]}});
    return cls;
}

}  // namespace ks
