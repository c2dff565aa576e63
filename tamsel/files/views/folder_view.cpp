// tamsel.files.views.folder_view: checking, creating and deleting the folder a request names,
// telling which real path a user path stands for, and the native folder chooser.
//
// Creating, resolving and choosing serve local installations only. Deleting works in both
// modes, so it refuses what no user means to remove (the file-system root, the home folder or a
// folder holding it, the backend's own data, a symbolic link to a folder, a path never given) and
// reports what a removal left behind. Creating refuses the backend's own data as well, and answers
// only for what it made. Looking and deleting answer 204 for a path that names no folder: nothing
// there, a file, a link to anything but a folder, a loop of links, a name too long.
//
// The checks run on the real path, resolved as the operating system resolves it, but a path
// string is read again by every call that takes it: another process may swap a folder on the way
// for a link between the check and the removal. So the removal never takes the path string: the
// toolkit's removal opens one folder it trusts (the upload root in server mode, the root in
// local mode) and walks down from it one component at a time through descriptors, refusing
// links. A link swapped in anywhere makes the request fail instead of leading out. Creation
// walks the checked real path from the root the same way.
#include "ks/toolkit.hpp"
#include "backend/views.hpp"
#include "removal/removal.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace py = pybind11;
namespace removal = ks::removal;

