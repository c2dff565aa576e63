// kestrova.resources.prep_results: the outcome of each preprocessing session, one record per
// session id, kept in a cache handed in by the caller.
//
// The session worker writes a whole new record at every change and the dataset gateway reads
// the latest, so the cache must be one whose `put` replaces what a key holds (a SlimCache keeps
// the first value and would freeze every session at its first status).
#include "ks/toolkit.hpp"

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

void init(py::object self, py::object cache) {
    self.attr("_cache") = cache;
}

void set_results(py::object self, py::object session_id, py::object status, py::object metadata,
                 py::object error) {
    // Always a whole record: a field the caller leaves out is None, whatever was there before.
    py::dict record;
    record["metadata"] = metadata;
    record["status"] = status;
    record["error"] = error;
    self.attr("_cache").attr("put")(session_id, record);
}

py::object get_results(py::object self, py::object session_id) {
    py::object cache = self.attr("_cache");
    if (!ks::contains(cache, session_id)) return py::none();
    return cache.attr("get")(session_id);
}

py::object record_entry(py::object self, py::object session_id, const char* key) {
    py::object results = self.attr("get_results")(session_id);
    if (!ks::truthy(results)) return py::none();
    return results[py::str(key)];
}

py::object get_status(py::object self, py::object session_id) {
    return record_entry(self, session_id, "status");
}

py::object get_metadata(py::object self, py::object session_id) {
    return record_entry(self, session_id, "metadata");
}

}  // namespace

PYBIND11_MODULE(prep_results, m) {
    mod.bind(m);

    ks::ClassBuilder(mod, "PrepResultsAccess")
        .method("__init__", &init, py::arg("cache"))
        .method("set_results", &set_results, py::arg("session_id"), py::arg("status"),
                py::arg("metadata") = py::none(), py::arg("error") = py::none())
        .method("get_results", &get_results, py::arg("session_id"))
        .method("get_status", &get_status, py::arg("session_id"))
        .method("get_metadata", &get_metadata, py::arg("session_id"))
        .build();
}
