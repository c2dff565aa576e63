// tamsel.files.models.model_folder: every file below a model's folder, with its size.
//
// The walk and the size lookups are the host's os.walk and os.path.getsize; the loops around
// them call those functions directly (vectorcall), since a model folder may hold many
// thousands of files. Links to files are sized by their target, wherever it lies.
#include "ks/toolkit.hpp"

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

py::object call1(PyObject* fn, PyObject* arg) {
    PyObject* args[] = {arg};
    PyObject* result = PyObject_Vectorcall(fn, args, 1, nullptr);
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::object get_contents(py::object root) {
    py::object os = mod["os"];
    py::object path = os.attr("path");
    if (!ks::truthy(path.attr("exists")(root))) return py::none();
    if (!ks::truthy(path.attr("isdir")(root))) {
        ks::raise(PyExc_ValueError, py::str(root) + py::str(" isn't a directory"));
    }

    py::object join = path.attr("join");
    py::list paths;
    for (py::handle entry : os.attr("walk")(root)) {
        // Each entry is (folder, subfolder names, file names).
        ks::Ref parts[3];
        PyObject* raw[3];
        if (!ks::unpack(entry.ptr(), 3, raw)) throw py::error_already_set();
        for (int i = 0; i < 3; ++i) parts[i] = ks::Ref(raw[i]);
        py::object files = py::reinterpret_borrow<py::object>(parts[2].get());
        for (py::handle name : files) {
            PyObject* args[] = {parts[0].get(), name.ptr()};
            PyObject* joined = PyObject_Vectorcall(join.ptr(), args, 2, nullptr);
            if (!joined) throw py::error_already_set();
            if (PyList_Append(paths.ptr(), joined) < 0) {
                Py_DECREF(joined);
                throw py::error_already_set();
            }
            Py_DECREF(joined);
        }
    }

    // An entry whose size cannot be read (a dangling link, a link loop, a file removed since the
    // walk saw it) is left out: one such entry must not cost the whole listing.
    py::object getsize = path.attr("getsize");
    py::str path_key("path"), size_key("size");
    py::list listing;
    // getsize may be any Python code, which can reach `paths` through the garbage collector and
    // shorten it: each path is held while it is used, and the loop ends where a Python loop over
    // the list would.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(paths.ptr()); ++i) {
        py::object held = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(paths.ptr(), i));
        PyObject* file_path = held.ptr();
        py::object size;
        try {
            size = call1(getsize.ptr(), file_path);
        } catch (py::error_already_set& err) {
            if (!err.matches(PyExc_OSError)) throw;
            continue;
        }
        py::dict item;
        if (PyDict_SetItem(item.ptr(), path_key.ptr(), file_path) < 0 ||
            PyDict_SetItem(item.ptr(), size_key.ptr(), size.ptr()) < 0 ||
            PyList_Append(listing.ptr(), item.ptr()) < 0) {
            throw py::error_already_set();
        }
    }
    return listing;
}

}  // namespace

PYBIND11_MODULE(model_folder, m) {
    mod.bind(m);
    mod.import("os");
    mod.def("get_contents", &get_contents, py::arg("root"));
}
