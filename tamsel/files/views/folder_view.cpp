// tamsel.files.views.folder_view: checking, creating and deleting the folder a request names,
// telling which real path a user path stands for, and the native folder chooser.
//
// Creating, resolving and choosing serve local installations only. Deleting works in both
// modes, so it refuses what no user means to remove (the file-system root, the home folder or a
// folder holding it, the backend's own data, a symbolic link, a path never given) and reports a
// removal that left something behind.
//
// The checks run on the real path, but a path string is read again by every call that takes
// it: another process may swap a folder on the way for a link between the check and the
// removal. So the removal never takes the path string. It opens a folder it trusts (the real
// upload folder in server mode, the root in local mode), walks down the real path one component
// at a time refusing links (O_NOFOLLOW), and removes the last component relative to its
// parent's descriptor. A link swapped in anywhere makes the request fail instead of leading out.
#include "ks/toolkit.hpp"

#include <cerrno>
#include <memory>
#include <unistd.h>

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

py::object util() { return mod["tamsel"].attr("files").attr("views").attr("util"); }

py::object http(const char* status) { return mod["HTTPExceptions"].attr(status); }

// Refusals go out as plain text: they quote the user's path, which must never be read as a page.
[[noreturn]] void refuse(const char* status, py::handle content) {
    ks::raise(util().attr("refusal")(status, content));
}

py::object os_path() { return mod["os"].attr("path"); }

py::object request_path(py::object request) {
    return util().attr("get_path_param")(request);
}

py::object folder_get(py::object /*self*/, py::object request) {
    py::object full_path = mod["request_path"](request);
    if (!ks::truthy(os_path().attr("isdir")(full_path))) ks::raise(http("NO_CONTENT"));
    return mod["make_path_response"](full_path);
}

py::object folder_post(py::object /*self*/, py::object request) {
    if (ks::truthy(mod["IS_CONTAINERIZED"])) ks::raise(http("UNPROCESSABLE_ENTITY"));
    py::object full_path = mod["request_path"](request);
    mod["os"].attr("makedirs")(full_path, py::arg("exist_ok") = true);
    if (!ks::truthy(os_path().attr("isdir")(full_path))) ks::raise(http("NO_CONTENT"));
    return mod["make_path_response"](full_path);
}

py::str named(py::handle path, const char* why) { return py::str(path) + py::str(why); }

// -- what is never deleted ----------------------------------------------------------------------

bool same_or_inside(py::handle path, py::handle folder) {
    py::list both;
    both.append(path);
    both.append(folder);
    return py::object(os_path().attr("commonpath")(both)).equal(folder);
}

// Refuses `real` (the real path of `full_path`) when it is the root, or is or holds the home
// folder or the backend's own data: its data folder, its database's folder, the upload root.
void refuse_protected(py::handle full_path, py::handle real) {
    py::object path = os_path();
    if (real.equal(path.attr("dirname")(real))) {
        refuse("FORBIDDEN", named(full_path, " is the root of the file system; it is not deleted."));
    }
    py::object settings = ks::import_module("tamsel.settings");
    std::vector<std::pair<py::object, const char*>> kept;
    kept.emplace_back(path.attr("expanduser")("~"), "the home folder");
    kept.emplace_back(settings.attr("DATA_DIR"), "the backend's data folder");
    py::object database = settings.attr("DATABASES")["default"]["NAME"];
    if (py::isinstance<py::str>(database) && ks::truthy(path.attr("isabs")(database))) {
        kept.emplace_back(path.attr("dirname")(database), "the folder of the backend's database");
    }
    kept.emplace_back(settings.attr("FILE_UPLOAD_ROOT"), "the root of the projects' upload folders");
    for (auto& [folder, name] : kept) {
        py::object real_folder = path.attr("realpath")(folder);
        if (!same_or_inside(real_folder, real)) continue;
        std::string why = std::string(py::object(real_folder).equal(real) ? " is " : " holds ") + name +
                          "; it is not deleted.";
        refuse("FORBIDDEN", named(full_path, why.c_str()));
    }
}

// -- removal through descriptors ----------------------------------------------------------------

// A descriptor of ours, closed when it goes out of scope.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(py::object fd) : fd_(std::move(fd)) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::move(other.fd_)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        close();
        fd_ = std::move(other.fd_);
        return *this;
    }
    ~Descriptor() { close(); }
    const py::object& fd() const { return fd_; }

private:
    void close() {
        if (fd_) ::close(fd_.cast<int>());
        fd_ = py::object();
    }
    py::object fd_;
};

// Whether this platform can open a folder relative to another one without following links and
// remove a tree through descriptors. Without that, only the path string is left to act on.
bool descriptors_supported() {
    py::object os = mod["os"];
    py::object rmtree = ks::import_module("shutil").attr("rmtree");
    return py::hasattr(os, "O_NOFOLLOW") && py::hasattr(os, "O_DIRECTORY") &&
           ks::contains(os.attr("supports_dir_fd"), os.attr("open")) &&
           ks::contains(os.attr("supports_dir_fd"), os.attr("stat")) &&
           ks::truthy(py::getattr(rmtree, "avoids_symlink_attacks", py::bool_(false)));
}

