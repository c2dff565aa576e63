// kestrova.tracking.email_registered: the usage event of a user's e-mail address registered
// with the kernel, together with what the machine it runs on looks like.
#include "ks/toolkit.hpp"

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

py::object send_email_registered(py::object tracker, py::object request_scope) {
    // Unlike the other events, these keys are capitalised and hold blanks: the analytics
    // reports read them under exactly these names.
    py::dict payload;
    payload["email"] = request_scope.attr("get")("user_email");
    payload["user_id"] = request_scope.attr("get")("user_id");
    payload["Version"] = mod["get_tool_version"]();
    payload["$time"] = mod["datetime"].attr("datetime").attr("utcnow")().attr("isoformat")();
    payload["Session ID"] = py::str("");
    payload["Number of GPUs"] = mod["get_gpu_count"]();
    payload["Number of CPUs"] = mod["get_cpu_count"]();
    payload["OS"] = mod["get_system"]();

    tracker.attr("emit")("email_registered", request_scope, payload);
    return py::none();
}

}  // namespace

PYBIND11_MODULE(email_registered, m) {
    mod.bind(m);
    mod.import("datetime");
    mod.from("kestrova.tracking.utils", "get_tool_version");
    mod.from("kestrova.tracking.utils", "get_system");
    mod.from("kestrova.tracking.utils", "get_cpu_count");
    mod.from("kestrova.tracking.utils", "get_gpu_count");

    mod.def("send_email_registered", &send_email_registered, py::arg("tracker"), py::arg("request_scope"));
}
