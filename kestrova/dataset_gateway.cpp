// kestrova.dataset_gateway: the kernel's facade for dataset work.
//
// Preprocessing never runs inside a request: a start names the session by the content hash of
// its settings, enqueues the work and answers at once; polls read the session's latest record.
// Equal settings name the same session, so the gateway keeps no table of its own.
#include "ks/toolkit.hpp"

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

// Stores the four collaborators as given, without checks; each method below reaches its work only
// through them.
void init(py::object self, py::object task_executor, py::object event_tracker, py::object results_access,
          py::object dataset_access) {
    self.attr("_task_executor") = task_executor;
    self.attr("_event_tracker") = event_tracker;
    self.attr("_results_access") = results_access;
    self.attr("_dataset_access") = dataset_access;
}

// The session id is the settings' content hash, so starting twice with equal settings enqueues
// twice under one id. A settings dict that DatasetSettings.from_dict rejects raises here, before
// anything is enqueued.
py::object start_preprocessing(py::object self, py::object request_scope, py::object settings_dict,
                               py::object logrocket_url) {
    py::object dataset_settings = mod["DatasetSettings"].attr("from_dict")(settings_dict);
    py::object preprocessing_session_id = dataset_settings.attr("compute_hash")();
    // The worker gets the settings as the caller sent them and parses them itself.
    self.attr("_task_executor").attr("enqueue")("preprocessing_task", request_scope, settings_dict,
                                                preprocessing_session_id,
                                                py::arg("logrocket_url") = logrocket_url);
    return preprocessing_session_id;
}

// Answers (status, present, complete, error) from the session's latest record. With no record yet:
// status None, so present is False, complete is None == "complete", False, error None, and the
// status shown becomes "Waiting for data...".
py::object get_preprocessing_status(py::object self, py::object preprocessing_session_id) {
    py::object results = self.attr("_results_access").attr("get_results")(preprocessing_session_id);
    const bool has_record = ks::truthy(results);
    py::object status_message = has_record ? results.attr("get")("status") : py::none();
    const bool is_present = !status_message.is_none();
    // Compared before the placeholder text is put in, so a missing status never reads as complete;
    // the comparison's own result object is what the tuple carries.
    py::object is_complete = py::reinterpret_steal<py::object>(
        PyObject_RichCompare(status_message.ptr(), py::str("complete").ptr(), Py_EQ));
    // A null result means the comparison raised; its Python error is passed on as is.
    if (!is_complete) throw py::error_already_set();
    // Read only when a record exists, so a missing record and a record without an error both give
    // None.
    py::object error = has_record ? results.attr("get")("error") : py::none();
    if (status_message.is_none()) status_message = py::str("Waiting for data...");
    return py::make_tuple(status_message, py::bool_(is_present), is_complete, error);
}

// Returns the datatypes the inferrer gives for the dataset's dataframe, then reports the choice as
// a usage event when the request has a user id and a dataset id.
py::object infer_datatypes(py::object self, py::object request_scope, py::object dataset_id) {
    py::object datatypes;
    try {
        py::object df = self.attr("_dataset_access").attr("get_dataframe")(request_scope, dataset_id);
        py::object inferrer = mod["TypeInferrer"].attr("with_default_settings")();
        datatypes = inferrer.attr("get_valid_and_default_datatypes_for_dataframe")(df);
    } catch (py::error_already_set& err) {
        // Only a ValueError from loading or inference is wrapped as a KernelError carrying a
        // user-facing message; any other error propagates unchanged.
        if (!err.matches(PyExc_ValueError)) throw;
        ks::Handling handling(err);
        py::object error = mod["KernelError"].attr("from_exception")(
            ks::caught_exception(err), py::arg("message") = "Couldn't get data types because the Kernel responded with an error");
        ks::raise(error);
    }

    // Only a known user's choice of a known dataset is a usage event.
    if (ks::truthy(request_scope.attr("user_unique_id")) && ks::truthy(dataset_id)) {
        py::object dataset_access = self.attr("_dataset_access");
        // Whether the dataset is the platform's own and where it lives are fetched only for the
        // event, after inference has succeeded.
        py::object is_krova_sourced = dataset_access.attr("is_kestrova_sourced")(request_scope, dataset_id);
        py::object path = dataset_access.attr("get_location")(request_scope, dataset_id);
        mod["tracking"].attr("send_data_chosen")(self.attr("_event_tracker"), request_scope, path, is_krova_sourced,
                                                 dataset_id);
    }
    return datatypes;
}

}  // namespace

PYBIND11_MODULE(dataset_gateway, m) {
    mod.bind(m);
    mod.import("os");
    mod.import("logging");
    mod.import("pandas", "pd");
    mod.from("kestrova.data.base", "DataLoader");
    mod.from("kestrova.data.settings", "DatasetSettings");
    mod.from("kestrova.data.type_inference", "TypeInferrer");
    mod.from("kestrova.utils", "KernelError");
    mod.import("kestrova.tracking", "tracking");
    mod.import("kestrova.utils", "utils");
    mod.import("kestrova.data.utils", "data_utils");
    mod.module_logger();

    // The Python class: logrocket_url is optional and defaults to an empty string.
    ks::ClassBuilder(mod, "DatasetGateway")
        .method("__init__", &init, py::arg("task_executor"), py::arg("event_tracker"), py::arg("results_access"),
                py::arg("dataset_access"))
        .method("start_preprocessing", &start_preprocessing, py::arg("request_scope"), py::arg("settings_dict"),
                py::arg("logrocket_url") = "")
        .method("get_preprocessing_status", &get_preprocessing_status, py::arg("preprocessing_session_id"))
        .method("infer_datatypes", &infer_datatypes, py::arg("request_scope"), py::arg("dataset_id"))
        .build();
}
