// kestrova.prep_gateway: the worker body of a preprocessing session.
//
// The session's record in the store is the only thing the polling side sees, so every change
// writes a whole new record: "Initializing preprocessing...", one progress text per report, and
// at last "complete" with the metadata or "failed" with the error. A failure never reaches the
// task runner: it is logged, stored and reported, and the run ends normally.
#include "ks/toolkit.hpp"

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

void init(py::object self, py::object dataset_access, py::object results_access) {
    self.attr("_dataset_access") = dataset_access;
    self.attr("_results_access") = results_access;
}

// "Step 1/3 for feature 'B': building A pipeline", or, with a sample count,
// "Step 1/3 for feature 'B': building A pipeline' [0 / 10 samples processed]".
py::str progress_text(py::handle status, py::handle feature_name, py::handle total_steps,
                      py::handle steps_completed, py::handle index, py::handle size) {
    // Built as str throughout: a feature name is the caller's text, whatever characters it holds.
    auto text = [](PyObject* made) {
        if (!made) throw py::error_already_set();
        return py::reinterpret_steal<py::str>(made);
    };
    py::str steps = text(PyUnicode_FromFormat("Step %S/%S for feature '%S': building %S pipeline", steps_completed.ptr(),
                                              total_steps.ptr(), feature_name.ptr(), status.ptr()));
    if (index.is_none() || !ks::truthy(size)) return steps;
    py::str samples = text(PyUnicode_FromFormat("' [%S / %S samples processed]", index.ptr(), size.ptr()));
    return text(PyUnicode_Concat(steps.ptr(), samples.ptr()));
}

// The progress callback of one session: made anew for every run, it writes to that run's
// record only.
py::object make_on_status_updated(py::object self, py::object preprocessing_session_id) {
    py::object results_access = self.attr("_results_access");
    // The callback keeps the store and the session id where the cycle collector sees them.
    auto on_status_updated = [](py::tuple captured, py::object status, py::object feature_name,
                                py::object total_steps, py::object steps_completed, py::object index, py::object size) {
        py::str status_message = progress_text(status, feature_name, total_steps, steps_completed, index, size);
        captured[0].attr("set_results")(captured[1], status_message, py::arg("metadata") = py::none());
    };
    return mod.closure("on_status_updated", "PreprocessingSessionInterface._run_internal.<locals>.on_status_updated",
                       py::make_tuple(results_access, preprocessing_session_id), on_status_updated,
                       py::arg("status"), py::arg("feature_name"), py::arg("total_steps"), py::arg("steps_completed"),
                       py::arg("index") = py::none(), py::arg("size") = py::none());
}

void run_internal(py::object self, py::object request_scope, py::object dataset_settings_dict,
                  py::object preprocessing_session_id) {
    py::object results_access = self.attr("_results_access");
    py::object dataset_settings = mod["DatasetSettings"].attr("from_dict")(dataset_settings_dict);
    results_access.attr("set_results")(preprocessing_session_id, "Initializing preprocessing...");

    py::object df = self.attr("_dataset_access").attr("get_dataframe")(
        request_scope, dataset_settings.attr("dataset_id"),
        py::arg("fix_paths_for") = dataset_settings.attr("file_based_features"));
    df = mod["DataFrameResolver"].attr("resolve_dataframe")(df, dataset_settings_dict);
    if (df.is_none()) throw py::value_error("Invalid dataframe!");

    py::object on_status_updated = make_on_status_updated(self, preprocessing_session_id);
    py::object metadata = mod["DataLoader"].attr("compute_metadata")(
        df, dataset_settings, py::arg("num_repeats") = dataset_settings.attr("num_recommended_repeats"),
        py::arg("on_status_updated") = on_status_updated);
    results_access.attr("set_results")(preprocessing_session_id, "complete", py::arg("metadata") = metadata);
}

void run(py::object self, py::object request_scope, py::object dataset_settings_dict,
         py::object preprocessing_session_id, py::object logrocket_url) {
    try {
        self.attr("_run_internal")(request_scope, dataset_settings_dict, preprocessing_session_id);
    } catch (py::error_already_set& err) {
        // Interrupts and exit requests are not the session's failure: they end the run as they are.
        if (!ks::is_exception(err)) throw;
        ks::Handling handling(err);
        ks::log_exception(mod["logger"], py::str("Exception in preprocessing session interface!"), err);
        py::object e = ks::caught_exception(err);
        py::object error = mod["KernelError"].attr("from_exception")(e,
                                                                     py::arg("message") = "Error during preprocessing!");
        self.attr("_results_access").attr("set_results")(preprocessing_session_id, "failed",
                                                         py::arg("error") = error.attr("to_dict")());
        // The report gets its own scope; the caller's stays as it was.
        request_scope = request_scope.attr("push")(py::arg("preprocessing_session_id") = preprocessing_session_id,
                                                   py::arg("dataset_settings_dict") = dataset_settings_dict,
                                                   py::arg("logrocket_url") = logrocket_url);
        mod["utils"].attr("send_ex_to_sentry")(e, request_scope);
    }
}

}  // namespace

PYBIND11_MODULE(prep_gateway, m) {
    mod.bind(m);
    mod.import("os");
    mod.import("logging");
    mod.import("pandas", "pd");
    mod.import("kestrova.settings", "settings");
    mod.from("kestrova.data.base", "DataLoader");
    mod.from("kestrova.data.settings", "DatasetSettings");
    mod.from("kestrova.utils", "KernelError");
    mod.import("kestrova.data.utils", "data_utils");
    mod.import("kestrova.utils", "utils");
    mod.from("kestrova.data.resolvers", "DataFrameResolver");
    mod.module_logger();

    ks::ClassBuilder(mod, "PreprocessingSessionInterface")
        .method("__init__", &init, py::arg("dataset_access"), py::arg("results_access"))
        .method("run", &run, py::arg("request_scope"), py::arg("dataset_settings_dict"),
                py::arg("preprocessing_session_id"), py::arg("logrocket_url") = "")
        .method("_run_internal", &run_internal, py::arg("request_scope"), py::arg("dataset_settings_dict"),
                py::arg("preprocessing_session_id"))
        .build();
}
