// tamsel.files.models.model_folder: every file below a model's folder, with its size.
//
// The walk is the toolkit's: iterative (a model folder may be deeper than Python's recursion
// allows) and through descriptors, in os.walk's top-down order, with a bounded number of
// descriptors open. The sizes come from the walk itself, so a path longer than the system
// takes as one string is still listed. Links to files are sized by their target, wherever it
// lies; links to folders are not entered.
#include "ks/toolkit.hpp"
#include "removal/removal.hpp"

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

py::object get_contents(py::object root) {
    py::object os = mod["os"];
    py::object path = os.attr("path");
    if (!ks::truthy(path.attr("exists")(root))) return py::none();
    if (!ks::truthy(path.attr("isdir")(root))) {
        ks::raise(PyExc_ValueError, py::str(root) + py::str(" isn't a directory"));
    }
    // Paths are made of the root as the caller gave it, and are text or bytes as it is.
    py::object top = os.attr("fspath")(root);
    bool as_bytes = py::isinstance<py::bytes>(top);
    std::string prefix = ks::removal::fs_bytes(top);
    py::str path_key("path"), size_key("size");
    py::list listing;
    ks::removal::list_files(prefix, [&](const std::vector<std::string>& folder, const std::string& name, long long size) {
        // os.path.join of the folder and the name: a separator only where none ends the text.
        std::string joined = prefix;
        auto add = [&joined](const std::string& piece) {
            if (!joined.empty() && joined.back() != '/') joined += '/';
            joined += piece;
        };
        for (const auto& piece : folder) add(piece);
        add(name);
        py::object file_path = as_bytes ? py::object(py::bytes(joined)) : ks::removal::fs_text(joined);
        py::dict item;
        item[path_key] = file_path;
        item[size_key] = py::int_(size);
        listing.append(item);
    });
    return listing;
}

}  // namespace

PYBIND11_MODULE(model_folder, m) {
    mod.bind(m);
    mod.import("os");
    mod.def("get_contents", &get_contents, py::arg("root"));
}
