// tamsel.api.views.issues: the front-end's user feedback, filed as an issue on the code-hosting
// service. The service's answer comes back as it was given, status included.
#include "ks/toolkit.hpp"

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

py::object create(py::object self, py::object request) {
    (void)self;
    py::object text = request.attr("body").attr("decode")("utf-8");
    py::object request_payload = mod["json"].attr("loads")(text);
    py::object github_service = mod["GitHubService"]();
    py::object create_issue = github_service.attr("createIssue");
    if (!PyDict_Check(request_payload.ptr())) {
        // What `createIssue(**request_payload)` raises for a JSON value that is not an object.
        PyErr_Format(PyExc_TypeError, "GitHubService.createIssue() argument after ** must be a mapping, not %.200s",
                     Py_TYPE(request_payload.ptr())->tp_name);
        throw py::error_already_set();
    }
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
    return mod["HttpResponse"](result.attr("text"), py::arg("content_type") = "application/json",
                               py::arg("status") = result.attr("status_code"));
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
