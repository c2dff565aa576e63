// tamsel.files.interfaces.issue_filer: filing an issue on the product's own repository, with the
// user's access token or, for anonymous filing, with the backend's.
//
// The backend's token comes from its configuration only, and never appears in a message or a
// log line; without one, filing an anonymous issue is refused with a message saying so.
#include "ks/toolkit.hpp"
#include "backend/limits.hpp"

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

py::object init(py::object self, py::object token, py::object issue_type) {
    self.attr("issue_type") = issue_type;
    if (issue_type.equal(py::str("normal"))) {
        self.attr("token") = token;
    } else if (issue_type.equal(py::str("anonymous"))) {
        self.attr("token") = py::getattr(mod["settings"], "GITHUB_ANONYMOUS_TOKEN", py::none());
    } else {
        self.attr("issue_type") = py::str("invalid");
    }
    return py::none();
}

py::object create_issue(py::object self, py::object title, py::object body) {
    py::object token = self.attr("token");
    // Without a configured token an anonymous issue would go out with no credential at all.
    if (py::object(self.attr("issue_type")).equal(py::str("anonymous")) && !ks::truthy(token)) {
        ks::raise(ks::import_from("tamsel.files.exceptions", "UserError"),
                  py::str("Anonymous issues cannot be filed: the backend has no access token for them "
                          "(TAMSEL_GITHUB_ANONYMOUS_TOKEN)."));
    }
    py::object settings = mod["settings"];
    py::object client = mod["Github"](token, py::arg("base_url") = settings.attr("GITHUB_API_BASE_URL"),
                                      py::arg("timeout") = ks::whole_seconds(settings.attr("OUTGOING_REQUEST_TIMEOUT")),
                                      py::arg("retry") = py::none());
    py::object repo = client.attr("get_repo")(settings.attr("GITHUB_PRODUCT_REPOSITORY"));
    py::object issue = repo.attr("create_issue")(py::arg("title") = title, py::arg("body") = body);
    return issue.attr("number");
}

}  // namespace

PYBIND11_MODULE(issue_filer, m) {
    mod.bind(m);
    mod.import("requests");
    mod.from("github", "Github");
    mod.from("tamsel", "settings");

    ks::ClassBuilder(mod, "CreateIssueAPI")
        .method("__init__", &init, py::arg("token"), py::arg("issue_type"))
        .method("_create_issue", &create_issue, py::arg("title"), py::arg("body"))
        .build();
}
