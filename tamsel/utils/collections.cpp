// tamsel.utils.collections: an iterator over an iterable whose size the caller knows up front,
// so that it can answer len() and report its progress while it runs.
#include "ks/toolkit.hpp"

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

void init(py::object self, py::object expected_count, py::object to_enumerate) {
    self.attr("_expected_count") = expected_count;
    self.attr("_iter") = py::iter(to_enumerate);
    self.attr("_done") = py::int_(0);
}

py::object iter_self(py::object self) {
    return self;
}

py::object next_item(py::object self) {
    py::object it = self.attr("_iter");
    iternextfunc next = Py_TYPE(it.ptr())->tp_iternext;
    if (!next) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator", Py_TYPE(it.ptr())->tp_name);
        throw py::error_already_set();
    }
    PyObject* item = next(it.ptr());
    if (!item) {
        // Exhaustion passes through as the iterator raised it (a generator's return value
        // travels in its StopIteration); a bare NULL means a plain StopIteration, with no
        // arguments and the value None, as next() raises it.
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
        throw py::error_already_set();
    }
    py::object result = py::reinterpret_steal<py::object>(item);
    py::object done = self.attr("_done");
    self.attr("_done") = done + py::int_(1);
    return result;
}

py::object length(py::object self) {
    return self.attr("_expected_count");
}

py::object progress(py::object self) {
    py::object expected = self.attr("_expected_count");
    if (expected.equal(py::int_(0))) return py::int_(100);
    py::object done = self.attr("_done");
    return done / expected * py::int_(100);
}

}  // namespace

PYBIND11_MODULE(collections, m) {
    mod.bind(m);

    ks::ClassBuilder(mod, "PresizedIterator")
        .method("__init__", &init, py::arg("expected_count"), py::arg("to_enumerate"))
        .method("__iter__", &iter_self)
        .method("__next__", &next_item)
        .method("__len__", &length)
        .property("progress", &progress)
        .build();
}
