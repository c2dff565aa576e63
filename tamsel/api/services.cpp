// tamsel.api.services: the backend's client of the code-hosting service, which files the users'
// feedback as issues of the product's repository with the backend's own key.
#include "ks/toolkit.hpp"

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

void init(py::object self) {
    // Read at every construction, so that a changed setting holds from the next request on.
    py::object settings = mod["settings"];
    self.attr("apiKey") = settings.attr("GITHUB_API_KEY");
    self.attr("apiEndpoint") = settings.attr("GITHUB_API_ENDPOINT");
}

py::object create_issue(py::object self, py::object title, py::object body) {
    py::dict headers;
    headers["Authorization"] = py::str("Bearer ") + py::str(self.attr("apiKey"));
    headers["content-type"] = py::str("application/json");
    py::dict payload;
    payload["title"] = title;
    payload["body"] = body;
    payload["labels"] = py::list(py::make_tuple(py::str("user-feedback")));
    // A service that does not answer must not hold the request's thread for ever.
    py::object timeout = mod["settings"].attr("OUTGOING_REQUEST_TIMEOUT");
    return mod["requests"].attr("post")(self.attr("apiEndpoint"), py::arg("headers") = headers,
                                        py::arg("json") = payload, py::arg("timeout") = timeout);
}

}  // namespace

PYBIND11_MODULE(services, m) {
    mod.bind(m);
    mod.import("requests");
    mod.from("tamsel", "settings");

    ks::ClassBuilder(mod, "GitHubService")
        .method("__init__", &init)
        .method("createIssue", &create_issue, py::arg("title") = py::str(""), py::arg("body") = py::str(""))
        .build();
}
