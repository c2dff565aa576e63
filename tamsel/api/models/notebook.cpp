// tamsel.api.models.notebook: the notebook record, a notebook of a project with the link that
// holds its location.
#include "ks/toolkit.hpp"

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

// Gives the notebook's name with its id in parentheses: a notebook named "Sales" with notebook_id
// 7 shows as "Sales (7)".
py::object notebook_str(py::object self) {
    return py::str(self.attr("name")) + py::str(" (") + py::str(self.attr("notebook_id")) + py::str(")");
}

}  // namespace

PYBIND11_MODULE(notebook, m) {
    mod.bind(m);
    // The Django models module is bound as dj_models, and Project and FileLink must already be
    // importable from tamsel.api.models when this module loads.
    mod.from("django.db", "models", "dj_models");
    mod.from("model_utils.models", "SoftDeletableModel");
    mod.from("tamsel.api.models", "Project");
    mod.from("tamsel.api.models", "FileLink");

    py::object dj = mod["dj_models"];
    // A project that still has notebooks cannot be deleted (PROTECT), while deleting a file link
    // only clears the notebook's link. created is set once on insert, and updated is set on every
    // save.
    ks::ClassBuilder(mod, "Notebook", {mod["SoftDeletableModel"]})
        .attr("project", dj.attr("ForeignKey")(mod["Project"], py::arg("related_name") = "notebooks",
                                               py::arg("on_delete") = dj.attr("PROTECT")))
        .attr("filelink", dj.attr("ForeignKey")(mod["FileLink"], py::arg("related_name") = "notebook",
                                                py::arg("on_delete") = dj.attr("SET_NULL"), py::arg("null") = true))
        .attr("notebook_id", dj.attr("AutoField")(py::arg("primary_key") = true))
        .attr("name", dj.attr("CharField")(py::arg("max_length") = 1000, py::arg("blank") = false))
        .attr("created", dj.attr("DateTimeField")(py::arg("auto_now_add") = true))
        .attr("updated", dj.attr("DateTimeField")(py::arg("auto_now") = true))
        .method("__str__", &notebook_str)
        .build();
}
