// kestrova.resources.model_bundles: a model as one archive file.
//
// The archive is a plain ZIP: "model.json" first (the graph with the dataset, training and
// front-end settings), then any further files of the model. Members are stored, not compressed:
// the files are mostly weights that do not compress, and any ZIP tool can open the result.
#include "ks/toolkit.hpp"

#include <utility>

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

// Forward slashes work on every platform, and the front-end may send Windows paths.
py::object normalised(py::handle path) {
    return path.attr("replace")("\\", "/");
}

// A file of our own beside `target`, created empty, whose name no one else holds. It is made
// with the usual permissions (not tempfile's owner-only ones), since it becomes the archive.
py::object create_sibling(py::handle os, py::handle target) {
    py::object path_mod = os.attr("path");
    py::object folder = path_mod.attr("dirname")(target);
    // At most 32 characters of the archive's name (128 bytes at most, even in UTF-8): the
    // staging name must fit the file system's limit of 255 bytes wherever the archive's own
    // name does.
    py::object base = path_mod.attr("basename")(target)[py::slice(0, 32, 1)];
    py::object flags = os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL");
    for (int attempt = 0;; ++attempt) {
        py::object token = os.attr("urandom")(6).attr("hex")();
        py::object name = py::str(".") + base + py::str(".") + token + py::str(".tmp");
        py::object candidate = path_mod.attr("join")(folder, name);
        try {
            py::object fd = os.attr("open")(candidate, flags, 0666);
            os.attr("close")(fd);
            return candidate;
        } catch (py::error_already_set& err) {
            if (attempt < 100 && err.matches(PyExc_FileExistsError)) continue;
            throw;
        }
    }
}

// `for path, name in items`: one item unpacked as Python unpacks it.
std::pair<py::object, py::object> unpack_pair(py::handle item) {
    py::tuple pair = py::tuple(py::reinterpret_borrow<py::object>(item));
    if (pair.size() > 2) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw py::error_already_set();
    }
    if (pair.size() < 2) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", (Py_ssize_t)pair.size());
        throw py::error_already_set();
    }
    return {pair[0], pair[1]};
}

py::object write_archive(py::object, py::object archive_path, py::object dataset_settings, py::object graph_spec,
                         py::object training_settings, py::object frontend_settings, py::object extra_paths) {
    py::object path = normalised(archive_path);
    py::object extras = ks::truthy(extra_paths) ? extra_paths : py::dict();

    py::dict document;
    document["datasetSettings"] = dataset_settings;
    document["graphSettings"] = graph_spec;
    document["trainingSettings"] = training_settings;
    document["frontendSettings"] = frontend_settings;

    // The archive is written beside the target and renamed over it only once it is complete, so
    // a failure part-way (an unreadable extra file, a value JSON cannot carry, a full disk, an
    // interrupt) leaves the archive that was there before as it was.
    py::object os = mod["os"];
    py::object staging = create_sibling(os, path);
    try {
        ks::with_context(mod["ZipFile"](staging, "w"), [&](py::object archive) -> py::object {
            py::object text = mod["json"].attr("dumps")(document, py::arg("indent") = 4);
            archive.attr("writestr")("model.json", text);
            for (py::handle item : extras.attr("items")()) {
                auto [file_path, name] = unpack_pair(item);
                if (name.is_none()) name = os.attr("path").attr("basename")(file_path);
                archive.attr("write")(file_path, py::arg("arcname") = name);
            }
            return py::none();
        });
        os.attr("replace")(staging, path);
    } catch (...) {
        try {
            os.attr("remove")(staging);
        } catch (py::error_already_set& err) {
            if (!err.matches(PyExc_OSError)) throw;
        }
        throw;
    }

    mod["logger"].attr("info")(py::str("Successfully wrote model to '") + path + py::str("'"));
    return path;
}

py::object read_archive(py::object, py::object location) {
    py::object path = normalised(location);
    py::object document = ks::with_context(mod["ZipFile"](path, "r"), [&](py::object archive) -> py::object {
        py::object text = archive.attr("read")("model.json").attr("decode")("utf-8");
        return mod["json"].attr("loads")(text);
    });
    py::object dataset_settings = document["datasetSettings"];
    py::object graph_settings = document["graphSettings"];
    py::object training_settings = document["trainingSettings"];
    py::object frontend_settings = document["frontendSettings"];
    py::tuple parts = py::make_tuple(dataset_settings, graph_settings, training_settings, frontend_settings);
    mod["logger"].attr("info")(py::str("Successfully read model from '") + path + py::str("'"));
    return std::move(parts);
}

}  // namespace

PYBIND11_MODULE(model_bundles, m) {
    mod.bind(m);
    mod.import("os");
    mod.import("json");
    mod.import("logging");
    mod.from("zipfile", "ZipFile");
    mod.module_logger();

    ks::ClassBuilder(mod, "ModelBundlesAccess")
        .method("write", &write_archive, py::arg("archive_path"), py::arg("dataset_settings") = py::none(),
                py::arg("graph_spec") = py::none(), py::arg("training_settings") = py::none(),
                py::arg("frontend_settings") = py::none(), py::arg("extra_paths") = py::none())
        .method("read", &read_archive, py::arg("location"))
        .build();
}
