// tamsel.api.serializers: the REST representations of notebooks, projects, datasets and models.
//
// The key lists are fixed in name and order: the front-end reads all four, and the kernel's
// backend client reads the dataset's and the model's. Related records are offered only while
// they are not removed; the querysets are built once and evaluated anew at each validation.
#include "ks/toolkit.hpp"

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

py::list names(std::initializer_list<const char*> items) {
    py::list result;
    for (const char* item : items) result.append(py::str(item));
    return result;
}

py::object available(const char* record) {
    return mod[record].attr("available_objects").attr("all")();
}

py::object rest() {
    return mod["serializers"];
}

// The notebook's location travels in the request body beside the validated fields: the
// serializer shows it as an output-only value. None when there is no request to read it from.
py::object requested_location(py::object self) {
    py::object request = self.attr("context").attr("get")("request", py::dict());
    if (!py::hasattr(request, "data")) return py::none();
    py::object data = request.attr("data");
    if (!py::hasattr(data, "get")) return py::str("");
    return data.attr("get")("location", "");
}

py::object notebook_create(py::object self, py::object validated_data) {
    py::object location = requested_location(self);
    if (location.is_none()) location = py::str("");
    py::object link = mod["FileLink"].attr("objects").attr("create")(py::arg("resource_locator") = location);
    link.attr("save")();
    py::object notebook = mod["Notebook"].attr("available_objects").attr("create")(**ks::dict_copy(validated_data));
    notebook.attr("filelink") = link;
    notebook.attr("save")();
    return notebook;
}

py::object notebook_update(py::object self, py::object instance, py::object validated_data) {
    py::object location = requested_location(self);
    py::object link = instance.attr("filelink");
    if (!location.is_none()) {
        if (link.is_none()) {
            // Its link was deleted: the notebook gets a new one rather than losing the location.
            link = mod["FileLink"].attr("objects").attr("create")(py::arg("resource_locator") = location);
            instance.attr("filelink") = link;
        } else if (!py::object(link.attr("resource_locator")).equal(location)) {
            link.attr("resource_locator") = location;
            link.attr("save")();
        }
    }
    instance.attr("name") = validated_data.attr("get")("name", instance.attr("name"));
    instance.attr("save")();
    return instance;
}

py::object get_location(py::object self, py::object obj) {
    (void)self;
    py::object link = obj.attr("filelink");
    if (link.is_none()) return py::none();
    return link.attr("resource_locator");
}

py::object meta(const ks::ClassBuilder& outer, const char* record, py::list fields) {
    return ks::ClassBuilder(outer, "Meta").attr("model", mod[record]).attr("fields", fields).build();
}

}  // namespace

PYBIND11_MODULE(serializers, m) {
    mod.bind(m);
    mod.from("rest_framework", "serializers");
    mod.from("tamsel.api.models", "Project");
    mod.from("tamsel.api.models", "Model");
    mod.from("tamsel.api.models", "Notebook");
    mod.from("tamsel.api.models", "FileLink");
    mod.from("tamsel.api.models", "Dataset");

    py::object base = rest().attr("ModelSerializer");
    py::object PrimaryKeyRelatedField = rest().attr("PrimaryKeyRelatedField");

    // Fields are made in declaration order: the framework orders declared fields by creation.
    ks::ClassBuilder notebook(mod, "NotebookSerializer", {base});
    notebook.attr("project", PrimaryKeyRelatedField(py::arg("queryset") = available("Project")))
        .attr("location", rest().attr("SerializerMethodField")());
    notebook.attr("Meta", meta(notebook, "Notebook",
                               names({"notebook_id", "project", "name", "created", "updated", "location"})))
        .method("create", &notebook_create, py::arg("validated_data"))
        .method("update", &notebook_update, py::arg("instance"), py::arg("validated_data"))
        .method("get_location", &get_location, py::arg("obj"));
    py::object NotebookSerializer = notebook.build();

    ks::ClassBuilder project(mod, "ProjectSerializer", {base});
    project.attr("models", PrimaryKeyRelatedField(py::arg("read_only") = true, py::arg("many") = true))
        .attr("notebooks", NotebookSerializer(py::arg("read_only") = true, py::arg("many") = true));
    project.attr("Meta", meta(project, "Project",
                              names({"project_id", "name", "default_directory", "created", "updated", "is_removed",
                                     "models", "notebooks", "owner"})));
    project.build();

    ks::ClassBuilder dataset(mod, "DatasetSerializer", {base});
    dataset.attr("project", PrimaryKeyRelatedField(py::arg("queryset") = available("Project")))
        .attr("models", PrimaryKeyRelatedField(py::arg("queryset") = available("Model"), py::arg("required") = false,
                                               py::arg("many") = true));
    dataset.attr("Meta", meta(dataset, "Dataset",
                              names({"dataset_id", "project", "name", "created", "modified", "is_removed", "location",
                                     "status", "models", "source_url", "exists_on_disk", "is_kestrova_sourced",
                                     "type"})));
    dataset.build();

    ks::ClassBuilder model(mod, "ModelSerializer", {base});
    model.attr("project", PrimaryKeyRelatedField(py::arg("queryset") = available("Project")))
        .attr("datasets", PrimaryKeyRelatedField(py::arg("queryset") = available("Dataset"), py::arg("required") = false,
                                                 py::arg("many") = true));
    model.attr("Meta", meta(model, "Model",
                            names({"model_id", "project", "name", "created", "updated", "is_removed", "saved_by",
                                   "location", "saved_version_location", "datasets"})));
    model.build();
}
