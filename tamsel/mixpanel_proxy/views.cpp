// tamsel.mixpanel_proxy.views: relays the front-end's analytics calls to the analytics service,
// with the machine's public address added.
//
// The browser always gets an empty answer: the relay is fire-and-forget, and a service that is
// down or slow (every call has a time limit) costs a log line, never a failed page.
#include "ks/toolkit.hpp"
#include "backend/views.hpp"

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

constexpr const char* DEFAULT_ENDPOINT = "https://api-js.mixpanel.com";
constexpr double DEFAULT_TIMEOUT_SECONDS = 5.0;
constexpr const char* TRACKING_FAILED = "Error when sending tracking data to MixPanel";
constexpr const char* PROFILE_FAILED = "Error when updating user profile in MixPanel";

py::object timeout() {
    py::object settings = ks::import_from("django.conf", "settings");
    return py::getattr(settings, "OUTGOING_REQUEST_TIMEOUT", py::float_(DEFAULT_TIMEOUT_SECONDS));
}

// Sends the relayed call; whatever goes wrong is logged with `failure` and otherwise ignored.
void relay(const char* path_constant, py::handle params, const char* failure) {
    try {
        py::object url = mod["MIXPANEL_API_JS_ENDPOINT"] + mod[path_constant];
        mod["get"](py::arg("url") = url, py::arg("params") = params, py::arg("timeout") = timeout());
    } catch (py::error_already_set&) {
        mod["logger"].attr("error")(failure);
    }
}

py::object track(py::object request) {
    py::object decoded_body = mod["parse_qs"](request.attr("body").attr("decode")("ASCII"));
    py::object data = mod["parse_b64_to_dict"](decoded_body[py::str("data")][py::int_(0)]);
    data[py::str("properties")][py::str("ip")] = mod["external_ip"];
    py::object params = mod["url_encode_mixpanel_style_params"](data);
    relay("MIXPANEL_TRACK_PATH", params, TRACKING_FAILED);
    return mod["HttpResponse"]();
}

py::object decide(py::object request) {
    py::object data = mod["parse_queryDict_to_dict"](request.attr("GET"));
    data[py::str("ip")] = mod["external_ip"];
    relay("MIXPANEL_DECIDE_PATH", data, TRACKING_FAILED);
    return mod["HttpResponse"]();
}

py::object engage(py::object request) {
    py::object payload = request.attr("GET").attr("get")("data", "");
    py::object data = mod["parse_b64_to_dict"](payload);
    data[py::str("$ip")] = mod["external_ip"];
    py::object params = mod["url_encode_mixpanel_style_params"](data);
    relay("MIXPANEL_ENGAGE_PATH", params, PROFILE_FAILED);
    return mod["HttpResponse"]();
}

}  // namespace

PYBIND11_MODULE(views, m) {
    mod.bind(m);
    mod.from("django.shortcuts", "render");
    mod.from("django.http", "HttpResponse");
    mod.from("rest_framework.decorators", "api_view");
    mod.from("requests", "get");
    mod.from("tamsel.mixpanel_proxy.apps", "external_ip");
    mod.from("tamsel.mixpanel_proxy.utils", "parse_b64_to_dict");
    mod.from("tamsel.mixpanel_proxy.utils", "url_encode_mixpanel_style_params");
    mod.from("tamsel.mixpanel_proxy.utils", "parse_queryDict_to_dict");
    mod.import("json");
    mod.from("urllib.parse", "parse_qs");
    mod.import("logging");
    mod.module_logger();

    // The analytics service's endpoint for its browser library, as the backend is configured.
    py::object settings = ks::import_from("django.conf", "settings");
    py::object endpoint = py::getattr(settings, "MIXPANEL_API_JS_ENDPOINT", py::none());
    mod.set("MIXPANEL_API_JS_ENDPOINT", endpoint.is_none() ? py::str(DEFAULT_ENDPOINT) : py::str(endpoint));
    mod.set("MIXPANEL_TRACK_PATH", py::str("/track/"));
    mod.set("MIXPANEL_DECIDE_PATH", py::str("/decide/"));
    mod.set("MIXPANEL_ENGAGE_PATH", py::str("/engage/"));

    ks::api_view(mod, "track", &track, {"POST"});
    ks::api_view(mod, "decide", &decide, {"GET"});
    ks::api_view(mod, "engage", &engage, {"GET", "POST"});
}
