// kestrova.resources.datasets: the kernel's access to datasets.
//
// A dataset is known to the kernel only through its backend record; its data is the CSV file the
// record points at. Nothing is cached: every call asks the backend again, so a dataset that was
// moved or replaced in the backend is seen at once.
#include "ks/toolkit.hpp"
#include "ks/walk.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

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

// Text from the backend's record as a log line may hold it: a location is the record's to
// write, and a line break or a terminal's escape in it must not make a line of the log.
py::str shown(py::handle text) {
    return ks::import_from("kshared.logs", "shown")(text);
}

// A table over several lines (a frame's head, whose cells are the file's to write): each line
// shown as above, the lines kept.
py::str shown_lines(py::str text) {
    py::list lines;
    for (py::handle line : text.attr("split")("\n")) lines.append(shown(line));
    return py::str("\n").attr("join")(lines);
}

py::object get_location(py::object self, py::object request_scope, py::object dataset_id) {
    py::object record = fetch_record(self, request_scope, dataset_id);
    return logged("Failed getting dataset location", [&]() -> py::object {
        // The backend may hand out Windows paths; forward slashes work on every platform.
        py::object location = record["location"].attr("replace")("\\", "/");
        mod["logger"].attr("info")(py::str("Found dataset ") + shown(py::str(dataset_id)) + py::str(" at ") +
                                   shown(py::str(location)));
        return location;
    });
}

py::object get_name(py::object self, py::object request_scope, py::object dataset_id) {
    py::object record = fetch_record(self, request_scope, dataset_id);
    return logged("Failed getting dataset name", [&]() -> py::object {
        return record["name"];
    });
}

// The path on this machine that `location` names, as pandas would read it. pandas would fetch an
// address (http, ftp, s3 and the other fsspec protocols) with no deadline, and a dataset is a file
// beside the backend: those are refused. A file URL names a local file (or, with a host, one on
// another machine); any other name is a path, colons and all (data:v2.csv, a Windows drive).
py::object local_path(py::handle dataset_id, py::object location) {
    py::object parts = ks::import_from("urllib.parse", "urlsplit")(location);
    if (py::str("file").equal(parts.attr("scheme"))) {
        // Host names are compared as DNS compares them: LOCALHOST is localhost.
        py::object host = parts.attr("netloc").attr("lower")();
        if (!py::str("").equal(host) && !py::str("localhost").equal(host)) {
            location_error(dataset_id, "is at an address, not in a file on this machine");
        }
        // What urllib opens for it: the path and query, unquoted; the fragment is no part of it.
        py::object selector = parts.attr("_replace")(py::arg("scheme") = "", py::arg("netloc") = "",
                                                     py::arg("fragment") = "").attr("geturl")();
        return ks::import_from("urllib.request", "url2pathname")(selector);
    }
    if (ks::truthy(ks::import_from("pandas.io.common", "is_url")(location)) ||
        ks::truthy(ks::import_from("pandas.io.common", "is_fsspec_url")(location))) {
        location_error(dataset_id, "is at an address, not in a file on this machine");
    }
    return mod["os"].attr("path").attr("expanduser")(location);
}

// ---------------------------------------------------------------------------------------------
// The dataset's file as it stood when opened

// A raw reader of a file's first `size` bytes, each read at its offset: a file that grows while
// it is read is read to the size it had when opened and no further (a writer appending as fast as
// the parser reads would keep it reading, and growing, for ever); one that shrinks ends early. It
// owns the descriptor, and has no `fileno`, so that nothing reads the file past it.
PyObject* sized_file_class = nullptr;

long long int_attr(py::handle self, const char* name) {
    return py::cast<long long>(self.attr(name));
}

void check_open(py::handle self) {
    if (ks::truthy(self.attr("closed"))) ks::raise(PyExc_ValueError, py::str("I/O operation on closed file."));
}

void sized_init(py::object self, py::object fd, py::object size) {
    self.attr("_fd") = fd;
    self.attr("_size") = size;
    self.attr("_position") = py::int_(0);
}

py::bool_ sized_readable(py::object self) {
    check_open(self);
    return py::bool_(true);
}

