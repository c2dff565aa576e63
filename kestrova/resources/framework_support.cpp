// kestrova.resources.framework_support: prepares the kernel process for TensorFlow.
//
// TensorFlow Hub keeps its downloads in the folder named by TFHUB_CACHE_DIR; the backend decides
// where that folder is, so that every kernel of an installation shares one cache. GPU memory
// growth is switched on only when asked for: it must happen before TensorFlow touches a device.
#include "ks/toolkit.hpp"

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

const char* const kEnvFailure = "Failed to set the tfhub environment variable.";

void init(py::object self, py::object tamsel, py::object enable_tf_gpu_memory_growth) {
    self.attr("_tamsel") = tamsel;
    self.attr("_enable_tf_gpu_memory_growth") = enable_tf_gpu_memory_growth;
}

py::object enable_tf_gpu_memory_growth(py::object self) {
    return self.attr("_enable_tf_gpu_memory_growth");
}

py::object get_tfhub_cache_directory(py::object self, py::object request_scope) {
    // A backend that cannot answer must not keep the kernel from starting: it goes on without
    // the shared cache folder.
    try {
        return self.attr("_tamsel").attr("get_tf_hub_cache_dir")(request_scope);
    } catch (py::error_already_set& err) {
        ks::log_exception(mod["logger"], py::str("Failed getting the tfhub cache directory from the backend."), err);
        return py::none();
    }
}

py::object set_tf_dependencies(py::object self, py::object request_scope) {
    self.attr("set_tfhub_env_var")(request_scope);
    self.attr("_maybe_allow_memory_growth_on_gpus")();
    return py::none();
}

py::object set_tfhub_env_var(py::object self, py::object request_scope) {
    try {
        py::object answer = self.attr("get_tfhub_cache_directory")(request_scope);
        if (answer.is_none()) {
            // The fetch failed and has been logged with its cause; the variable keeps its value
            // and the process goes on, as with an answer that names no folder.
            mod["logger"].attr("error")(kEnvFailure);
            return py::none();
        }
        mod["os"].attr("environ")["TFHUB_CACHE_DIR"] = answer["tf_hub_cache_dir"];
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_KeyError)) throw;
        ks::log_exception(mod["logger"], py::str(kEnvFailure), err);
    }
    return py::none();
}

py::object maybe_allow_memory_growth_on_gpus(py::object self) {
    if (!ks::truthy(self.attr("_enable_tf_gpu_memory_growth"))) return py::none();
    try {
        mod["utils"].attr("allow_memory_growth_on_gpus")();
    } catch (py::error_already_set& err) {
        // TensorFlow refuses the change once its devices are set up: growth is then on already.
        if (!err.matches(PyExc_RuntimeError)) throw;
        mod["logger"].attr("info")("Memory growth already enabled.");
    }
    return py::none();
}

}  // namespace

PYBIND11_MODULE(framework_support, m) {
    mod.bind(m);
    mod.import("logging");
    mod.import("os");
    mod.import("kestrova.utils", "utils");
    mod.module_logger();

    ks::ClassBuilder(mod, "TensorflowSupportAccess")
        .method("__init__", &init, py::arg("tamsel"), py::arg("enable_tf_gpu_memory_growth") = false)
        .property("enable_tf_gpu_memory_growth", &enable_tf_gpu_memory_growth)
        .method("get_tfhub_cache_directory", &get_tfhub_cache_directory, py::arg("request_scope"))
        .method("set_tf_dependencies", &set_tf_dependencies, py::arg("request_scope"))
        .method("set_tfhub_env_var", &set_tfhub_env_var, py::arg("request_scope"))
        .method("_maybe_allow_memory_growth_on_gpus", &maybe_allow_memory_growth_on_gpus)
        .build();
}
