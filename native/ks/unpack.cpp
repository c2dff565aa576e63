// Tuple unpacking as the host's `a, b = value` does it (see the last block of toolkit.hpp).
#include "toolkit.hpp"

namespace ks {

// Fills out[0..count) with new references and returns true; on false a Python exception is set and
// no entry of out holds a reference.
bool detail::unpack_any(PyObject* value, Py_ssize_t count, PyObject** out) {
    if ((PyTuple_CheckExact(value) || PyList_CheckExact(value)) && Py_SIZE(value) == count) {
        bool tuple = PyTuple_CheckExact(value);
        for (Py_ssize_t i = 0; i < count; ++i) {
            out[i] = Py_NewRef(tuple ? PyTuple_GET_ITEM(value, i) : PyList_GET_ITEM(value, i));
        }
        return true;
    }
    PyObject* iterator = PyObject_GetIter(value);
    if (!iterator) {
        // Only a type with neither __iter__ nor sequence support gets this message; a TypeError
        // raised inside a real __iter__ passes through unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(value)->tp_iter && !PySequence_Check(value)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value)->tp_name);
        }
        return false;
    }
    Py_ssize_t got = 0;
    for (; got < count; ++got) {
        out[got] = PyIter_Next(iterator);
        if (!out[got]) break;
    }
    bool ok = false;
    if (got < count) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", count, got);
        }
    } else if (PyObject* extra = PyIter_Next(iterator)) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", count);
    } else {
        // The last PyIter_Next may have raised instead of ending.
        ok = !PyErr_Occurred();
    }
    Py_DECREF(iterator);
    if (!ok) {
        // Only the got items taken are released; out[got] is null.
        for (Py_ssize_t i = 0; i < got; ++i) Py_CLEAR(out[i]);
    }
    return ok;
}

}  // namespace ks
