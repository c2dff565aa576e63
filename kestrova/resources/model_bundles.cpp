// kestrova.resources.model_bundles: a model as one archive file.
//
// The archive is a plain ZIP: "model.json" first (the graph with the dataset, training and
// front-end settings), then any further files of the model. Members are stored, not compressed:
// the files are mostly weights that do not compress, and any ZIP tool can open the result.
#include "ks/toolkit.hpp"
#include "ks/walk.hpp"

#include <utility>

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

// Forward slashes work on every platform, and the front-end may send Windows paths.
py::object normalised(py::handle path) {
    return path.attr("replace")("\\", "/");
}

// A file of our own beside `target`, created empty with `mode` (less the umask), whose name no
// one else holds.
py::object create_sibling(py::handle os, py::handle target, py::handle mode) {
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
            py::object fd = os.attr("open")(candidate, flags, mode);
            os.attr("close")(fd);
            return candidate;
        } catch (py::error_already_set& err) {
            if (attempt < 100 && err.matches(PyExc_FileExistsError)) continue;
            throw;
        }
    }
}

// `for path, name in items`: one item unpacked as Python unpacks it (an endless item included).
std::pair<py::object, py::object> unpack_pair(py::handle item) {
    PyObject* values[2];
    if (!ks::unpack(item.ptr(), 2, values)) throw py::error_already_set();
    return {py::reinterpret_steal<py::object>(values[0]), py::reinterpret_steal<py::object>(values[1])};
}

// Removes a staging file that may or may not be there any more.
void remove_quietly(py::handle os, py::handle staging) {
    try {
        os.attr("remove")(staging);
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_OSError)) throw;
    }
}

// The archive's members, written into a new archive at `path`.
void write_members(py::handle path, const py::dict& document, py::handle extras) {
    py::object os = mod["os"];
    ks::with_context(mod["ZipFile"](path, "w"), [&](py::object archive) -> py::object {
        py::object text = mod["json"].attr("dumps")(document, py::arg("indent") = 4);
        archive.attr("writestr")("model.json", text);
        for (py::handle item : ks::walk(extras.attr("items")())) {
            auto [file_path, name] = unpack_pair(item);
            if (name.is_none()) name = os.attr("path").attr("basename")(file_path);
            archive.attr("write")(file_path, py::arg("arcname") = name);
        }
        return py::none();
    });
}

// An error about the staging file is about the archive, for whoever reads it: it names the archive.
void name_the_archive(py::error_already_set& err, py::handle staging, py::handle archive) {
    if (!err.matches(PyExc_OSError)) return;
    py::object value = err.value();
    py::object filename = py::getattr(value, "filename", py::none());
    if (!staging.is_none() && (filename.is_none() || !filename.equal(staging))) return;
    value.attr("filename") = archive;
    // A failed rename names both ends; the archive is the one that counts.
    if (!py::getattr(value, "filename2", py::none()).is_none() && PyObject_DelAttrString(value.ptr(), "filename2") < 0) {
        throw py::error_already_set();
    }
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

    // The archive is written beside the file it replaces and renamed over it only once it is
    // complete, so a failure part-way (an unreadable extra file, a value JSON cannot carry, a full
    // disk, an interrupt) leaves the archive that was there before as it was. As a write to the
    // path would, the new archive goes where a symbolic link at the path leads, keeps the old
    // one's permissions and reaches every hard link of it.
    py::object os = mod["os"];
    py::object stat = ks::import_module("stat");
    py::object target = os.attr("path").attr("realpath")(path);
    py::object old = py::none();
    try {
        old = os.attr("stat")(target);
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_FileNotFoundError)) throw;
    }
    bool replaces_file = !old.is_none() && ks::truthy(stat.attr("S_ISREG")(old.attr("st_mode")));
    py::object mode = replaces_file ? py::object(stat.attr("S_IMODE")(old.attr("st_mode")) & py::int_(0777))
                                    : py::object(py::int_(0666));

    py::object staging;
    try {
        staging = create_sibling(os, target, mode);
    } catch (py::error_already_set& err) {
        // A folder that takes no new file, holding an archive that may be rewritten: written in
        // place, as a plain write to the path does.
        if (err.matches(PyExc_PermissionError) && replaces_file &&
            ks::truthy(os.attr("access")(target, os.attr("W_OK")))) {
            write_members(target, document, extras);
            mod["logger"].attr("info")(py::str("Successfully wrote model to '") + path + py::str("'"));
            return path;
        }
        name_the_archive(err, py::none(), path);
        throw;
    }
    try {
        write_members(staging, document, extras);
        if (replaces_file && py::int_(old.attr("st_nlink")).cast<long>() > 1) {
            // Other names of the same file see the new archive too: its bytes go into that file.
            ks::import_module("shutil").attr("copyfile")(staging, target);
            os.attr("remove")(staging);
        } else {
            if (replaces_file) os.attr("chmod")(staging, mode);
            os.attr("replace")(staging, target);
        }
    } catch (py::error_already_set& err) {
        {
            ks::Handling handling(err);
            remove_quietly(os, staging);
        }
        name_the_archive(err, staging, path);
        throw;
    } catch (...) {
        remove_quietly(os, staging);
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
