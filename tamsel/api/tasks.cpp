// tamsel.api.tasks: removal of a file or folder in the background.
//
// The caller's thread only tests the path (it exists and, in server mode, lies in the project's
// own area); the removal itself runs later in a queue worker, through the task "delete_path".
// The area is tested on real paths, so a symbolic link planted inside the area never leads a
// removal outside it; the last component stays the one the caller named, a link included, since
// that is what is to be removed (a link standing for a project's folder is never followed). The
// worker tests again what it is handed, as the folder views do, and removes through the toolkit's
// removal, which walks from a folder opened once and follows no link; a refusal is logged and ends
// the task. A removal that fails (in part, or at a link to a folder or a mount point, which it
// leaves in place) raises, so that the task fails with it.
#include "ks/toolkit.hpp"
#include "removal/removal.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace py = pybind11;
namespace removal = ks::removal;

namespace {

ks::ModuleRef mod;

py::object os_path() {
    return mod["os"].attr("path");
}

py::object refusal(py::handle path) {
    return py::handle(PyExc_Exception)(py::str("'") + py::str(path) + py::str("' isn't available for deletion"));
}

// An OSError of the host for `code`, as the os functions raise it (FileNotFoundError...).
[[noreturn]] void raise_os_error(int code, py::handle path) {
    ks::raise(py::handle(PyExc_OSError)(code, std::strerror(code), path));
}

// Removes `relative` beneath `anchor` through the toolkit's removal, which follows no link and
// crosses no mount point below what it removes. A link named as the path that leads to a file
// is removed itself.
removal::Report remove(const std::string& anchor, const std::vector<std::string>& relative, bool cross_on_the_way) {
    removal::Options options;
    options.cross_mounts_on_the_way = cross_on_the_way;
    options.remove_links_to_files = true;
    return removal::remove_beneath(anchor, relative, options);
}

// What a removal left, named as os.fsdecode names it (a name that is no UTF-8 keeps its bytes
// as escapes, and never fails the message).
py::str left_text(const removal::Report& report) {
    py::str text("Removed only in part; left in place: ");
    for (std::size_t i = 0; i < report.left.size(); ++i) {
        const auto& item = report.left[i];
        if (i > 0) text = text + py::str("; ");
        text = text + (item.path.empty() ? py::str(".") : py::str(removal::fs_text(item.path))) +
               py::str(" (" + item.why + ")");
    }
    if (report.more > 0) text = text + py::str("; and " + std::to_string(report.more) + " more");
    return text;
}

// Whether the removal found something to remove; a removal that left anything in place raises
// an OSError with the errno of its first failure (PermissionError for EPERM and EACCES, as the
// os functions raise it) and says what was left.
bool finished(const removal::Report& report, py::handle path) {
    int code = 0;
    py::str text;
    switch (report.outcome) {
        case removal::Outcome::Removed: return true;
        case removal::Outcome::Missing:
        case removal::Outcome::NotFolder: return false;
        case removal::Outcome::Link:
            code = ELOOP;
            text = py::str(report.on_the_way ? "A symbolic link stands on the way; nothing was followed or removed"
                                             : "A symbolic link to a folder; the link is left in place, and nothing "
                                               "it leads to was touched");
            break;
        case removal::Outcome::MountPoint:
            code = EBUSY;
            text = py::str(report.on_the_way ? "A mount point stands on the way; nothing was removed"
                                             : "A mount point; it is left in place, with all it holds");
            break;
        case removal::Outcome::Partial:
            code = report.left.empty() || report.left.front().code == 0 ? EIO : report.left.front().code;
            text = left_text(report);
            break;
    }
    ks::raise(py::handle(PyExc_OSError)(code, text, path));
}

// Nothing to remove: an empty path names no file or folder (it is not the current folder).
bool names_nothing(py::handle path) {
    return (py::isinstance<py::str>(path) || py::isinstance<py::bytes>(path)) && py::len(path) == 0;
}

bool rm_rf(py::object path) {
    if (names_nothing(path)) return false;
    removal::Report report;
    try {
        std::string real = removal::real_path(removal::fs_bytes(path), false);
        std::vector<std::string> relative = removal::components(real);
        if (relative.empty()) raise_os_error(EBUSY, path);
        report = remove("/", relative, true);
    } catch (const removal::PathError& err) {
        raise_os_error(err.code, path);
    }
    return finished(report, path);
}

bool is_subdir(py::object child, py::object parent) {
    py::object path = os_path();
    py::object common = path.attr("commonpath")(py::make_tuple(parent, child));
    if (!common.equal(parent)) return false;
    return !ks::truthy(path.attr("samefile")(parent, child));
}

// A refusal ends the task: it is logged, and nothing is raised that a retry could act on.
py::object refuse_in_worker(py::handle path, const std::string& why) {
    mod["logger"].attr("warning")("Refused to remove %s: %s", path, removal::fs_text(why));
    return py::none();
}

// Whether `name` is a project id as file_upload_dir writes it: digits, no sign or padding.
bool is_project_id(const std::string& name) {
    if (name.empty() || name.size() > 19 || name.find_first_not_of("0123456789") != std::string::npos) return false;
    return name.size() == 1 || name[0] != '0';
}

// The queue is not the request: anything may have put a task on it, so the worker trusts no
// test made before. In server mode it removes only a real path strictly inside some project's
// folder, <upload root>/<project id>/..., walking from the upload root; in local mode anything
// but what the folder views keep too (the root, the home folder and what holds it, the
// backend's own data). A path that changes on the way is refused by the walk itself.
// The projects' folders' root as it stands on disk (it may be reached through links).
std::string upload_root() {
    return removal::real_path(removal::fs_bytes(ks::import_module("tamsel.settings").attr("FILE_UPLOAD_ROOT")));
}

// Whether `parts` (a path's components) name something inside a project's folder,
// <root>/<project id>/..., `root` being the upload root's components.
bool in_a_project_folder(const std::vector<std::string>& parts, const std::vector<std::string>& root) {
    return parts.size() >= root.size() + 2 && std::equal(root.begin(), root.end(), parts.begin()) &&
           is_project_id(parts[root.size()]);
}

py::object delete_path(py::object cancel_token, py::object status_callback, py::object path) {
    (void)cancel_token;
    (void)status_callback;
    if (names_nothing(path)) return py::none();
    bool server = ks::truthy(mod["IS_CONTAINERIZED"]);
    if (server && !py::isinstance<py::str>(path)) return refuse_in_worker(path, "not a path");
    std::string anchor = "/";
    std::vector<std::string> relative;
    removal::Report report;
    try {
        std::string given = removal::fs_bytes(path);
        std::string real = removal::real_path(given, false);
        relative = removal::components(real);
        if (server) {
            // The caller tested this very text as a real path; if a link now stands anywhere
            // along it, the removal would no longer act on what was tested.
            if (real != given) return refuse_in_worker(path, "not a real path");
            anchor = upload_root();
            std::vector<std::string> root = removal::components(anchor);
            if (!in_a_project_folder(relative, root)) return refuse_in_worker(path, "outside every project's folder");
            relative.erase(relative.begin(), relative.begin() + static_cast<std::ptrdiff_t>(root.size()));
        } else {
            std::string kept = removal::kept_reason(real);
            if (!kept.empty()) return refuse_in_worker(path, kept.substr(1, kept.find(';') - 1));
        }
        report = remove(anchor, relative, !server);
    } catch (const removal::PathError& err) {
        return refuse_in_worker(path, err.what());
    } catch (py::error_already_set& err) {
        // A path no file system can take (a NUL inside, or no path at all).
        if (!err.matches(PyExc_ValueError) && !err.matches(PyExc_TypeError)) throw;
        ks::Handling handling(err);
        return refuse_in_worker(path, "not a path");
    }
    // A link that stands on the way now was not there when the path was resolved: the path
    // changed under the task, which is refused like any path that is not what was tested.
    if (report.outcome == removal::Outcome::Link && report.on_the_way) {
        return refuse_in_worker(path, "a symbolic link stands on the way (nothing was followed)");
    }
    if (finished(report, path)) mod["logger"].attr("info")(py::str("Removed dataset at ") + py::str(path));
    return py::none();
}

py::object delete_path_async(py::object project_id, py::object path) {
    py::object ospath = os_path();
    if (!ks::truthy(ospath.attr("exists")(path))) return py::none();
    py::object target = path;
    if (ks::truthy(mod["IS_CONTAINERIZED"])) {
        py::object upload_dir = mod["file_upload_dir"](project_id);
        // The area is the project's own folder where it stands, among the projects' folders: a
        // link put in its place leads elsewhere (outside, or to another project's folder), and
        // what lies there is not this project's to remove.
        py::object area = ospath.attr("dirname")(upload_dir);
        py::object full;
        bool inside = false;
        try {
            // The folders on the way resolved, the last component kept as named: a link there is
            // what is removed (the worker removes a link to a file, and leaves a link to a folder
            // and fails), never what it leads to. Resolved by the toolkit, which takes a component
            // that stops being a link between its lstat and its readlink as it stands now
            // (os.path.realpath raises there).
            full = removal::fs_text(removal::real_path(removal::fs_bytes(path), false));
            py::object parent_dir =
                ospath.attr("join")(removal::fs_text(removal::real_path(removal::fs_bytes(ospath.attr("dirname")(area)))),
                                    ospath.attr("basename")(area));
            inside = ks::truthy(mod["is_subdir"](full, parent_dir));
        } catch (const removal::PathError&) {
            // What cannot be resolved, or changes under the test, is not vouched for.
        } catch (py::error_already_set& err) {
            if (!err.matches(PyExc_OSError)) throw;
            ks::Handling handling(err);
        }
        if (!inside) {
            PyErr_SetObject(PyExc_Exception, refusal(path).ptr());
            throw py::error_already_set();
        }
        target = full;
    }
    mod["run_async"](py::str("delete_path"), mod["delete_path"], target);
    return py::none();
}

// Why the worker may not remove `path` now for want of a removed project, or None. In server
// mode every path the backend schedules lies in a project's folder, <upload root>/<project id>/...,
// and is removed only while that project is removed: a publish that timed out can still reach the
// queue after its request put the project back and answered 503.
py::object withdrawn(py::handle path) {
    // An empty path names nothing, and the removal does nothing with it: no reason to give.
    if (!py::isinstance<py::str>(path) || names_nothing(path)) return py::none();
    std::string given;
    std::vector<std::string> root;
    try {
        given = removal::fs_bytes(path);
        root = removal::components(upload_root());
    } catch (const removal::PathError&) {
        return py::none();  // the removal refuses it, and says why
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_ValueError) && !err.matches(PyExc_TypeError)) throw;
        ks::Handling handling(err);
        return py::none();
    }
    // The path is tested as given (the removal resolves it afterwards): absolute, and no ".."
    // that could climb out.
    std::vector<std::string> parts = removal::components(given);
    if (given[0] != '/' || !in_a_project_folder(parts, root) ||
        std::find(parts.begin(), parts.end(), "..") != parts.end()) {
        return py::str("outside every project's folder");
    }
    return ks::import_module("tamsel.api.removals").attr("claim")(py::int_(py::str(parts[root.size()])));
}

py::object delete_path_task(py::object self, py::object path) {
    if (ks::truthy(mod["IS_CONTAINERIZED"])) {
        py::object why = withdrawn(path);
        if (!why.is_none()) return refuse_in_worker(path, py::str(why).cast<std::string>());
    }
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
