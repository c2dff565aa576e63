// kestrova.tracking.fit_begun: the usage event of a training run that begins.
#include "ks/toolkit.hpp"

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

py::object send_fit_begun(py::object tracker, py::object request_scope, py::object model_id,
                          py::object graph_spec) {
    py::dict payload;
    payload["model_id"] = model_id;
    payload["version"] = mod["get_tool_version"]();

    // update() rather than PyDict_Update: the counts may be any mapping or sequence of pairs.
    payload.attr("update")(mod["get_layer_counts"](graph_spec));

    tracker.attr("emit")("fit-begun", request_scope, payload);
    return py::none();
}

}  // namespace

PYBIND11_MODULE(fit_begun, m) {
    mod.bind(m);
    mod.from("kestrova.tracking.utils", "get_layer_counts");
    mod.from("kestrova.tracking.utils", "get_tool_version");

    mod.def("send_fit_begun", &send_fit_begun, py::arg("tracker"), py::arg("request_scope"),
            py::arg("model_id"), py::arg("graph_spec"));
}
