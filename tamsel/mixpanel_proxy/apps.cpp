// tamsel.mixpanel_proxy.apps: the analytics relay's app, which learns the machine's public
// address once, when Django makes the apps ready.
//
// The lookup has a time limit and may fail in any way: the backend then starts all the same,
// and the relay sends the empty text as the address.
#include "ks/toolkit.hpp"

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

// The limit when the backend's settings name none.
constexpr double DEFAULT_TIMEOUT_SECONDS = 5.0;

py::object ready(py::object /*self*/) {
    if (ks::truthy(mod["MixpanelProxyConfig"].attr("hasLoaded"))) return py::none();
    try {
        py::object settings = mod["settings"];
        py::object endpoint = settings.attr("EXTERNAL_IP_RESOLVER_ENDPOINT");
        py::object timeout = py::getattr(settings, "OUTGOING_REQUEST_TIMEOUT", py::float_(DEFAULT_TIMEOUT_SECONDS));
        py::object response = mod["get"](endpoint, py::arg("timeout") = timeout);
        mod.set("external_ip", response.attr("text"));
    } catch (py::error_already_set&) {
        mod.set("external_ip", py::str(""));
    }
    return py::none();
}

}  // namespace

PYBIND11_MODULE(apps, m) {
    mod.bind(m);
    mod.from("django.apps", "AppConfig");
    mod.from("django.conf", "settings");
    mod.from("requests", "get");
    mod.set("external_ip", py::none());

    ks::ClassBuilder(mod, "MixpanelProxyConfig", {mod["AppConfig"]})
        .attr("name", py::str("tamsel.mixpanel_proxy"))
        .attr("hasLoaded", py::bool_(false))
        .method("ready", &ready)
        .build();
}
