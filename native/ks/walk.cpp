// Loops over containers a caller handed in (see walk.hpp).
#include "walk.hpp"

namespace ks {

// The Walk keeps its own reference, so the container outlives the loop even if the caller drops
// theirs.
Walk::Walk(py::handle iterable) : held_(py::reinterpret_borrow<py::object>(iterable)) {}

Walk::iterator Walk::begin() const {
    iterator it;
    if (PyList_CheckExact(held_.ptr()) || PyTuple_CheckExact(held_.ptr())) {
        // Borrowed: held_ keeps it alive, so the Walk must outlive its iterators.
        it.sequence_ = held_.ptr();
    } else {
        it.iterator_ = py::reinterpret_steal<py::object>(PyObject_GetIter(held_.ptr()));
        if (!it.iterator_) throw py::error_already_set();
    }
    // The first item is read at once, so an empty container gives an iterator that already equals
    // end().
    it.advance();
    return it;
}

void Walk::iterator::advance() {
    if (sequence_) {
        // The length is read anew at each step: the body may have shortened the list.
        bool list = PyList_CheckExact(sequence_);
        Py_ssize_t size = list ? PyList_GET_SIZE(sequence_) : PyTuple_GET_SIZE(sequence_);
        if (next_ >= size) {
            // After reading item 0 (next_ is 1), a body that shrinks a 3-item list to 1 ends the
            // walk here.
            item_ = py::object();
            return;
        }
        item_ = py::reinterpret_borrow<py::object>(list ? PyList_GET_ITEM(sequence_, next_)
                                                        : PyTuple_GET_ITEM(sequence_, next_));
        ++next_;
        return;
    }
    item_ = py::reinterpret_steal<py::object>(PyIter_Next(iterator_.ptr()));
    if (!item_ && PyErr_Occurred()) throw py::error_already_set();
}

py::tuple snapshot(py::handle iterable) {
    // An exact tuple cannot change and is shared; a tuple subclass is copied.
    if (PyTuple_CheckExact(iterable.ptr())) return py::reinterpret_borrow<py::tuple>(iterable);
    PyObject* copy = PySequence_Tuple(iterable.ptr());
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::tuple>(copy);
}

namespace {

py::object items_of(py::handle dict) {
    if (!PyDict_Check(dict.ptr())) throw py::type_error("entries() takes a dict");
    PyObject* items = PyDict_Items(dict.ptr());
    if (!items) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(items);
}

}  // namespace

Entries::Entries(py::handle dict) : walk_(items_of(dict)) {}

}  // namespace ks
