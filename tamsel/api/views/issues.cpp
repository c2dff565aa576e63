// tamsel.api.views.issues: the front-end's user feedback, filed as an issue on the code-hosting
// service. The service's answer comes back as it was given, status included.
#include "ks/toolkit.hpp"
#include "ks/walk.hpp"

#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

py::object bad_request(const char* detail) {
    py::dict answer;
    answer["detail"] = py::str(detail);
    return mod["HttpResponse"](mod["json"].attr("dumps")(answer), py::arg("content_type") = "application/json",
                               py::arg("status") = 400);
}

// Whether the lists and objects of `value` nest deeper than `limit`, walked without recursion.
bool deeper_than(py::handle value, Py_ssize_t limit) {
    std::vector<std::pair<py::object, Py_ssize_t>> stack;
    stack.emplace_back(py::reinterpret_borrow<py::object>(value), 1);
    while (!stack.empty()) {
        auto [item, depth] = std::move(stack.back());
        stack.pop_back();
        py::object children;
        if (PyDict_CheckExact(item.ptr())) {
            children = py::reinterpret_steal<py::object>(PyDict_Values(item.ptr()));
        } else if (PyList_CheckExact(item.ptr())) {
            children = py::reinterpret_steal<py::object>(PyList_GetSlice(item.ptr(), 0, PY_SSIZE_T_MAX));
        } else {
            continue;
        }
        if (!children) throw py::error_already_set();
        if (depth > limit) return true;
        for (py::handle child : children) stack.emplace_back(py::reinterpret_borrow<py::object>(child), depth + 1);
    }
    return false;
}

py::object create(py::object self, py::object request) {
    (void)self;
    // A client's mistake is answered 400, and nothing is sent on.
    py::object request_payload;
    try {
        py::object text = request.attr("body").attr("decode")("utf-8");
        request_payload = mod["json"].attr("loads")(text);
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_ValueError) && !err.matches(PyExc_RecursionError)) throw;
        return bad_request("The body must be a JSON object in UTF-8.");
    }
    if (!PyDict_CheckExact(request_payload.ptr())) return bad_request("The body must be a JSON object.");
    py::str title("title"), body("body");
    for (auto [key, value] : ks::entries(request_payload)) {
        (void)value;
        if (!key.equal(title) && !key.equal(body)) {
            return bad_request("An issue has a \"title\" and a \"body\", nothing else.");
        }
    }
    py::object limit = ks::import_module("tamsel.settings").attr("MAX_JSON_DEPTH");
    if (deeper_than(request_payload, limit.cast<Py_ssize_t>())) return bad_request("The body nests too deeply.");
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
