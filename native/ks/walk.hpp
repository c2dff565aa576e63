// Loops over containers a caller handed in, as Python's `for` walks them.
//
// pybind11's `for (auto item : list)` keeps a raw pointer into the list's items and fixes the end
// when the loop starts, and `for (auto kv : dict)` lends out the entries it reads: code run by the
// body (a hash, a comparison, an allocation that starts the collector, a `__del__`) can empty or
// shrink the container and free what the loop reads next. These walks hold what they read.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace ks {

namespace py = pybind11;

// `for item in iterable:`. A list is re-read by index with the item held, and its current length
// ends the walk, as Python's list iterator does; a tuple is held; anything else (a list subclass
// included) goes through its own `__iter__`. The item stays held until the next step.
//
//     for (py::handle name : ks::walk(names)) { ... }
class Walk {
public:
    explicit Walk(py::handle iterable);

    class iterator {
    public:
        const py::object& operator*() const { return item_; }
        iterator& operator++() {
            advance();
            return *this;
        }
        // Only ever compared with end(): the walk is over when no item is held.
        bool operator!=(const iterator&) const { return static_cast<bool>(item_); }

    private:
        friend class Walk;
        void advance();

        PyObject* sequence_ = nullptr;  // an exact list or tuple, held by the Walk
        py::object iterator_;           // otherwise
        Py_ssize_t next_ = 0;
        py::object item_;
    };

    iterator begin() const;
    iterator end() const { return iterator(); }

private:
    py::object held_;
};

inline Walk walk(py::handle iterable) {
    return Walk(iterable);
}

// `tuple(iterable)`: a snapshot that nothing else can change, for loops that pair the items with
// results by position or walk them twice.
py::tuple snapshot(py::handle iterable);

// `for key, value in list(mapping.items()):` over a dict's entries as they are when the walk
// starts (PyDict_Items: a subclass's own `items` is not consulted, as with PyDict_Next). The
// entry is held while the body runs; the body may change the dict.
//
//     for (auto [key, value] : ks::entries(dict)) { ... }
class Entries {
public:
    explicit Entries(py::handle dict);

    class iterator {
    public:
        std::pair<py::handle, py::handle> operator*() const {
            PyObject* entry = (*walk_).ptr();
            return {PyTuple_GET_ITEM(entry, 0), PyTuple_GET_ITEM(entry, 1)};
        }
        iterator& operator++() {
            ++walk_;
            return *this;
        }
        bool operator!=(const iterator& other) const { return walk_ != other.walk_; }

    private:
        friend class Entries;
        explicit iterator(Walk::iterator walk) : walk_(std::move(walk)) {}
        Walk::iterator walk_;
    };

    iterator begin() const { return iterator(walk_.begin()); }
    iterator end() const { return iterator(walk_.end()); }

private:
    Walk walk_;
};

inline Entries entries(py::handle dict) {
    return Entries(dict);
}

}  // namespace ks
