// kestrova.resources.datasets: the kernel's access to datasets.
//
// A dataset is known to the kernel only through its backend record; its data is the CSV file the
// record points at. Nothing is cached: every call asks the backend again, so a dataset that was
// moved or replaced in the backend is seen at once.
#include "ks/toolkit.hpp"
#include "ks/walk.hpp"

#include <pybind11/numpy.h>

#include <vector>

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

// POSIX's join as it was at load, kept for the life of the process: the native join stands in
// for that function only, never for a replacement of it.
PyObject* posix_join = nullptr;

// Runs `body`; an error it raises, of whatever type, is logged with `message` and its traceback
// and raised again unchanged (the caller gets the very same exception object).
template <typename F>
py::object logged(const char* message, F&& body) {
    try {
        return body();
    } catch (py::error_already_set& err) {
        ks::log_exception(mod["logger"], py::str(message), err);
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// Path columns

// `os.path.join(directory, cell)` for every cell of a path column. Path columns run to millions
// of rows, so the platform's join is done here for the cells it is made for (text, with POSIX
// paths); any other cell goes to the platform's own function, which answers it or raises what
// it raises (an empty cell, read as a missing value, is refused there).
class PathJoiner {
public:
    explicit PathJoiner(py::object directory)
        : directory_(std::move(directory)), join_(mod["os"].attr("path").attr("join")) {
        native_ = join_.ptr() == posix_join && PyUnicode_Check(directory_.ptr());
        if (native_) {
            Py_ssize_t length = PyUnicode_GET_LENGTH(directory_.ptr());
            if (length == 0 || PyUnicode_READ_CHAR(directory_.ptr(), length - 1) == '/') {
                prefix_ = directory_;
            } else {
                prefix_ = directory_ + py::str("/");
            }
        }
    }

    // A new reference to the joined path.
    PyObject* join(PyObject* cell) const {
        if (native_ && PyUnicode_Check(cell)) {
            // An absolute cell replaces the folder, and an empty folder leaves the cell as it is.
            if (PyUnicode_GET_LENGTH(prefix_.ptr()) == 0 ||
                (PyUnicode_GET_LENGTH(cell) > 0 && PyUnicode_READ_CHAR(cell, 0) == '/')) {
                return Py_NewRef(cell);
            }
            PyObject* joined = PyUnicode_Concat(prefix_.ptr(), cell);
            if (!joined) throw py::error_already_set();
            return joined;
        }
        PyObject* joined = PyObject_CallFunctionObjArgs(join_.ptr(), directory_.ptr(), cell, nullptr);
        if (!joined) throw py::error_already_set();
        return joined;
    }

    py::object join_one(py::handle cell) const {
        return py::reinterpret_steal<py::object>(join(cell.ptr()));
    }

    // A new object array with every cell of `column` (a Series) joined.
    py::object join_column(py::handle column) const {
        py::array values = column.attr("to_numpy")(py::arg("dtype") = py::handle((PyObject*)&PyBaseObject_Type));
        if (values.ndim() != 1 || values.dtype().kind() != 'O') {
            PyErr_SetString(PyExc_TypeError, "a path column must read as one-dimensional objects");
            throw py::error_already_set();
        }
        const Py_ssize_t count = values.shape(0);
        const Py_ssize_t in_stride = values.strides(0);
        const char* in = static_cast<const char*>(values.data());

        py::array joined = py::module_::import("numpy").attr("empty")(count, py::arg("dtype") = "O");
        const Py_ssize_t out_stride = joined.strides(0);
        char* out = static_cast<char*>(joined.mutable_data());
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* cell = *reinterpret_cast<PyObject* const*>(in + i * in_stride);
            PyObject** slot = reinterpret_cast<PyObject**>(out + i * out_stride);
            PyObject* previous = *slot;
            *slot = join(cell);
            Py_XDECREF(previous);
        }
        return std::move(joined);
    }

private:
    py::object directory_;
    py::object join_;
    py::object prefix_;
    bool native_ = false;
};

// Whether `columns` is a list of distinct names each of exactly one column of `df`: the case
// where the selection can be mapped column by column, with no copy of it made first.
bool names_single_columns(py::handle df, py::handle columns) {
    if (!PyList_Check(columns.ptr())) return false;
    py::object labels = df.attr("columns");
    try {
        if (!py::int_(1).equal(labels.attr("nlevels")) || !ks::truthy(labels.attr("is_unique"))) return false;
        py::set seen;
        for (py::handle name : ks::walk(columns)) {
            if (!ks::contains(labels, name) || ks::contains(seen, name)) return false;
            seen.add(name);
        }
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_TypeError)) throw;  // an unhashable name: pandas' to judge
        return false;
    }
    return true;
}

