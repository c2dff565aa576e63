// tamsel.files.views.intake_view: the folder into which a project's files go.
#include "ks/toolkit.hpp"
#include "backend/views.hpp"

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

// Answers with a JSON body whose one key, "path", holds the base_directory of the project that
// get_project_from_request finds for this request.
py::object get_upload_dir(py::object request) {
    py::object project = mod["get_project_from_request"](request);
    py::dict body;
    body["path"] = project.attr("base_directory");
    return mod["json_response"](body);
}

}  // namespace

PYBIND11_MODULE(intake_view, m) {
    mod.bind(m);
    mod.from("rest_framework.decorators", "api_view");
    mod.from("tamsel.api.models", "Dataset");
    mod.from("tamsel.api.models", "Project");
    mod.from("tamsel.files.views.util", "json_response");
    mod.from("tamsel.files.views.util", "get_project_from_request");

    // Exposes get_upload_dir as a view that accepts only GET, after the imports above have filled
    // mod with the names it calls.
    ks::api_view(mod, "get_upload_dir", &get_upload_dir, {"GET"});
}
