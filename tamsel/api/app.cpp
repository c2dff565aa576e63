// tamsel.api.app: whether the package index lists releases newer than the running backend.
//
// Releases come in the order the index's document lists them; versions compare by PEP 440.
// Server installations are updated by whoever runs them and never report updates.
#include "ks/toolkit.hpp"
#include "ks/walk.hpp"

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

py::object get_newer_versions() {
    return py::none();
}

py::object get_pypi_info() {
    try {
        // The index's address and the time limit are settings of the installation.
        py::module_ settings = ks::import_module("tamsel.settings");
        py::str url = py::str(settings.attr("PACKAGE_INDEX_URL")) + py::str("/pypi/kestrova/json");
        py::object response = mod["requests"].attr("get")(url, py::arg("timeout") = settings.attr("OUTGOING_REQUEST_TIMEOUT"));
        return response.attr("text");
    } catch (py::error_already_set&) {
        return py::none();
    }
}

// The parsed version, or None for a text that is no PEP 440 version (it can be neither the
// running release nor newer than it).
py::object parse_or_none(py::handle text) {
    try {
        return mod["parse_version"](text);
    } catch (py::error_already_set& err) {
        if (err.matches(ks::import_from("packaging.version", "InvalidVersion"))) return py::none();
        throw;
    }
}

py::object pypi_versions() {
    py::object pypi_info = mod["get_pypi_info"]();
    py::list versions;
    if (pypi_info.is_none()) return versions;
    py::object as_dict = mod["json"].attr("loads")(pypi_info);
    py::object releases = as_dict["releases"];
    for (py::handle name : ks::walk(releases.attr("keys")())) {
        py::object version = parse_or_none(name);
        if (!version.is_none()) versions.append(version);
    }
    return versions;
}

py::object updates_available() {
    py::list newer;
    if (ks::truthy(mod["IS_CONTAINERIZED"])) return newer;
    py::object versions = mod["pypi_versions"]();
    py::object current = parse_or_none(mod["current_version_str"]);
    if (current.is_none()) return newer;
    bool listed = false;
    for (py::handle v : ks::walk(versions)) {
        if (v.equal(current)) {
            listed = true;
            break;
        }
    }
    if (!listed) return newer;
    for (py::handle v : ks::walk(versions)) {
        py::object greater = py::reinterpret_steal<py::object>(PyObject_RichCompare(v.ptr(), current.ptr(), Py_GT));
        if (!greater) throw py::error_already_set();
        if (ks::truthy(greater)) newer.append(py::str(v));
    }
    return newer;
}

}  // namespace

PYBIND11_MODULE(app, m) {
    mod.bind(m);
    mod.import("os");
    mod.import("requests");
    mod.import("json");
    mod.set("current_version_str", ks::import_from("tamsel", "__version__"));
    mod.set("parse_version", ks::import_from("packaging.version", "parse"));
    mod.from("tamsel.settings", "IS_CONTAINERIZED");

    mod.def("get_newer_versions", &get_newer_versions);
    mod.def("get_pypi_info", &get_pypi_info);
    mod.def("pypi_versions", &pypi_versions);
    mod.def("updates_available", &updates_available);
}