namespace {

ks::ModuleRef mod;

py::object util() { return mod["tamsel"].attr("files").attr("views").attr("util"); }

py::object http(const char* status) { return mod["HTTPExceptions"].attr(status); }

// Refusals go out as plain text: they quote the user's path, which must never be read as a page.
[[noreturn]] void refuse(const char* status, py::handle content) {
    ks::raise(util().attr("refusal")(status, content));
}

py::object os_path() { return mod["os"].attr("path"); }

py::str named(py::handle path, const char* why) { return py::str(path) + py::str(why); }

// A path the operating system cannot resolve is the caller's: a chain or loop of links, a name
// too long.
[[noreturn]] void refuse_unresolvable(py::handle full_path, int code) {
    const char* status = (code == EACCES || code == EPERM) ? "FORBIDDEN" : "BAD_REQUEST";
    std::string why = std::string(" cannot be resolved: ") + std::strerror(code) + ".";
    ks::raise(util().attr("json_refusal")(status, named(full_path, why.c_str())));
}

// The real path of `full_path`, as the operating system resolves it; a refusal when it cannot.
std::string resolved(py::handle full_path, bool follow_last) {
    try {
        return removal::real_path(removal::fs_bytes(full_path), follow_last);
    } catch (const removal::PathError& err) {
        refuse_unresolvable(full_path, err.code);
    }
}

// Whether `full_path` resolves, its real path in `real`. One that does not (a loop or a chain of
// links, a name too long) names no folder; only a folder on the way that may not be looked into is
// refused, since what lies beyond it is not known.
bool resolves(py::handle full_path, bool follow_last, std::string& real) {
    try {
        real = removal::real_path(removal::fs_bytes(full_path), follow_last);
        return true;
    } catch (const removal::PathError& err) {
        if (err.code == EACCES || err.code == EPERM) refuse_unresolvable(full_path, err.code);
        return false;
    }
}

// Every way creation can fail is the state of the caller's machine or its name, not ours.
[[noreturn]] void refuse_creation(py::handle full_path, int code) {
    const char* status = "CONFLICT";
    std::string why;
    switch (code) {
        case EEXIST:
        case ENOTDIR: why = " cannot be created: something other than a folder stands in the way."; break;
        case EACCES:
        case EPERM:
        case EROFS:
            status = "FORBIDDEN";
            why = std::string(" cannot be created: ") + std::strerror(code) + ".";
            break;
        case ENAMETOOLONG:
        case EINVAL:
        case EILSEQ:
        case ELOOP:
            status = "BAD_REQUEST";
            why = std::string(" cannot be created: the file system refuses the name (") + std::strerror(code) + ").";
            break;
        default: why = std::string(" cannot be created: ") + std::strerror(code) + ".";
    }
    ks::raise(util().attr("json_refusal")(status, named(full_path, why.c_str())));
}

py::object request_path(py::object request) {
    return util().attr("get_path_param")(request);
}

py::object folder_get(py::object /*self*/, py::object request) {
    py::object full_path = mod["request_path"](request);
    std::string real;
    if (!resolves(full_path, true, real) || !ks::truthy(os_path().attr("isdir")(full_path))) {
        ks::raise(http("NO_CONTENT"));
    }
    return mod["make_path_response"](full_path);
}

// The path as the system takes it in one call: shorter than PATH_MAX in all, each name at most
// NAME_MAX bytes. A longer one could still be made a folder at a time, and then be named by nothing.
void check_creatable(py::handle full_path, const std::string& bytes) {
    std::string why;
    if (bytes.size() >= PATH_MAX) {
        why = " cannot be created: the path is longer than the system takes (" + std::to_string(PATH_MAX - 1) +
              " bytes).";
    } else {
        for (const auto& part : removal::components(bytes)) {
            if (part.size() > NAME_MAX) {
                why = " cannot be created: a name in it is longer than the system takes (" +
                      std::to_string(NAME_MAX) + " bytes).";
            }
        }
    }
    if (!why.empty()) ks::raise(util().attr("json_refusal")("BAD_REQUEST", named(full_path, why.c_str())));
}

// What os.makedirs makes of the path, in order, as paths the system resolves: every folder that a
// ".." climbs out of (it must stand for the ".." to be taken), then the path itself.
std::vector<std::string> folders_to_make(const std::string& bytes) {
    std::vector<std::string> made;
    std::string prefix = !bytes.empty() && bytes[0] == '/' ? "/" : "";
    for (const auto& part : removal::components(bytes)) {
        if (part == ".." && !removal::components(prefix).empty()) made.push_back(prefix);
        if (!prefix.empty() && prefix.back() != '/') prefix += "/";
        prefix += part;
    }
    made.push_back(bytes);
    return made;
}

// The real path of `folder`, checked to be a place where a folder may be made; "" where nothing is
// to be made: a folder that a ".." climbs out of (`climbed`) and that stands already is only passed
// through, wherever it lies.
std::string to_make(py::handle full_path, const std::string& folder, bool climbed) {
    std::string real;
    try {
        real = removal::real_path(folder, true);
    } catch (const removal::PathError& err) {
        refuse_unresolvable(full_path, err.code);
    }
    std::string reason = removal::reserved_reason(real);
    if (reason.empty()) return real;
    if (climbed && ks::truthy(os_path().attr("isdir")(py::bytes(real)))) return "";
    ks::raise(util().attr("json_refusal")("FORBIDDEN", named(full_path, reason.c_str())));
}

py::object folder_post(py::object /*self*/, py::object request) {
    if (ks::truthy(mod["IS_CONTAINERIZED"])) ks::raise(http("UNPROCESSABLE_ENTITY"));
    py::object full_path = mod["request_path"](request);
    std::string bytes = removal::fs_bytes(full_path);
    check_creatable(full_path, bytes);
    // Every folder is checked before any is made, and again, resolved anew, right before it is: the
    // ones made before it may change what a link after a ".." leads to.
    std::vector<std::string> folders = folders_to_make(bytes);
    for (std::size_t i = 0; i < folders.size(); ++i) to_make(full_path, folders[i], i + 1 < folders.size());
    for (std::size_t i = 0; i < folders.size(); ++i) {
        std::string real = to_make(full_path, folders[i], i + 1 < folders.size());
        if (real.empty()) continue;
        // Made from the root one component at a time, each below the folder opened before it,
        // never through a link: the path string, walked again, could be led into the backend's
        // data by a link swapped in meanwhile.
        try {
            removal::make_beneath("/", removal::components(real));
        } catch (const removal::PathError& err) {
            if (err.code == ELOOP) {
                // The real path has no link: one stands on the way now, so the path changed.
                ks::raise(util().attr("json_refusal")(
                    "FORBIDDEN", named(full_path, " leads through a symbolic link (it changed while the folder was "
                                                  "being created); nothing is made through it.")));
            }
            refuse_creation(full_path, err.code);
        }
    }
    if (!ks::truthy(os_path().attr("isdir")(full_path))) {
        // Made where the path led when it was checked; it leads elsewhere now.
        ks::raise(util().attr("json_refusal")(
            "CONFLICT", named(full_path, " changed while the folder was being created; it names no folder now.")));
    }
    return mod["make_path_response"](full_path);
}

[[noreturn]] void refuse_changed(py::handle full_path) {
    refuse("FORBIDDEN", named(full_path, " leads through a symbolic link (it changed while it was being "
                                         "deleted); nothing outside it is touched."));
}

bool starts_with(const std::vector<std::string>& parts, const std::vector<std::string>& prefix) {
    return parts.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), parts.begin());
}

