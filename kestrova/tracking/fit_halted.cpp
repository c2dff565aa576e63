// kestrova.tracking.fit_halted: the usage event of a training run that the user stops.
#include "ks/toolkit.hpp"

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

py::object send_fit_halted(py::object tracker, py::object request_scope, py::object model_id,
                           py::object graph_spec, py::object training_duration, py::object dataset_size,
                           py::object sample_size, py::object num_iters_completed,
                           py::object num_epochs_completed, py::object batch_size,
                           py::object data_units_iter_based, py::object data_units_epoch_based,
                           py::object model_params, py::object trainable_params, py::object progress,
                           py::object all_output_summaries) {
    py::dict payload;
    payload["model_id"] = model_id;
    payload["dataset_size_bytes"] = dataset_size;
    payload["sample_size"] = sample_size;
    payload["num_iters_completed"] = num_iters_completed;
    payload["num_epochs_completed"] = num_epochs_completed;
    payload["batch_size"] = batch_size;
    payload["data_units_iter_based"] = data_units_iter_based;
    payload["data_units_epoch_based"] = data_units_epoch_based;
    payload["model_params"] = model_params;
    payload["trainable_params"] = trainable_params;
    payload["training_duration"] = training_duration;
    payload["progress"] = progress;
    payload["version"] = mod["get_tool_version"]();

    // The aggregated metrics go in last, so they win over a layer count of the same name.
    payload.attr("update")(mod["get_layer_counts"](graph_spec));
    payload.attr("update")(mod["aggregate_summaries"](all_output_summaries));

    tracker.attr("emit")("fit-halted", request_scope, payload);
    return py::none();
}

}  // namespace

PYBIND11_MODULE(fit_halted, m) {
    mod.bind(m);
    mod.from("kestrova.tracking.utils", "get_layer_counts");
    mod.from("kestrova.tracking.utils", "aggregate_summaries");
    mod.from("kestrova.tracking.utils", "get_tool_version");

    mod.def("send_fit_halted", &send_fit_halted, py::arg("tracker"), py::arg("request_scope"),
            py::arg("model_id"), py::arg("graph_spec"), py::arg("training_duration"),
            py::arg("dataset_size"), py::arg("sample_size"), py::arg("num_iters_completed"),
            py::arg("num_epochs_completed"), py::arg("batch_size"), py::arg("data_units_iter_based"),
            py::arg("data_units_epoch_based"), py::arg("model_params"), py::arg("trainable_params"),
            py::arg("progress"), py::arg("all_output_summaries"));
}
