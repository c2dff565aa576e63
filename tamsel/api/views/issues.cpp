// tamsel.api.views.issues: the front-end's user feedback, filed as an issue on the code-hosting
// service. The service's answer text comes back as it was given: a filing that succeeded as 200,
// a refusal with the service's own status, so that the front-end never takes a refusal for success.
#include "ks/toolkit.hpp"
#include "ks/walk.hpp"

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

py::object bad_request(const char* detail) {
    py::dict answer;
    answer["detail"] = py::str(detail);
    return mod["HttpResponse"](mod["json"].attr("dumps")(answer), py::arg("content_type") = "application/json",
                               py::arg("status") = 400);
}

py::object create(py::object self, py::object request) {
    (void)self;
    // A client's mistake is answered 400, and nothing is sent on. The raw body goes through the
    // backend's own parser, whatever content type it claims: a body that is not UTF-8 JSON or nests
    // too deeply raises its ParseError, which the framework answers 400. A lone surrogate is taken:
    // nothing here stores the text, and the JSON sent on carries it escaped.
    py::object stream = ks::import_module("io").attr("BytesIO")(request.attr("body"));
    py::object request_payload = ks::import_from("tamsel.guards", "ForwardedJSONParser")().attr("parse")(stream);
    if (!PyDict_CheckExact(request_payload.ptr())) return bad_request("The body must be a JSON object.");
    py::str title("title"), body("body");
    for (auto [key, value] : ks::entries(request_payload)) {
        (void)value;
        if (!key.equal(title) && !key.equal(body)) {
            return bad_request("An issue has a \"title\" and a \"body\", nothing else.");
        }
    }
    py::object github_service = mod["GitHubService"]();
    py::object create_issue = github_service.attr("createIssue");
    py::object result;
    try {
        result = create_issue(**request_payload);
    } catch (py::error_already_set& err) {
        py::object request_error = ks::import_from("requests.exceptions", "RequestException");
        if (!err.matches(request_error)) throw;
        // The service could not be reached: a gateway failure, with nothing of the error (which
        // names addresses) in the answer; the log keeps its kind.
        ks::import_module("logging").attr("getLogger")(mod.name()).attr("warning")(
            "Filing a user-feedback issue failed: %s", py::type::of(err.value()).attr("__name__"));
        return mod["HttpResponse"](py::arg("status") = 502);
    }
    // Whatever success the service answers (201 Created, mostly) is the front-end's 200; a refusal
    // keeps its status.
    py::object status = result.attr("status_code");
    if (PyLong_Check(status.ptr())) {
        const long code = PyLong_AsLong(status.ptr());
        if (code == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (code >= 200 && code < 300) status = py::int_(200);
    }
    return mod["HttpResponse"](result.attr("text"), py::arg("content_type") = "application/json",
                               py::arg("status") = status);
}

}  // namespace

PYBIND11_MODULE(issues, m) {
    mod.bind(m);
    mod.from("django.http", "HttpResponse");
    mod.from("rest_framework", "viewsets");
    mod.import("json");
    mod.from("tamsel.api.services", "GitHubService");

    ks::ClassBuilder(mod, "IssuesViewSet", {mod["viewsets"].attr("ViewSet")})
        .method("create", &create, py::arg("request"))
        .build();
}