// `df[key] = value`. Called through the bound method: pandas guesses chained assignment from the
// frame's reference count, and a call from here holds fewer references than Python code does.
void assign(py::handle df, py::handle key, py::handle value) {
    df.attr("__setitem__")(key, value);
}

// pandas' own frame class and its `applymap`, as they were at load, kept for the life of the
// process: the column-by-column fix stands in for that mapping of that class only.
PyTypeObject* pandas_frame = nullptr;
PyObject* pandas_applymap = nullptr;

// Whether `df` is exactly a pandas frame whose `applymap` is still pandas' own; a subclass, or a
// replaced `applymap` (a patch, an instrumented frame), gets its own `applymap` called.
bool is_plain_frame(py::handle df) {
    PyObject* name = PyUnicode_InternFromString("applymap");
    if (!name) throw py::error_already_set();
    bool plain = Py_TYPE(df.ptr()) == pandas_frame && _PyType_Lookup(pandas_frame, name) == pandas_applymap;
    Py_DECREF(name);
    return plain;
}

// df[columns] = df[columns].applymap(lambda cell: os.path.join(directory, cell))
void make_paths_absolute(py::handle df, py::handle columns, py::object directory) {
    PathJoiner joiner(std::move(directory));
    if (!is_plain_frame(df) || !names_single_columns(df, columns)) {
        // Other frames, and names pandas reads in its own ways (unknown or repeated names,
        // tuples...): its own selection, mapping and errors.
        py::cpp_function join_cell([joiner](py::object cell) { return joiner.join_one(cell); });
        assign(df, columns, df[columns].attr("applymap")(join_cell));
        return;
    }

    // Every column is joined from the cells as read before any is written back, as one
    // assignment of the mapped selection does.
    // The names are the caller's list, and pandas hashes each one: a snapshot keeps them whole
    // and paired with their columns, as pandas' own copy of the selection does.
    py::tuple names = ks::snapshot(columns);
    std::vector<py::object> joined;
    joined.reserve(names.size());
    for (py::handle name : names) joined.push_back(joiner.join_column(df[name]));
    for (size_t i = 0; i < joined.size(); ++i) assign(df, names[i], joined[i]);
}

// ---------------------------------------------------------------------------------------------
// DatasetAccess

void init(py::object self, py::object tamsel) {
    self.attr("_tamsel") = tamsel;
}

py::object fetch_record(py::handle self, py::handle request_scope, py::handle dataset_id) {
    return self.attr("_tamsel").attr("get_dataset")(request_scope, dataset_id);
}

py::object is_kestrova_sourced(py::object self, py::object request_scope, py::object dataset_id) {
    py::object record = fetch_record(self, request_scope, dataset_id);
    return logged("Failed checking if dataset is kestrova sourced", [&]() -> py::object {
        return py::bool_(ks::truthy(record["is_kestrova_sourced"]));
    });
}

[[noreturn]] void location_error(py::handle dataset_id, const std::string& why) {
    ks::raise(mod["DatasetLocationError"](py::str("Dataset ") + py::str(dataset_id) + py::str(" " + why)));
}

py::object get_location(py::object self, py::object request_scope, py::object dataset_id) {
    py::object record = fetch_record(self, request_scope, dataset_id);
    return logged("Failed getting dataset location", [&]() -> py::object {
        // A record without a location (a dataset whose upload never finished) is the record's
        // fault, not the kernel's: its own error, which the endpoints answer as the caller's.
        if (!ks::contains(record, py::str("location")) || record["location"].is_none() ||
            py::str("").equal(record["location"])) {
            location_error(dataset_id, "has no location");
        }
        // The backend may hand out Windows paths; forward slashes work on every platform.
        py::object location = record["location"].attr("replace")("\\", "/");
        mod["logger"].attr("info")(py::str("Found dataset ") + py::str(dataset_id) + py::str(" at ") +
                                   py::str(location));
        return location;
    });
}

py::object get_name(py::object self, py::object request_scope, py::object dataset_id) {
    py::object record = fetch_record(self, request_scope, dataset_id);
    return logged("Failed getting dataset name", [&]() -> py::object {
        return record["name"];
    });
}

// Whether `location` names something other than a path on this machine: pandas would fetch an
// address (http, ftp, s3...) with no deadline, and a dataset is a file beside the backend.
// One-letter schemes are Windows drives.
bool is_address(py::handle location) {
    if (ks::contains(location, py::str("://"))) return true;
    py::object scheme = mod["urlsplit"](location).attr("scheme");
    return py::len(scheme) > 1;
}