py::object sized_readinto(py::object self, py::object target) {
    check_open(self);
    const int fd = static_cast<int>(int_attr(self, "_fd"));
    const long long size = int_attr(self, "_size");
    const long long position = int_attr(self, "_position");
    Py_buffer view;
    if (PyObject_GetBuffer(target.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) {
        throw py::error_already_set();
    }
    const long long wanted = std::min<long long>(view.len, std::max<long long>(size - position, 0));
    ssize_t got = 0;
    int error = 0;
    while (wanted > 0) {
        {
            py::gil_scoped_release unlocked;
            got = ::pread(fd, view.buf, static_cast<size_t>(wanted), static_cast<off_t>(position));
            error = got < 0 ? errno : 0;
        }
        if (error != EINTR) break;
        if (PyErr_CheckSignals() != 0) {
            PyBuffer_Release(&view);
            throw py::error_already_set();
        }
    }
    PyBuffer_Release(&view);
    if (error != 0) {
        errno = error;
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    self.attr("_position") = py::int_(position + got);
    return py::int_(got);
}

py::object sized_seek(py::object self, py::object offset, py::object whence) {
    check_open(self);
    PyObject* index = PyNumber_Index(offset.ptr());
    if (!index) throw py::error_already_set();
    const long long by = py::cast<long long>(py::reinterpret_steal<py::int_>(index));
    long long from = 0;
    switch (py::cast<int>(whence)) {
        case SEEK_SET: from = 0; break;
        case SEEK_CUR: from = int_attr(self, "_position"); break;
        case SEEK_END: from = int_attr(self, "_size"); break;
        default: ks::raise(PyExc_ValueError, py::str("invalid whence ({}, should be 0, 1 or 2)").format(whence));
    }
    if (from + by < 0) ks::raise(PyExc_ValueError, py::str("negative seek position {}").format(from + by));
    self.attr("_position") = py::int_(from + by);
    return self.attr("_position");
}

py::object sized_tell(py::object self) {
    check_open(self);
    return self.attr("_position");
}

void sized_close(py::object self) {
    if (ks::truthy(self.attr("closed"))) return;
    try {
        mod["os"].attr("close")(self.attr("_fd"));
    } catch (py::error_already_set&) {
        ks::super_attr(sized_file_class, self, "close")();
        throw;
    }
    ks::super_attr(sized_file_class, self, "close")();
}

long long st_field(py::handle status, const char* name) {
    return py::cast<long long>(status.attr(name));
}

// The dataset's file, opened for reading: only a regular file, so that no read waits for a
// writer that never comes (a FIFO, a terminal, a socket) or never ends (a device), and read to
// the size it had when opened. What the path names is looked at before it is opened, since
// opening a device can act on it (a tape rewinds, a line hangs up); what was opened is then
// checked to be the file looked at, so that a name swapped between the two is not read. A folder
// is refused as opening it for reading would refuse it.
py::object open_dataset_file(py::handle dataset_id, py::object location) {
    py::object path = local_path(dataset_id, location);
    py::object os = mod["os"];
    py::object looked = os.attr("stat")(path);
    const auto mode = static_cast<mode_t>(st_field(looked, "st_mode"));
    if (S_ISDIR(mode)) {
        ks::raise(py::handle(PyExc_IsADirectoryError)(EISDIR, os.attr("strerror")(EISDIR), path));
    }
    if (!S_ISREG(mode)) location_error(dataset_id, "is not a regular file");
    // Non-blocking and never a controlling terminal, for a name swapped for a FIFO or a terminal
    // after the look: the open neither waits nor takes it.
    py::int_ flags = py::int_(os.attr("O_RDONLY")) | py::int_(os.attr("O_NONBLOCK")) |
                     py::int_(os.attr("O_NOCTTY")) | py::int_(os.attr("O_CLOEXEC"));
    py::object fd = os.attr("open")(path, flags);
    py::object raw;
    try {
        py::object status = os.attr("fstat")(fd);
        if (st_field(status, "st_dev") != st_field(looked, "st_dev") ||
            st_field(status, "st_ino") != st_field(looked, "st_ino")) {
            location_error(dataset_id, "changed while it was being opened");
        }
        os.attr("set_blocking")(fd, true);
        raw = py::reinterpret_borrow<py::object>(sized_file_class)(fd, status.attr("st_size"));
    } catch (py::error_already_set&) {
        os.attr("close")(fd);
        throw;
    }
    return ks::import_module("io").attr("BufferedReader")(raw, py::arg("buffer_size") = 1 << 20);
}

py::object get_dataframe(py::object self, py::object request_scope, py::object dataset_id,
                         py::object fix_paths_for) {
    return logged("Failed getting dataframe", [&]() -> py::object {
        py::object location = self.attr("get_location")(request_scope, dataset_id);
        py::object file = open_dataset_file(dataset_id, location);
        py::object df;
        try {
            // Read from the file opened here, with the compression its name tells, as pandas
            // would have read the location.
            py::object compression = ks::import_from("pandas.io.common", "infer_compression")(location, "infer");
            df = mod["pd"].attr("read_csv")(file, py::arg("compression") = compression);
        } catch (py::error_already_set&) {
            file.attr("close")();
            throw;
        }
        file.attr("close")();
        mod["logger"].attr("info")(py::str("Loaded dataframe for dataset ") + shown(py::str(dataset_id)) +
                                   py::str(". Head:\n") + shown_lines(py::str(df.attr("head")())));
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
    posix_join = py::object(py::module_::import("posixpath").attr("join")).release().ptr();
    py::object frame_class = mod["pd"].attr("DataFrame");
    pandas_frame = reinterpret_cast<PyTypeObject*>(frame_class.release().ptr());
    pandas_applymap = py::object(py::reinterpret_borrow<py::object>(pandas_frame->tp_dict)["applymap"]).release().ptr();

    ks::ClassBuilder(mod, "DatasetLocationError", {py::handle(PyExc_KeyError)})
        .doc("The dataset's record gives no file the kernel can read: an address, or something "
             "other than a regular file.")
        .attr("__str__", py::handle(PyExc_Exception).attr("__str__"))
        .build();

    sized_file_class = ks::ClassBuilder(mod, "_DatasetFile", {ks::import_module("io").attr("RawIOBase")})
        .doc("The first bytes of a dataset's file, as many as it had when opened.")
        .method("__init__", &sized_init, py::arg("fd"), py::arg("size"))
        .method("readable", &sized_readable)
        .method("seekable", &sized_readable)
        .method("readinto", &sized_readinto, py::arg("buffer"))
        .method("seek", &sized_seek, py::arg("offset"), py::arg("whence") = SEEK_SET)
        .method("tell", &sized_tell)
        .method("close", &sized_close)
        .build()
        .release()
        .ptr();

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