// Flags that open a folder only, and (unless `follow`) not through a link in its last component.
// Where the platform has O_PATH the folder is opened for its place alone, so that a folder one
// may pass through but not list (mode 711) does not stop the walk.
py::object folder_flags(bool follow = false) {
    py::object os = mod["os"];
    py::object access = py::getattr(os, "O_PATH", os.attr("O_RDONLY"));
    py::object flags = access | os.attr("O_DIRECTORY") | py::getattr(os, "O_CLOEXEC", py::int_(0));
    return follow ? flags : flags | os.attr("O_NOFOLLOW");
}

enum class Found { Folder, Missing, NotFolder, Link };

int error_number(const py::error_already_set& err) {
    py::object code = err.value().attr("errno");
    return code.is_none() ? 0 : code.cast<int>();
}

// What stands at `name` in the folder `dir_fd`, without following a link.
Found lstat_kind(py::handle name, py::handle dir_fd) {
    py::object os = mod["os"];
    try {
        py::object st = os.attr("lstat")(name, py::arg("dir_fd") = dir_fd);
        py::object stat = ks::import_module("stat");
        if (ks::truthy(stat.attr("S_ISLNK")(st.attr("st_mode")))) return Found::Link;
        if (ks::truthy(stat.attr("S_ISDIR")(st.attr("st_mode")))) return Found::Folder;
        return Found::NotFolder;
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_FileNotFoundError)) throw;
        return Found::Missing;
    }
}

// Opens the folder `name` within `dir_fd`, refusing a link; what stands there otherwise.
Found open_folder(py::handle name, py::handle dir_fd, Descriptor& out) {
    try {
        out = Descriptor(mod["os"].attr("open")(name, folder_flags(), py::arg("dir_fd") = dir_fd));
        return Found::Folder;
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_OSError)) throw;
        int code = error_number(err);
        if (code == ENOENT) return Found::Missing;
        if (code == ELOOP) return Found::Link;
        if (code != ENOTDIR) throw;
    }
    Found kind = lstat_kind(name, dir_fd);
    return kind == Found::Folder ? Found::Missing : kind;  // a folder now: it changed meanwhile
}

[[noreturn]] void refuse_changed(py::handle full_path) {
    refuse("FORBIDDEN", named(full_path, " leads through a symbolic link (it changed while it was being "
                                         "deleted); nothing outside it is touched."));
}

// Removes the folder `name` of the folder `parent`, through descriptors only.
void remove_beneath(const Descriptor& parent, py::handle name, py::handle full_path) {
    Descriptor target;
    switch (open_folder(name, parent.fd(), target)) {
        case Found::Folder: break;
        case Found::Link: refuse_changed(full_path);
        default: ks::raise(http("NO_CONTENT"));
    }
    target = Descriptor();
    // Whatever cannot be removed stays, as with ignore_errors; the errors are only counted, so
    // that a folder made anew meanwhile is not taken for a removal that failed.
    auto failures = std::make_shared<int>(0);
    py::cpp_function count([failures](py::args) { ++*failures; });
    mod["rmtree"](name, py::arg("onerror") = count, py::arg("dir_fd") = parent.fd());
    switch (lstat_kind(name, parent.fd())) {
        case Found::Missing: return;
        case Found::Link: refuse_changed(full_path);
        default: break;
    }
    if (*failures > 0) {
        refuse("INTERNAL_SERVER_ERROR", named(full_path, " could not be removed completely; part of it remains."));
    }
}

// Walks from the folder `base` down the relative real path `relative`, one component at a time;
// removes the last component (or, for an empty `relative`, `base` itself).
void remove_real_path(py::handle full_path, py::object base, py::object relative) {
    py::object os = mod["os"];
    py::object path = os_path();
    py::str dot(".");
    py::list parts;
    if (!py::object(relative).equal(dot)) parts = py::list(relative.attr("split")(os.attr("sep")));
    for (py::handle part : parts) {
        if (py::str(part).equal(py::str(".."))) refuse_changed(full_path);
    }
    Descriptor here(os.attr("open")(base, folder_flags(true)));
    if (parts.empty()) {
        // The base folder itself: through its parent, once it is sure to be the folder opened.
        Descriptor parent(os.attr("open")(path.attr("dirname")(base), folder_flags(true)));
        py::object name = path.attr("basename")(base);
        Descriptor again;
        if (open_folder(name, parent.fd(), again) != Found::Folder ||
            !ks::truthy(path.attr("samestat")(os.attr("fstat")(here.fd()), os.attr("fstat")(again.fd())))) {
            refuse_changed(full_path);
        }
        remove_beneath(parent, name, full_path);
        return;
    }
    Py_ssize_t last = py::len(parts) - 1;
    for (Py_ssize_t i = 0; i < last; ++i) {
        Descriptor next;
        switch (open_folder(parts[i], here.fd(), next)) {
            case Found::Folder: break;
            case Found::Link: refuse_changed(full_path);
            default: ks::raise(http("NO_CONTENT"));
        }
        here = std::move(next);
    }
    remove_beneath(here, parts[last], full_path);
}

