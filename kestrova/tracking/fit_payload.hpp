// What the usage events of a training run's end share (kestrova.tracking.fit_finished and
// kestrova.tracking.fit_halted): their payload, built alike but for the one figure each adds.
#pragma once

#include "ks/toolkit.hpp"

namespace tracking {

namespace py = pybind11;

// The run's figures, then `figure` (the event's own: the peak memory of a finished run, the
// progress of a halted one), the tool's version, then the layer counts of `graph_spec` and the
// aggregated metrics. The metrics go in last, so they win over a layer count of the same name.
// The helpers are the module's globals, looked up at call time.
inline py::dict fit_end_payload(const ks::ModuleRef& mod, py::handle model_id, py::handle graph_spec,
                                py::handle training_duration, py::handle dataset_size, py::handle sample_size,
                                py::handle num_iters_completed, py::handle num_epochs_completed,
                                py::handle batch_size, py::handle data_units_iter_based,
                                py::handle data_units_epoch_based, py::handle model_params,
                                py::handle trainable_params, const char* figure, py::handle figure_value,
                                py::handle all_output_summaries) {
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
    payload[figure] = figure_value;
    payload["version"] = mod["get_tool_version"]();
    payload.attr("update")(mod["get_layer_counts"](graph_spec));
    payload.attr("update")(mod["aggregate_summaries"](all_output_summaries));
    return payload;
}

}  // namespace tracking
