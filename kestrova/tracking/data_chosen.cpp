// kestrova.tracking.data_chosen: the usage event of a dataset file the user picks.
#include "ks/toolkit.hpp"

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

py::object send_data_chosen(py::object tracker, py::object request_scope, py::object file_path,
                            py::object is_krova_sourced, py::object dataset_id) {
    py::object path = mod["os"].attr("path");
    py::object extension = path.attr("splitext")(file_path)[py::int_(1)];
    // The size lookup is what fails for a missing or unreadable file, and nothing is emitted then.
    py::object size = path.attr("getsize")(file_path);

    py::dict payload;
    payload["file_size_bytes"] = size;
    payload["file_path"] = file_path;
    payload["file_ext"] = extension;
    payload["is_kestrova_sourced"] = is_krova_sourced;
    payload["dataset_id"] = dataset_id;
    payload["version"] = mod["get_tool_version"]();

    tracker.attr("emit")("data-chosen", request_scope, payload);
    return py::none();
}

}  // namespace

PYBIND11_MODULE(data_chosen, m) {
    mod.bind(m);
    mod.import("os");
    mod.from("kestrova.tracking.utils", "get_tool_version");

    mod.def("send_data_chosen", &send_data_chosen, py::arg("tracker"), py::arg("request_scope"),
            py::arg("file_path"), py::arg("is_krova_sourced"), py::arg("dataset_id"));
}