// The dataset's file, opened for reading: only a regular file, so that no read waits for a
// writer that never comes (a FIFO, a terminal, a socket) or never ends (a device).
py::object open_dataset_file(py::handle dataset_id, py::object location) {
    if (is_address(location)) location_error(dataset_id, "is at an address, not in a file on this machine");
    py::object os = mod["os"];
    py::object path = os.attr("path").attr("expanduser")(location);
    py::int_ flags = py::int_(os.attr("O_RDONLY")) | py::int_(os.attr("O_NONBLOCK")) | py::int_(os.attr("O_CLOEXEC"));
    py::object fd = os.attr("open")(path, flags);
    try {
        if (!ks::truthy(mod["stat"].attr("S_ISREG")(os.attr("fstat")(fd).attr("st_mode")))) {
            location_error(dataset_id, "is not a regular file");
        }
        os.attr("set_blocking")(fd, true);
        return os.attr("fdopen")(fd, "rb");
    } catch (py::error_already_set&) {
        os.attr("close")(fd);
        throw;
    }
}

py::object get_dataframe(py::object self, py::object request_scope, py::object dataset_id,
                         py::object fix_paths_for) {
    return logged("Failed getting dataframe", [&]() -> py::object {
        py::object location = self.attr("get_location")(request_scope, dataset_id);
        py::object file = open_dataset_file(dataset_id, location);
        py::object df;
        try {
            // Read from the file opened here, with the compression its name tells, as pandas
            // would have read the path.
            df = mod["pd"].attr("read_csv")(file, py::arg("compression") = mod["infer_compression"](location, "infer"));
        } catch (py::error_already_set&) {
            file.attr("close")();
            throw;
        }
        file.attr("close")();
        mod["logger"].attr("info")(py::str("Loaded dataframe for dataset ") + py::str(dataset_id) +
                                   py::str(". Head:\n") + py::str(df.attr("head")()));
        if (ks::truthy(fix_paths_for)) {
            // Relative paths in the file are relative to the file's own folder.
            make_paths_absolute(df, fix_paths_for, mod["os"].attr("path").attr("dirname")(location));
        }
        return df;
    });
}

py::object get_data_loader(py::object, py::object df, py::object settings, py::object metadata,
                           py::object num_repeats) {
    py::object DataLoader = ks::import_from("kestrova.data.base", "DataLoader");
    return DataLoader(df, settings, py::arg("metadata") = metadata, py::arg("num_repeats") = num_repeats);
}

py::object parse_settings(py::object settings_dict) {
    py::object DatasetSettings = ks::import_from("kestrova.data.settings", "DatasetSettings");
    return DatasetSettings.attr("from_dict")(settings_dict);
}

}  // namespace

PYBIND11_MODULE(datasets, m) {
    mod.bind(m);
    mod.import("os");
    mod.import("requests");
    mod.import("logging");
    mod.from("io", "StringIO");
    mod.import("pandas", "pd");
    mod.module_logger();
    mod.import("stat");
    mod.from("urllib.parse", "urlsplit");
    mod.from("pandas.io.common", "infer_compression");
    posix_join = py::object(py::module_::import("posixpath").attr("join")).release().ptr();
    py::object frame_class = mod["pd"].attr("DataFrame");
    pandas_frame = reinterpret_cast<PyTypeObject*>(frame_class.release().ptr());
    pandas_applymap = py::object(py::reinterpret_borrow<py::object>(pandas_frame->tp_dict)["applymap"]).release().ptr();

    ks::ClassBuilder(mod, "DatasetLocationError", {py::handle(PyExc_KeyError)})
        .doc("The dataset's record gives no file the kernel can read: no location, an address, "
             "or something other than a regular file.")
        .attr("__str__", py::handle(PyExc_Exception).attr("__str__"))
        .build();

    ks::ClassBuilder(mod, "DatasetAccess")
        .method("__init__", &init, py::arg("tamsel"))
        .method("is_kestrova_sourced", &is_kestrova_sourced, py::arg("request_scope"), py::arg("dataset_id"))
        .method("get_location", &get_location, py::arg("request_scope"), py::arg("dataset_id"))
        .method("get_name", &get_name, py::arg("request_scope"), py::arg("dataset_id"))
        .method("get_dataframe", &get_dataframe, py::arg("request_scope"), py::arg("dataset_id"),
                py::arg("fix_paths_for") = py::none())
        .method("get_data_loader", &get_data_loader, py::arg("df"), py::arg("settings"), py::arg("metadata"),
                py::arg("num_repeats") = py::none())
        .staticmethod("parse_settings", &parse_settings, py::arg("settings_dict"))
        .build();
}
