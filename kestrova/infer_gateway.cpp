// kestrova.infer_gateway: the kernel's facade for serving and testing models.
//
// The facade does no serving or testing itself: a start takes a session id from the session's
// store, enqueues the named task and answers at once; polls read the store's latest record, and
// stopping a served model is a message on the broker for whichever worker serves it.
#include "ks/toolkit.hpp"

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

// Keeps the collaborators for later calls. A max_serving_ttl of None means start_serving puts no
// cap on the ttl.
void init(py::object self, py::object task_executor, py::object message_broker, py::object testing_results_access,
          py::object serving_results_access, py::object max_serving_ttl) {
    self.attr("_task_executor") = task_executor;
    self.attr("_message_broker") = message_broker;
    self.attr("_testing_results_access") = testing_results_access;
    self.attr("_serving_results_access") = serving_results_access;
    self.attr("_max_serving_ttl") = max_serving_ttl;
}

// Only records the request and returns a fresh serving session id, before any serving has
// happened; progress is read later through get_serving_status. The cap uses Python's > on ttl, so
// ttl and the cap must be comparable. Example: cap 3600 and ttl 7200 raise ValueError("ttl cannot
// exceed 3600"), while ttl 3600 passes.
py::object start_serving(py::object self, py::object request_scope, py::object serving_settings,
                         py::object dataset_settings_dict, py::object model_id, py::object training_session_id,
                         py::object model_name, py::object ttl, py::object graph_settings, py::object logrocket_url) {
    py::object max_serving_ttl = self.attr("_max_serving_ttl");
    // Checked before anything else: a refused session gets no id and no task.
    if (!max_serving_ttl.is_none() && ttl > max_serving_ttl) {
        throw py::value_error("ttl cannot exceed " + std::string(py::str(max_serving_ttl)));
    }
    // The serving store's new_id takes the request scope and model id, unlike the testing store's
    // new_id, which takes no arguments.
    py::object serving_session_id = self.attr("_serving_results_access").attr("new_id")(request_scope, model_id);
    // The positional order here is the order in which "serving_task" receives its arguments, with
    // the session id placed after model_name and before ttl. graph_settings and logrocket_url are
    // passed by keyword.
    self.attr("_task_executor").attr("enqueue")("serving_task", request_scope, serving_settings, dataset_settings_dict,
                                                model_id, training_session_id, model_name, serving_session_id, ttl,
                                                py::arg("logrocket_url") = logrocket_url,
                                                py::arg("graph_settings") = graph_settings);
    return serving_session_id;
}

py::object get_serving_status(py::object self, py::object serving_session_id) {
    // Passes the store's latest record through unchanged, whatever shape the store gives it.
    return self.attr("_serving_results_access").attr("get_latest")(serving_session_id);
}

py::object get_serving_file(py::object self, py::object serving_session_id) {
    return self.attr("_serving_results_access").attr("get_served_zip")(serving_session_id);
}

// Fire and forget: nothing waits for a worker to act. The broker gets {"event": "serving-stop",
// "payload": {"serving_session_id": id}}.
void stop_serving(py::object self, py::object serving_session_id) {
    py::dict payload;
    payload["serving_session_id"] = serving_session_id;
    py::dict message;
    message["event"] = "serving-stop";
    message["payload"] = payload;
    self.attr("_message_broker").attr("publish")(message);
}

py::object start_testing(py::object self, py::object request_scope, py::object models_info, py::object tests,
                         py::object logrocket_url) {
    // The id comes before the enqueue, so the task and any poll share one key.
    py::object testing_session_id = self.attr("_testing_results_access").attr("new_id")();
    self.attr("_task_executor").attr("enqueue")("testing_task", request_scope, testing_session_id, models_info, tests,
                                                py::arg("logrocket_url") = logrocket_url);
    return testing_session_id;
}

py::object get_testing_status(py::object self, py::object testing_session_id) {
    py::object record = self.attr("_testing_results_access").attr("get_latest")(testing_session_id);
    // A missing or empty record reads as an empty status rather than an error.
    if (!ks::truthy(record)) return py::dict();
    // The record's own status mapping, with the record's error set in it (no copy).
    py::object status = record.attr("get")("status", py::dict());
    // "error" is always written, as None when the record has no error.
    status[py::str("error")] = record.attr("get")("error");
    return status;
}

py::object get_testing_results(py::object self, py::object testing_session_id) {
    py::object record = self.attr("_testing_results_access").attr("get_latest")(testing_session_id);
    if (!ks::truthy(record)) return py::dict();
    // Indexed, not read with get: unlike the status, a missing "results" entry is not given a
    // default.
    return record[py::str("results")];
}

}  // namespace

PYBIND11_MODULE(infer_gateway, m) {
    mod.bind(m);
    mod.import("os");
    mod.import("sys");
    mod.import("logging");
    mod.module_logger();

    // The defaults shape the Python API: no ttl cap, graph_settings None and logrocket_url ""
    // unless the caller gives them.
    ks::ClassBuilder(mod, "InferGateway")
        .method("__init__", &init, py::arg("task_executor"), py::arg("message_broker"),
                py::arg("testing_results_access"), py::arg("serving_results_access"),
                py::arg("max_serving_ttl") = py::none())
        .method("start_serving", &start_serving, py::arg("request_scope"), py::arg("serving_settings"),
                py::arg("dataset_settings_dict"), py::arg("model_id"), py::arg("training_session_id"),
                py::arg("model_name"), py::arg("ttl"), py::arg("graph_settings") = py::none(),
                py::arg("logrocket_url") = "")
        .method("get_serving_status", &get_serving_status, py::arg("serving_session_id"))
        .method("get_serving_file", &get_serving_file, py::arg("serving_session_id"))
        .method("stop_serving", &stop_serving, py::arg("serving_session_id"))
        .method("start_testing", &start_testing, py::arg("request_scope"), py::arg("models_info"), py::arg("tests"),
                py::arg("logrocket_url") = "")
        .method("get_testing_status", &get_testing_status, py::arg("testing_session_id"))
        .method("get_testing_results", &get_testing_results, py::arg("testing_session_id"))
        .build();
}