// The answer to a removal, from what the toolkit's removal reports.
py::object removal_answer(py::handle full_path, const removal::Report& report) {
    switch (report.outcome) {
        case removal::Outcome::Removed: return mod["make_path_response"](full_path);
        case removal::Outcome::Missing:
        case removal::Outcome::NotFolder: ks::raise(http("NO_CONTENT"));
        case removal::Outcome::Link: refuse_changed(full_path);
        case removal::Outcome::MountPoint:
            refuse("FORBIDDEN", named(full_path, " is a mount point, or lies beyond one; it is not deleted."));
        case removal::Outcome::Partial: break;
    }
    py::list left;
    for (const auto& item : report.left) {
        py::dict entry;
        entry["path"] = removal::fs_text(item.path);
        entry["reason"] = py::str(item.why);
        left.append(entry);
    }
    ks::raise(util().attr("json_refusal")("CONFLICT",
                                          named(full_path, " could not be removed completely; part of it remains."),
                                          py::arg("path") = full_path, py::arg("left") = left,
                                          py::arg("more_left") = report.more));
}

py::object folder_delete(py::object /*self*/, py::object request) {
    py::object raw_path = mod["get_optional_param"](request, "path", py::none());
    if (raw_path.is_none() || (py::isinstance<py::str>(raw_path) && py::len(raw_path) == 0)) {
        ks::raise(util().attr("json_refusal")("BAD_REQUEST", "No folder was named: the path is missing or empty."));
    }
    py::object full_path = mod["request_path"](request);
    std::string real;
    if (!resolves(full_path, false, real)) ks::raise(http("NO_CONTENT"));
    py::object path = os_path();
    bool folder = ks::truthy(path.attr("isdir")(full_path));
    // Without its trailing separator, so that a link is seen as the link and not its target. A
    // link to a folder is refused, not followed; one to anything else names no folder.
    if (folder && ks::truthy(path.attr("islink")(path.attr("normpath")(full_path)))) {
        refuse("FORBIDDEN", named(full_path, " is a symbolic link; it is not deleted."));
    }
    if (!folder) ks::raise(http("NO_CONTENT"));
    std::string kept = removal::kept_reason(real);
    if (!kept.empty()) refuse("FORBIDDEN", named(full_path, kept.c_str()));

    removal::Options options;
    options.folders_only = true;
    std::vector<std::string> relative = removal::components(real);
    std::string anchor = "/";
    if (ks::truthy(mod["IS_CONTAINERIZED"])) {
        // From the upload root, through the project's own folder and its upload folder.
        py::object project = util().attr("get_project_from_request")(request);
        py::object settings = ks::import_module("tamsel.settings");
        py::object root = settings.attr("FILE_UPLOAD_ROOT");
        anchor = resolved(root, true);
        // The project's upload folder below the root, as file_upload_dir names it: <id>/upload.
        std::vector<std::string> own = removal::components(removal::fs_bytes(settings.attr("file_upload_dir")(project.attr("project_id"))));
        std::vector<std::string> lexical_root = removal::components(removal::fs_bytes(root));
        bool inside = starts_with(own, lexical_root) && removal::same_or_inside(real, anchor);
        own.erase(own.begin(), own.begin() + static_cast<std::ptrdiff_t>(std::min(lexical_root.size(), own.size())));
        relative.erase(relative.begin(), relative.begin() + static_cast<std::ptrdiff_t>(std::min(removal::components(anchor).size(), relative.size())));
        if (!inside || own.empty() || !starts_with(relative, own)) {
            ks::raise(ks::import_from("tamsel.files.paths", "PathNotAvailable")(full_path, project.attr("project_id")));
        }
    } else {
        options.cross_mounts_on_the_way = true;
    }
    removal::Report report;
    try {
        report = removal::remove_beneath(anchor, relative, options);
    } catch (const removal::PathError& err) {
        refuse_unresolvable(full_path, err.code);
    }
    return removal_answer(full_path, report);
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
    mod.from("tamsel.files.views.util", "json_response");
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
