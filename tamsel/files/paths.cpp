// tamsel.files.paths: the real path a user's path stands for, for one project.
//
// Server mode confines every path to the project's upload folder. The test runs on real paths,
// resolved as the operating system resolves them (links followed before a "..", no recursion
// however long a chain), so a link planted inside the upload folder cannot lead out of it; the
// path handed back is the lexical form the caller can recognise, or the resolved one where a ".."
// in it would be read as text. Local mode trusts the user with the whole machine and only expands
// the home-folder shortcuts.
#include "ks/toolkit.hpp"
#include "removal/removal.hpp"

#include <string>
#include <vector>

namespace py = pybind11;
namespace removal = ks::removal;

namespace {

ks::ModuleRef mod;

// The shell's identifier of the user's Documents folder, and "the folder's current path" (not
// its default one, which a user who moved the folder no longer has).
constexpr int CSIDL_PERSONAL = 5;
constexpr int SHGFP_TYPE_CURRENT = 0;

py::str formatted(py::handle value) {
    PyObject* text = PyObject_Format(value.ptr(), py::str("").ptr());
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

py::object os_path() { return mod["os"].attr("path"); }

py::object translate_path_from_user(py::object path, py::object project_id) {
    if (ks::truthy(mod["IS_CONTAINERIZED"])) return mod["translate_path_from_user_enterprise"](path, project_id);
    return mod["translate_path_from_user_local"](path, project_id);
}

py::object path_not_available_init(py::object self, py::object path, py::object project_id) {
    py::str message = py::str("Path ") + formatted(path) + py::str(" isn't available for project ") +
                      formatted(project_id) + py::str(".");
    ks::super_attr(mod["PathNotAvailable"], self, "__init__")(message);
    return py::none();
}

py::object translate_path_from_user_enterprise(py::object raw_path, py::object project_id) {
    py::object path = os_path();
    py::object upload_dir = mod["file_upload_dir"](project_id);
    // Made as os.makedirs would, but below the upload root without following a link: the
    // project's folder swapped for a link must not have the folder made wherever it leads.
    removal::make_upload_folder(upload_dir, raw_path, project_id);

    py::object candidate = ks::truthy(path.attr("isabs")(raw_path)) ? raw_path : path.attr("join")(upload_dir, raw_path);
    std::string real, real_upload_dir;
    try {
        // The candidate as the operating system resolves it, not its normalised text: "link/.." is
        // the parent of the link's target, wherever that lies.
        real = removal::real_path(removal::fs_bytes(candidate));
        real_upload_dir = removal::real_path(removal::fs_bytes(upload_dir));
    } catch (const removal::PathError&) {
        // Too many links (a chain or a loop), a name too long, a folder that may not be read:
        // nothing there can be shown to lie inside the upload folder.
        ks::raise(mod["PathNotAvailable"](raw_path, project_id));
    }
    if (!removal::same_or_inside(real, real_upload_dir)) ks::raise(mod["PathNotAvailable"](raw_path, project_id));
    py::object normalised = path.attr("normpath")(candidate);
    bool climbs = false;
    for (const auto& part : removal::components(removal::fs_bytes(candidate))) climbs = climbs || part == "..";
    if (!climbs) return normalised;
    // Where ".." would be read as text it must not be: the path it resolves to, its last
    // component a link if one stands there.
    try {
        return removal::fs_text(removal::real_path(removal::fs_bytes(candidate), false));
    } catch (const removal::PathError&) {
        ks::raise(mod["PathNotAvailable"](raw_path, project_id));
    }
}

py::object translate_path_from_user_local(py::object raw_path, py::object project_id) {
    py::object path = os_path();
    if (ks::truthy(path.attr("isabs")(raw_path))) return raw_path;
    py::object resolved = mod["_resolve_dir"](raw_path, project_id);
    if (ks::truthy(path.attr("isabs")(resolved))) return resolved;
    return path.attr("join")(mod["Path"].attr("home")(), resolved);
}

// The Documents folder as the shell knows it; the home folder's Documents when the shell
// cannot say (the lookup failed or wrote nothing).
py::object documents_folder() {
    py::module_ ctypes = ks::import_module("ctypes");
    ks::import_module("ctypes.wintypes");
    py::object buf = ctypes.attr("create_unicode_buffer")(ctypes.attr("wintypes").attr("MAX_PATH"));
    py::object result = ctypes.attr("windll").attr("shell32").attr("SHGetFolderPathW")(0, CSIDL_PERSONAL, 0,
                                                                                       SHGFP_TYPE_CURRENT, buf);
    py::object folder = buf.attr("value");
    if (result.equal(py::int_(0)) && ks::truthy(folder)) return folder;
    py::object path = os_path();
    return path.attr("join")(path.attr("expanduser")("~"), "Documents");
}

py::object resolve_windows_path(py::object input_path) {
    py::str slash_documents("~/Documents"), backslash_documents("~\\Documents");
    if (ks::contains(input_path, slash_documents) || ks::contains(input_path, backslash_documents)) {
        py::object folder = documents_folder();
        return input_path.attr("replace")(slash_documents, folder).attr("replace")(backslash_documents, folder);
    }
    if (ks::contains(input_path, py::str("~/")) || ks::contains(input_path, py::str("~\\"))) {
        return os_path().attr("expanduser")(input_path);
    }
    return input_path;
}

py::object resolve_dir(py::object path_to_resolve, py::object /*project_id*/) {
    try {
        py::module_ platform = ks::import_module("platform");
        py::object system = platform.attr("system")().attr("lower")();
        if (ks::truthy(system.attr("startswith")("win"))) {
            py::object resolve = mod.function("resolve_windows_path", "_resolve_dir.<locals>.resolve_windows_path",
                                              &resolve_windows_path, py::arg("input_path"));
            py::object resolved_path = resolve(path_to_resolve);
            return os_path().attr("normpath")(resolved_path);
        }
        return os_path().attr("expanduser")(path_to_resolve);
    } catch (py::error_already_set& err) {
        if (!ks::is_exception(err)) throw;
        return py::str("");
    }
}

}  // namespace

PYBIND11_MODULE(paths, m) {
    mod.bind(m);
    mod.import("os");
    mod.from("pathlib", "Path");
    mod.from("tamsel.settings", "IS_CONTAINERIZED");
    mod.from("tamsel.settings", "file_upload_dir");

    mod.def("translate_path_from_user", &translate_path_from_user, py::arg("path"), py::arg("project_id"));
    ks::ClassBuilder(mod, "PathNotAvailable", {PyExc_Exception})
        .method("__init__", &path_not_available_init, py::arg("path"), py::arg("project_id"))
        .build();
    mod.def("translate_path_from_user_enterprise", &translate_path_from_user_enterprise, py::arg("raw_path"),
            py::arg("project_id"));
    mod.def("translate_path_from_user_local", &translate_path_from_user_local, py::arg("raw_path"),
            py::arg("project_id"));
    mod.def("_resolve_dir", &resolve_dir, py::arg("path_to_resolve"), py::arg("project_id"));
}
