// tamsel.api.models.project: the project record.
//
// A project owns a folder: in server mode its upload folder, created with the project and
// removed in the background once the project is marked as removed; in local mode the folder the
// user chose, which the backend never touches.
#include "ks/toolkit.hpp"
#include "removal/removal.hpp"

namespace py = pybind11;
namespace removal = ks::removal;

namespace {

ks::ModuleRef mod;

py::object project_str(py::object self) {
    return py::str(self.attr("name")) + py::str(" (") + py::str(self.attr("project_id")) + py::str(")");
}

py::object base_directory(py::object self) {
    if (ks::truthy(mod["IS_CONTAINERIZED"])) return mod["file_upload_dir"](self.attr("project_id"));
    return self.attr("default_directory");
}

py::object get_default(py::object owner) {
    py::object Project = mod["Project"];
    py::object name = mod["DEFAULT_PROJECT_NAME"];
    py::object project = Project.attr("available_objects")
                             .attr("filter")(py::arg("name") = name,
                                             py::arg("owner__in") = py::list(py::make_tuple(owner, Project.attr("GRANDFATHERED_OWNER"))))
                             .attr("first")();
    if (!project.is_none()) return project;
    py::object directory = mod["DEFAULT_PROJECT_DIR"];
    mod["os"].attr("makedirs")(directory, py::arg("exist_ok") = true);
    project = Project(py::arg("name") = name, py::arg("default_directory") = directory, py::arg("owner") = owner);
    project.attr("save")();
    return project;
}

bool is_user_authorized(py::object self, py::object user) {
    py::object owner = self.attr("owner");
    if (owner.equal(mod["Project"].attr("GRANDFATHERED_OWNER"))) return true;
    return owner.equal(user.attr("username"));
}

py::object get_by_id(py::object cls, py::object id, py::object user) {
    if (!ks::truthy(id)) {
        PyErr_SetString(PyExc_Exception, "no");
        throw py::error_already_set();
    }
    py::object ret = cls.attr("available_objects").attr("get")(py::arg("pk") = id);
    if (ks::truthy(ret) && ks::truthy(ret.attr("is_user_authorized")(user))) return ret;
    return py::none();
}

// The upload folder of a new project, made below the upload root without following a link: a
// link standing where the project's folder goes (left there, or planted) would otherwise have the
// folder made wherever it leads, and the project's files kept there. Refused as a path outside the
// project is, so the save, and the request that made it, are undone.
void make_upload_dir(py::handle dir, py::handle project_id) {
    try {
        removal::make_upload_folder(dir, dir, project_id);
    } catch (py::error_already_set& e) {
        if (e.matches(ks::import_from("tamsel.files.paths", "PathNotAvailable"))) {
            // Not the user's doing: whoever manages the upload root should hear of it.
            ks::import_module("logging").attr("getLogger")("tamsel.api.models.project").attr("warning")(
                "The upload folder of project %s is not made: a symbolic link stands on the way to %s", project_id,
                dir);
        }
        throw;
    }
}

py::object project_created_post(py::object created, py::object instance, py::kwargs) {
    if (!ks::truthy(mod["IS_CONTAINERIZED"])) return py::none();
    py::object dir = instance.attr("base_directory");
    if (ks::truthy(created)) {
        make_upload_dir(dir, instance.attr("project_id"));
    } else if (ks::truthy(instance.attr("is_removed"))) {
        mod["delete_path_async"](instance.attr("project_id"), dir);
    }
    return py::none();
}

}  // namespace

PYBIND11_MODULE(project, m) {
    mod.bind(m);
    mod.from("django.db", "models", "dj_models");
    mod.from("django.db.models.signals", "pre_save");
    mod.from("django.db.models.signals", "post_save");
    mod.from("django.dispatch", "receiver");
    mod.from("model_utils.models", "SoftDeletableModel");
    mod.import("os");
    mod.from("pathlib", "Path");
    mod.from("tamsel.settings", "IS_CONTAINERIZED");
    mod.from("tamsel.settings", "file_upload_dir");
    mod.from("tamsel.settings", "DEFAULT_PROJECT_NAME");
    mod.from("tamsel.settings", "DEFAULT_PROJECT_DIR");
    mod.from("tamsel.api.tasks", "delete_path_async");

    py::object dj = mod["dj_models"];
    ks::ClassBuilder project(mod, "Project", {mod["SoftDeletableModel"]});
    project.attr("project_id", dj.attr("AutoField")(py::arg("primary_key") = true))
        .attr("name", dj.attr("CharField")(py::arg("max_length") = 1000, py::arg("blank") = false))
        .attr("default_directory", dj.attr("CharField")(py::arg("max_length") = 1000, py::arg("blank") = true))
        .attr("created", dj.attr("DateTimeField")(py::arg("auto_now_add") = true))
        .attr("updated", dj.attr("DateTimeField")(py::arg("auto_now") = true))
        .attr("owner", dj.attr("CharField")(py::arg("max_length") = 1000, py::arg("blank") = false))
        .attr("GRANDFATHERED_OWNER", py::str("any"))
        .method("__str__", &project_str)
        .property("base_directory", &base_directory)
        .attr("get_default", mod.function("get_default", "Project.get_default", &get_default, py::arg("owner")))
        .method("is_user_authorized", &is_user_authorized, py::arg("user"))
        .classmethod("get_by_id", &get_by_id, py::arg("id"), py::arg("user"));
    py::object Project = project.build();

    py::object receiver_fn = mod.function("project_created_post", "project_created_post", &project_created_post,
                                          py::arg("created"), py::arg("instance"));
    mod.set("project_created_post",
            mod["receiver"](mod["post_save"], py::arg("sender") = Project)(receiver_fn));
}
