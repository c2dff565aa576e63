// kestrova.tracking.fit_halted: the usage event of a training run that the user stops.
#include "ks/toolkit.hpp"
#include "fit_payload.hpp"

namespace py = pybind11;

namespace {

// Module reference that `send_fit_halted` hands to the payload builder; the names imported into it
// at module init are in place before any call can reach it.
ks::ModuleRef mod;

py::object send_fit_halted(py::object tracker, py::object request_scope, py::object model_id,
                           py::object graph_spec, py::object training_duration, py::object dataset_size,
                           py::object sample_size, py::object num_iters_completed,
                           py::object num_epochs_completed, py::object batch_size,
                           py::object data_units_iter_based, py::object data_units_epoch_based,
                           py::object model_params, py::object trainable_params, py::object progress,
                           py::object all_output_summaries) {
    // The shared builder also takes the key under which the run's `progress` is stored. If
    // building fails, the exception leaves before the emit, so no event is sent.
    py::dict payload = tracking::fit_end_payload(
        mod, model_id, graph_spec, training_duration, dataset_size, sample_size, num_iters_completed,
        num_epochs_completed, batch_size, data_units_iter_based, data_units_epoch_based, model_params,
        trainable_params, "progress", progress, all_output_summaries);
    // Emitted under the request's scope only after the whole payload is built.
    tracker.attr("emit")("fit-halted", request_scope, payload);
    return py::none();
}

}  // namespace

PYBIND11_MODULE(fit_halted, m) {
    // If any import below fails, the exception ends module init, so importing this module fails.
    mod.bind(m);
    mod.from("kestrova.tracking.utils", "get_layer_counts");
    mod.from("kestrova.tracking.utils", "aggregate_summaries");
    mod.from("kestrova.tracking.utils", "get_tool_version");

    // The sixteen `py::arg` names follow the C++ parameters in order, since pybind11 matches them
    // by position.
    mod.def("send_fit_halted", &send_fit_halted, py::arg("tracker"), py::arg("request_scope"),
            py::arg("model_id"), py::arg("graph_spec"), py::arg("training_duration"),
            py::arg("dataset_size"), py::arg("sample_size"), py::arg("num_iters_completed"),
            py::arg("num_epochs_completed"), py::arg("batch_size"), py::arg("data_units_iter_based"),
            py::arg("data_units_epoch_based"), py::arg("model_params"), py::arg("trainable_params"),
            py::arg("progress"), py::arg("all_output_summaries"));
}
