// tamsel.api.tasks: removal of a file or folder in the background.
//
// The caller's thread only tests the path (it exists and, in server mode, lies in the project's
// own area); the removal itself runs later in a queue worker, through the task "delete_path".
// The area is tested on real paths, so a symbolic link planted inside the area never leads a
// removal outside it. In server mode the worker tests again what it is handed: it removes only
// a real path strictly inside some project's folder, and refuses (and logs) anything else.
#include "ks/toolkit.hpp"

#include <string>

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

py::object os_path() {
    return mod["os"].attr("path");
}

py::object refusal(py::handle path) {
    return py::handle(PyExc_Exception)(py::str("'") + py::str(path) + py::str("' isn't available for deletion"));
}

bool rm_rf(py::object path) {
    if (ks::truthy(os_path().attr("isdir")(path))) {
        try {
            mod["shutil"].attr("rmtree")(path);
        } catch (py::error_already_set& err) {
            // Something else removed part of the tree first: what was asked for is gone.
            if (!err.matches(PyExc_FileNotFoundError)) throw;
        }
        return true;
    }
    if (ks::truthy(os_path().attr("isfile")(path))) {
        mod["os"].attr("remove")(path);
        return true;
    }
    return false;
}

bool is_subdir(py::object child, py::object parent) {
    py::object path = os_path();
    py::object common = path.attr("commonpath")(py::make_tuple(parent, child));
    if (!common.equal(parent)) return false;
    return !ks::truthy(path.attr("samefile")(parent, child));
}

[[noreturn]] void refuse_in_worker(py::handle path, const char* why) {
    mod["logger"].attr("warning")("Refused to remove %s: %s", path, why);
    PyErr_SetObject(PyExc_Exception, refusal(path).ptr());
    throw py::error_already_set();
}

// Whether `path`, a real path, lies strictly inside the folder of some project:
// realpath(<upload root>)/<project id>/... . The queue is not the request: anything may have put
// a task on it, so the worker trusts no test made before.
bool in_some_projects_folder(py::object path) {
    py::object ospath = os_path();
    py::object root = ospath.attr("realpath")(ks::import_module("tamsel.settings").attr("FILE_UPLOAD_ROOT"));
    if (!ks::truthy(ospath.attr("isabs")(path))) return false;
    if (!ks::truthy(mod["is_subdir"](path, root))) return false;
    py::str first = py::str(ospath.attr("relpath")(path, root)).attr("split")(ospath.attr("sep"))[py::int_(0)];
    // The folder's name must be a project id as file_upload_dir writes it: digits, no sign or
    // padding. Only ASCII can spell one; a name that is not (a lone surrogate stands for a byte
    // that is no UTF-8) is refused before it is turned into bytes, which it may have no form in.
    if (!PyUnicode_IS_ASCII(first.ptr())) return false;
    std::string name = first.cast<std::string>();
    if (name.empty() || name.size() > 19 || name.find_first_not_of("0123456789") != std::string::npos) return false;
    if (name.size() > 1 && name[0] == '0') return false;
    py::object project_id = py::int_(first);
    py::object area = ospath.attr("realpath")(ospath.attr("dirname")(mod["file_upload_dir"](project_id)));
    return ks::truthy(mod["is_subdir"](path, area));
}

py::object delete_path(py::object cancel_token, py::object status_callback, py::object path) {
    (void)cancel_token;
    (void)status_callback;
    if (ks::truthy(mod["IS_CONTAINERIZED"])) {
        if (!py::isinstance<py::str>(path)) refuse_in_worker(path, "not a path");
        // The caller tested this very text as a real path inside the area; if a link now stands
        // anywhere along it, the removal would no longer act on what was tested.
        if (!os_path().attr("realpath")(path).equal(path)) refuse_in_worker(path, "not a real path");
        if (!ks::truthy(os_path().attr("lexists")(path))) return py::none();
        if (!in_some_projects_folder(path)) refuse_in_worker(path, "outside every project's folder");
    }
    if (ks::truthy(mod["_rm_rf"](path))) {
        mod["logger"].attr("info")(py::str("Removed dataset at ") + py::str(path));
    }
    return py::none();
}

py::object delete_path_async(py::object project_id, py::object path) {
    py::object ospath = os_path();
    if (!ks::truthy(ospath.attr("exists")(path))) return py::none();
    py::object target = path;
    if (ks::truthy(mod["IS_CONTAINERIZED"])) {
        py::object full = ospath.attr("realpath")(path);
        py::object upload_dir = mod["file_upload_dir"](project_id);
        py::object parent_dir = ospath.attr("realpath")(ospath.attr("dirname")(upload_dir));
        if (!ks::truthy(mod["is_subdir"](full, parent_dir))) {
            PyErr_SetObject(PyExc_Exception, refusal(path).ptr());
            throw py::error_already_set();
        }
        target = full;
    }
    mod["run_async"](py::str("delete_path"), mod["delete_path"], target);
    return py::none();
}

py::object delete_path_task(py::object self, py::object path) {
    mod["work_in_celery"](self, mod["delete_path"], path);
    return py::none();
}

}  // namespace

PYBIND11_MODULE(tasks, m) {
    mod.bind(m);
    mod.import("os");
    mod.import("shutil");
    mod.from("celery", "Celery");
    mod.from("tamsel.tasks", "run_async");
    mod.from("tamsel.settings", "file_upload_dir");
    mod.from("tamsel.settings", "IS_CONTAINERIZED");
    mod.from("tamsel.tasks.celery", "work_in_celery");
    mod.import("logging");
    mod.module_logger();
    py::object app = mod["Celery"]();
    mod.set("app", app);

    mod.def("_rm_rf", &rm_rf, py::arg("path"));
    mod.def("is_subdir", &is_subdir, py::arg("child"), py::arg("parent"));
    mod.def("delete_path", &delete_path, py::arg("cancel_token"), py::arg("status_callback"), py::arg("path"));
    mod.def("delete_path_async", &delete_path_async, py::arg("project_id"), py::arg("path"));

    py::object task_body =
        mod.function("delete_path_task", "delete_path_task", &delete_path_task, py::arg("self"), py::arg("path"));
    mod.set("delete_path_task", app.attr("task")(py::arg("name") = "delete_path", py::arg("bind") = true)(task_body));
}
