// kshared._jsoncheck: the walk of `kshared.jsondepth.check`, natively.
//
// A parsed body of many small objects has hundreds of thousands of containers and texts; walked
// in Python the check cost twice the parse itself. The walk is the Python one step for step
// (the same stack, the same order), so a body with more than one fault names the same one.
// Nothing here runs Python code, so the borrowed references stay valid for the whole walk.
#include "ks/toolkit.hpp"

#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

constexpr int FINE = 0;
constexpr int TOO_DEEP = 1;
constexpr int NOT_UNICODE = 2;

template <typename Unit>
bool has_surrogate(const Unit* units, Py_ssize_t length) {
    bool found = false;
    for (Py_ssize_t i = 0; i < length; ++i) found |= (units[i] >= 0xD800 && units[i] <= 0xDFFF);
    return found;
}

// Whether `text` encodes as UTF-8: a str holds a surrogate code point only when it is a lone one.
bool is_unicode(PyObject* text) {
    if (PyUnicode_READY(text) < 0) throw py::error_already_set();
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_2BYTE_KIND:
            return !has_surrogate(PyUnicode_2BYTE_DATA(text), PyUnicode_GET_LENGTH(text));
        case PyUnicode_4BYTE_KIND:
            return !has_surrogate(PyUnicode_4BYTE_DATA(text), PyUnicode_GET_LENGTH(text));
        default:  // one byte per character: below any surrogate
            return true;
    }
}

bool is_walked(PyObject* item) { return PyUnicode_Check(item) || PyDict_Check(item) || PyList_Check(item); }

int fault(py::handle value, long max_depth) {
    std::vector<std::pair<PyObject*, long>> stack{{value.ptr(), 1}};
    while (!stack.empty()) {
        auto [item, depth] = stack.back();
        stack.pop_back();
        if (PyUnicode_Check(item)) {
            if (!is_unicode(item)) return NOT_UNICODE;
            continue;
        }
        if (!PyDict_Check(item) && !PyList_Check(item)) continue;
        if (depth > max_depth) return TOO_DEEP;
        if (PyDict_Check(item)) {
            Py_ssize_t position = 0;
            PyObject *key, *entry;
            while (PyDict_Next(item, &position, &key, &entry)) {
                // Keys of a parsed body are text; a caller's own dictionary may hold others.
                if (PyUnicode_Check(key) && !is_unicode(key)) return NOT_UNICODE;
                if (is_walked(entry)) stack.emplace_back(entry, depth + 1);
            }
        } else {
            const Py_ssize_t size = PyList_GET_SIZE(item);
            for (Py_ssize_t i = 0; i < size; ++i) {
                PyObject* entry = PyList_GET_ITEM(item, i);
                if (is_walked(entry)) stack.emplace_back(entry, depth + 1);
            }
        }
    }
    return FINE;
}

}  // namespace

PYBIND11_MODULE(_jsoncheck, m) {
    m.doc() = "The nesting and Unicode check of a parsed JSON value (see kshared.jsondepth).";
    m.attr("FINE") = FINE;
    m.attr("TOO_DEEP") = TOO_DEEP;
    m.attr("NOT_UNICODE") = NOT_UNICODE;
    m.def("fault", &fault, py::arg("value"), py::arg("max_depth"),
          "FINE, or the first fault the walk of `value` meets: TOO_DEEP or NOT_UNICODE.");
}