py::object folder_delete(py::object /*self*/, py::object request) {
    py::object raw_path = mod["get_optional_param"](request, "path", py::none());
    if (raw_path.is_none() || (py::isinstance<py::str>(raw_path) && py::len(raw_path) == 0)) {
        ks::raise(util().attr("json_refusal")("BAD_REQUEST", "No folder was named: the path is missing or empty."));
    }
    py::object full_path = mod["request_path"](request);
    py::object path = os_path();
    // Without its trailing separator, so that a link is seen as the link and not its target.
    if (ks::truthy(path.attr("islink")(path.attr("normpath")(full_path)))) {
        refuse("FORBIDDEN", named(full_path, " is a symbolic link; it is not deleted."));
    }
    if (!ks::truthy(path.attr("isdir")(full_path))) ks::raise(http("NO_CONTENT"));
    py::object real;
    try {
        real = path.attr("realpath")(full_path);
    } catch (py::error_already_set& err) {
        // A link replaced while the host's realpath was reading it.
        if (!err.matches(PyExc_OSError)) throw;
        refuse_changed(full_path);
    }
    refuse_protected(full_path, real);

    bool server = ks::truthy(mod["IS_CONTAINERIZED"]);
    if (!descriptors_supported()) {
        if (server) {
            refuse("NOT_IMPLEMENTED", py::str("Deleting folders is not available on this platform in server mode: "
                                              "it cannot open folders without following links."));
        }
        mod["rmtree"](full_path, py::arg("ignore_errors") = true);
        if (ks::truthy(path.attr("lexists")(full_path))) {
            refuse("INTERNAL_SERVER_ERROR", named(full_path, " could not be removed completely; part of it remains."));
        }
        return mod["make_path_response"](full_path);
    }
    py::object base;
    if (server) {
        py::object project = util().attr("get_project_from_request")(request);
        py::object upload_dir = ks::import_module("tamsel.files.paths").attr("file_upload_dir")(project.attr("project_id"));
        base = path.attr("realpath")(upload_dir);
    } else {
        base = path.attr("abspath")(mod["os"].attr("sep"));
    }
    py::object relative = path.attr("relpath")(real, base);
    remove_real_path(full_path, base, relative);
    return mod["make_path_response"](full_path);
}

py::object get_resolved_dir(py::object request) {
    if (ks::truthy(mod["IS_CONTAINERIZED"])) {
        refuse("BAD_REQUEST", py::str("get_resolved_dir isn't supported in docker installations"));
    }
    py::object resolved = mod["request_path"](request);
    return mod["make_path_response"](resolved);
}

py::object pick_directory(py::object request) {
    if (ks::truthy(mod["IS_CONTAINERIZED"])) {
        refuse("NOT_FOUND", py::str("pick directory isn't available in server mode"));
    }
    py::object initial_dir = mod["get_optional_param"](request, "initial_dir", "~");
    if (py::isinstance<py::str>(initial_dir)) util().attr("check_path_text")(initial_dir, "initial_dir");
    py::object title = mod["get_optional_param"](request, "title", py::none());
    try {
        py::object path = mod["open_directory_dialog"](py::arg("initial_dir") = initial_dir, py::arg("title") = title);
        py::dict body;
        body["path"] = path;
        return mod["Response"](body);
    } catch (py::error_already_set& err) {
        if (!ks::is_exception(err)) throw;
        ks::Handling handling(err);
        refuse("INTERNAL_SERVER_ERROR", err.value().attr("args"));
    }
}

}  // namespace

PYBIND11_MODULE(folder_view, m) {
    mod.bind(m);
    mod.from("django_http_exceptions", "HTTPExceptions");
    mod.from("rest_framework.decorators", "api_view");
    mod.from("rest_framework.response", "Response");
    mod.from("rest_framework.views", "APIView");
    mod.from("shutil", "rmtree");
    mod.import("os");
    mod.from("tamsel.files.utils.file_choosing", "open_directory_dialog");
    mod.import("tamsel.files.views.util");
    mod.from("tamsel.files.views.util", "get_optional_param");
    mod.from("tamsel.files.views.util", "make_path_response");
    mod.from("tamsel.settings", "IS_CONTAINERIZED");

    mod.def("request_path", &request_path, py::arg("request"));
    ks::ClassBuilder(mod, "FolderView", {mod["APIView"]})
        .method("get", &folder_get, py::arg("request"))
        .method("post", &folder_post, py::arg("request"))
        .method("delete", &folder_delete, py::arg("request"))
        .build();
    ks::api_view(mod, "get_resolved_dir", &get_resolved_dir, {"GET"});
    ks::api_view(mod, "pick_directory", &pick_directory, {"GET"});
}
