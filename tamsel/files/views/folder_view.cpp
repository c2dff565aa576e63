// tamsel.files.views.folder_view: checking, creating and deleting the folder a request names,
// telling which real path a user path stands for, and the native folder chooser.
//
// Creating, resolving and choosing serve local installations only. Deleting works in both
// modes, so it refuses what no user means to remove (the file-system root, the home folder, a
// symbolic link, a path never given) and reports a removal that left something behind.
#include "ks/toolkit.hpp"

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

py::object http(const char* status) { return mod["HTTPExceptions"].attr(status); }

[[noreturn]] void refuse(const char* status, py::handle content) {
    ks::raise(http(status).attr("with_content")(content));
}

py::object os_path() { return mod["os"].attr("path"); }

py::object request_path(py::object request) {
    py::object util = mod["tamsel"].attr("files").attr("views").attr("util");
    return util.attr("get_path_param")(request);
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

py::object folder_delete(py::object /*self*/, py::object request) {
    py::object raw_path = mod["get_optional_param"](request, "path", py::none());
    if (raw_path.is_none() || (py::isinstance<py::str>(raw_path) && py::len(raw_path) == 0)) {
        refuse("BAD_REQUEST", py::str("No folder was named: the path is missing or empty."));
    }
    py::object full_path = mod["request_path"](request);
    py::object path = os_path();
    // Without its trailing separator, so that a link is seen as the link and not its target.
    if (ks::truthy(path.attr("islink")(path.attr("normpath")(full_path)))) {
        refuse("FORBIDDEN", named(full_path, " is a symbolic link; it is not deleted."));
    }
    if (!ks::truthy(path.attr("isdir")(full_path))) ks::raise(http("NO_CONTENT"));
    py::object real = path.attr("realpath")(full_path);
    if (real.equal(path.attr("dirname")(real))) {
        refuse("FORBIDDEN", named(full_path, " is the root of the file system; it is not deleted."));
    }
    if (real.equal(path.attr("realpath")(path.attr("expanduser")("~")))) {
        refuse("FORBIDDEN", named(full_path, " is the home folder; it is not deleted."));
    }
    mod["rmtree"](full_path, py::arg("ignore_errors") = true);
    if (ks::truthy(path.attr("lexists")(full_path))) {
        refuse("INTERNAL_SERVER_ERROR", named(full_path, " could not be removed completely; part of it remains."));
    }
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
