// kestrova.tracking.model_suggested: the usage event of a model the recommender suggests.
#include "ks/toolkit.hpp"

namespace py = pybind11;

namespace {

// Bound in the module's init below; send_model_suggested looks its helpers up here at each call,
// so it relies on the `from` lines having run first.
ks::ModuleRef mod;

// Builds the event's payload and hands it to `tracker.emit` under the name "model-suggested" with
// `request_scope`. It always returns None. Each `update` replaces same-named keys set earlier: a
// layer count named "model_id" would overwrite the model id.
py::object send_model_suggested(py::object tracker, py::object request_scope, py::object model_id,
                                py::object skipped_workspace, py::object dataset_settings_dict,
                                py::object dataset_size_bytes, py::object graph_spec,
                                py::object is_kestrova_sourced, py::object dataset_id,
                                py::object target_type) {
    py::dict payload;
    payload["model_id"] = model_id;
    payload["dataset_size_bytes"] = dataset_size_bytes;
    payload["is_kestrova_sourced"] = is_kestrova_sourced;
    payload["dataset_id"] = dataset_id;
    payload["skipped_workspace"] = skipped_workspace;
    // Asked for at each call, not once at import.
    payload["version"] = mod["get_tool_version"]();
    payload["target_type"] = target_type;

    // The preprocessing counts go in last, so they win over a layer count of the same name.
    payload.attr("update")(mod["get_layer_counts"](graph_spec));
    payload.attr("update")(mod["get_preprocessing_counts"](dataset_settings_dict));

    tracker.attr("emit")("model-suggested", request_scope, payload);
    return py::none();
}

}  // namespace

PYBIND11_MODULE(model_suggested, m) {
    // Must come first: the `from` and `def` calls below go through the bound module.
    mod.bind(m);
    mod.from("kestrova.tracking.utils", "get_layer_counts");
    mod.from("kestrova.tracking.utils", "get_preprocessing_counts");
    mod.from("kestrova.tracking.utils", "get_tool_version");

    // The keyword names let Python callers pass any argument by name, in any order.
    mod.def("send_model_suggested", &send_model_suggested, py::arg("tracker"), py::arg("request_scope"),
            py::arg("model_id"), py::arg("skipped_workspace"), py::arg("dataset_settings_dict"),
            py::arg("dataset_size_bytes"), py::arg("graph_spec"), py::arg("is_kestrova_sourced"),
            py::arg("dataset_id"), py::arg("target_type"));
}
