// kestrova.caching.slim_cache: a key/value cache bounded by a number of entries and pruned by
// least-recent use. Keys are unique keys, typically the hash of a layer spec and its
// dependencies.
#include "ks/toolkit.hpp"

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

// ---------------------------------------------------------------------------------------------
// ListEntry

void entry_init(py::object self, py::object key, py::object value) {
    self.attr("key") = key;
    self.attr("value") = value;
    self.attr("prev") = py::none();
    self.attr("next_") = py::none();
}

// ---------------------------------------------------------------------------------------------
// DoublyLinkedList: the recency order, most recent at the head.

void list_init(py::object self) {
    self.attr("head") = py::none();
    self.attr("tail") = py::none();
}

py::object push(py::object self, py::object key, py::object value) {
    py::object entry = mod["ListEntry"](key, value);
    py::object head = self.attr("head");
    entry.attr("next_") = head;
    if (!head.is_none()) head.attr("prev") = entry;
    if (self.attr("tail").is_none()) self.attr("tail") = entry;
    self.attr("head") = entry;
    return entry;
}

py::object drop_tail(py::object self) {
    py::object dropped = self.attr("tail");
    py::object prev = dropped.attr("prev");
    if (!prev.is_none()) {
        self.attr("tail") = prev;
        prev.attr("next_") = py::none();
    } else {
        self.attr("head") = py::none();
        self.attr("tail") = py::none();
    }
    // The dropped entry keeps its own links.
    return dropped;
}

py::object move_up(py::object self, py::object entry) {
    py::object prev = entry.attr("prev");
    py::object next = entry.attr("next_");
    if (!prev.is_none()) prev.attr("next_") = next;
    if (!next.is_none()) next.attr("prev") = prev;
    if (py::object(self.attr("head")).is(entry)) self.attr("head") = next;
    if (py::object(self.attr("tail")).is(entry)) self.attr("tail") = prev;
    return self.attr("push")(entry.attr("key"), entry.attr("value"));
}

// ---------------------------------------------------------------------------------------------
// SlimCache

void cache_init(py::object self, py::object max_size) {
    self.attr("_map") = py::dict();
    self.attr("_list") = mod["DoublyLinkedList"]();
    self.attr("_max_size") = max_size;
}

void insert_and_maybe_purge(py::object self, py::object key, py::object value) {
    py::object map = self.attr("_map");
    py::object list = self.attr("_list");
    if (ks::contains(map, key)) {
        // A present key only becomes the most recent: the value stored first stays.
        map[key] = list.attr("move_up")(map[key]);
    } else {
        map[key] = list.attr("push")(key, value);
    }
    py::object max_size = self.attr("_max_size");
    if (!max_size.is_none() && py::int_(py::len(map)) > max_size) {
        py::object dropped = list.attr("drop_tail")();
        if (PyObject_DelItem(map.ptr(), dropped.attr("key").ptr()) < 0) throw py::error_already_set();
    }
}

void put(py::object self, py::object key, py::object value) {
    self.attr("_insert_and_maybe_purge")(key, value);
}

py::object get(py::object self, py::object key) {
    if (key.is_none()) return py::none();
    py::object map = self.attr("_map");
    if (!ks::contains(map, key)) return py::none();
    py::object entry = map[key];
    py::object value = entry.attr("value");
    map[key] = self.attr("_list").attr("move_up")(entry);
    return value;
}

bool cache_contains(py::object self, py::object key) {
    if (key.is_none()) return false;
    return ks::contains(self.attr("_map"), key);
}

py::object cache_len(py::object self) {
    return py::int_(py::len(self.attr("_map")));
}

py::object size(py::object self) {
    return py::int_(py::len(self));
}

}  // namespace

PYBIND11_MODULE(slim_cache, m) {
    mod.bind(m);
    mod.import("logging");
    py::object BaseCache = mod.from("kestrova.caching.base", "BaseCache");
    mod.module_logger();

    ks::ClassBuilder(mod, "ListEntry")
        .method("__init__", &entry_init, py::arg("key"), py::arg("value"))
        .build();

    ks::ClassBuilder(mod, "DoublyLinkedList")
        .method("__init__", &list_init)
        .method("push", &push, py::arg("key"), py::arg("value"))
        .method("drop_tail", &drop_tail)
        .method("move_up", &move_up, py::arg("entry"))
        .build();

    ks::ClassBuilder(mod, "SlimCache", {BaseCache})
        .doc("Uses LRU for pruning")
        .method("__init__", &cache_init, py::arg("max_size") = py::none())
        .method("put", &put, py::arg("key"), py::arg("value"), "Inserts a key/value pair into the cache.")
        .method("get", &get, py::arg("key"), "Returns a value if the key is present, None otherwise.")
        .method("__contains__", &cache_contains, py::arg("key"))
        .property("size", &size)
        .method("__len__", &cache_len)
        .method("_insert_and_maybe_purge", &insert_and_maybe_purge, py::arg("key"), py::arg("value"))
        .build();
}
