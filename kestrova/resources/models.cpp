// kestrova.resources.models: the kernel's access to the models the backend stores.
//
// The backend keeps a model's whole document; the kernel owns only its layer graph
// ("graphSettings") and hands every other key back exactly as it was loaded. Nothing is cached.
#include "ks/toolkit.hpp"

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

void init(py::object self, py::object tamsel) {
    self.attr("_tamsel") = tamsel;
}

py::object get_graph_spec(py::object self, py::object request_scope, py::object model_id,
                          py::object default_settings) {
    py::object graph = self.attr("get_graph")(request_scope, model_id);
    // Only a missing graph falls back: a stored empty graph is the user's.
    if (graph.is_none()) graph = default_settings;
    return mod["GraphSpec"].attr("from_dict")(graph);
}

py::object create(py::object self, py::object request_scope, py::object dataset_id, py::object model_name,
                  py::object model_path) {
    py::object location = py::none();
    if (ks::truthy(model_path)) location = mod["os"].attr("path").attr("join")(model_path, model_name);
    py::object answer = self.attr("_tamsel").attr("create_model")(request_scope, dataset_id, model_name,
                                                                  py::arg("location") = location);
    return answer["model_id"];
}

py::object save_graph(py::object self, py::object request_scope, py::object model_id, py::object graph_spec) {
    py::object tamsel = self.attr("_tamsel");
    py::object document = tamsel.attr("load_model_json")(request_scope, model_id);
    document["graphSettings"] = graph_spec.attr("to_dict")();
    tamsel.attr("save_model_json")(request_scope, model_id, document);
    return py::none();
}

py::object get_graph(py::object self, py::object request_scope, py::object model_id) {
    // An unreadable graph is not an error for the callers: they fall back to a default graph.
    try {
        py::object document = self.attr("_tamsel").attr("load_model_json")(request_scope, model_id);
        return document["graphSettings"];
    } catch (py::error_already_set& err) {
        ks::log_exception(mod["logger"], py::str("Failed getting graphSettings for model ") + py::str(model_id), err);
        return py::none();
    }
}

py::object get_training_model(py::object self, py::object request_scope, py::object model_id,
                              py::object default_graph_settings, py::object checkpoint_path) {
    py::object graph_spec = self.attr("get_graph_spec")(request_scope, model_id,
                                                        py::arg("default_settings") = default_graph_settings);
    return mod["TrainingModel"].attr("from_graph_spec")(graph_spec, py::arg("checkpoint_path") = checkpoint_path);
}

}  // namespace

PYBIND11_MODULE(models, m) {
    mod.bind(m);
    mod.import("os");
    mod.import("logging");
    mod.from("kestrova.trainer.model", "TrainingModel");
    mod.from("kestrova.graph.spec", "GraphSpec");
    mod.from("kestrova.script", "ScriptFactory");
    mod.module_logger();

    ks::ClassBuilder(mod, "ModelAccess")
        .method("__init__", &init, py::arg("tamsel"))
        .method("get_graph_spec", &get_graph_spec, py::arg("request_scope"), py::arg("model_id"),
                py::arg("default_settings") = py::none())
        .method("create", &create, py::arg("request_scope"), py::arg("dataset_id"), py::arg("model_name"),
                py::arg("model_path") = py::none())
        .method("save_graph", &save_graph, py::arg("request_scope"), py::arg("model_id"), py::arg("graph_spec"))
        .method("get_graph", &get_graph, py::arg("request_scope"), py::arg("model_id"))
        .method("get_training_model", &get_training_model, py::arg("request_scope"), py::arg("model_id"),
                py::arg("default_graph_settings") = py::none(), py::arg("checkpoint_path") = py::none())
        .build();
}
