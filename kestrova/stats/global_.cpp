// kestrova.stats.global_: the model-wide ("global") training statistics, that is, the loss of
// the whole model, collected by a loss tracker and shown as two charts and two end results.
#include "ks/toolkit.hpp"

namespace py = pybind11;

namespace {

// Bound to this module in PYBIND11_MODULE; every helper below looks up create_data_object,
// LossStatsTracker and GlobalStats through it, so none of them can run before the module has been
// imported.
ks::ModuleRef mod;

// `a == b`, whatever the operands' equality answers (not necessarily a bool).
py::object equals(py::handle a, py::handle b) {
    // A new reference, taken over below; a null result means Python has set an error, which
    // error_already_set carries up to the caller.
    PyObject* result = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// Splits the (training, validation) tuples the getters below return; any other length fails as
// Python's own unpacking would, with the error it left raised here.
std::pair<py::object, py::object> unpack_pair(const py::object& value) {
    PyObject* items[2];
    if (!ks::unpack(value.ptr(), 2, items)) throw py::error_already_set();
    return {py::reinterpret_steal<py::object>(items[0]), py::reinterpret_steal<py::object>(items[1])};
}

py::list list_of(std::initializer_list<py::handle> items) {
    py::list result;
    for (py::handle item : items) result.append(item);
    return result;
}

// The chart of two loss series: validation first, as the front-end draws them.
py::object loss_chart(const py::object& validation, const py::object& training) {
    // Series, types and names are matched by position, so index 0 of each list is the validation
    // line.
    return mod["create_data_object"](list_of({validation, training}),
                                     py::arg("type_list") = list_of({py::str("line"), py::str("line")}),
                                     py::arg("name_list") = list_of({py::str("Validation"), py::str("Training")}));
}

// The last value of the series, or 0.0 when nothing has been logged yet: [0.9, 0.5] gives 0.5, []
// gives 0.0.
py::object latest_or_zero(const py::object& series) {
    if (py::len(series) > 0) return series[py::int_(-1)];
    return py::float_(0.0);
}

// ---------------------------------------------------------------------------------------------
// GlobalStats

void stats_init(py::object self, py::object loss) {
    self.attr("_loss") = loss;
}

py::object stats_loss(py::object self) {
    return self.attr("_loss");
}

// Whatever the two loss objects' equality returns is passed on unchanged as this object's answer.
py::object stats_eq(py::object self, py::object other) {
    return equals(self.attr("loss"), other.attr("loss"));
}

py::object get_data_objects(py::object self) {
    // Training comes first here, in the order get_loss_over_steps_in_latest_epoch builds its
    // tuple.
    auto [training_loss_over_steps, validation_loss_over_steps] =
        unpack_pair(self.attr("get_loss_over_steps_in_latest_epoch")());
    // The validation steps follow the training steps of the same epoch on one x axis.
    validation_loss_over_steps = training_loss_over_steps + validation_loss_over_steps;
    // With lists, `+` joins them: training [0.9, 0.7] and validation [0.8] give a validation line
    // of [0.9, 0.7, 0.8] beside a training line of [0.9, 0.7].
    py::object loss_over_steps = loss_chart(validation_loss_over_steps, training_loss_over_steps);

    auto [training_loss_over_epochs, validation_loss_over_epochs] = unpack_pair(self.attr("get_loss_over_epochs")());
    py::object loss_over_epochs = loss_chart(validation_loss_over_epochs, training_loss_over_epochs);

    // The result is nested as {"Loss": {"OverSteps": chart, "OverEpochs": chart}}.
    py::dict views;
    views["OverSteps"] = loss_over_steps;
    views["OverEpochs"] = loss_over_epochs;
    py::dict charts;
    charts["Loss"] = views;
    return std::move(charts);
}

py::object get_loss_over_steps_in_latest_epoch(py::object self) {
    // The phase keyword picks which series the loss tracker returns; training must stay first in
    // the tuple for its callers.
    py::object training = self.attr("_loss").attr("get_loss_over_steps_in_latest_epoch")(py::arg("phase") = "training");
    py::object validation = self.attr("_loss").attr("get_loss_over_steps_in_latest_epoch")(py::arg("phase") = "validation");
    return py::make_tuple(training, validation);
}

py::object get_loss_over_epochs(py::object self) {
    py::object training = self.attr("_loss").attr("get_loss_over_epochs")(py::arg("phase") = "training");
    py::object validation = self.attr("_loss").attr("get_loss_over_epochs")(py::arg("phase") = "validation");
    return py::make_tuple(training, validation);
}

py::object get_end_results(py::object self) {
    py::dict global_loss;
    auto [training_loss_over_steps, validation_loss_over_steps] =
        unpack_pair(self.attr("get_loss_over_steps_in_latest_epoch")());
    // Taken from the latest epoch's steps, not from the per-epoch series.
    global_loss["training"] = latest_or_zero(training_loss_over_steps);
    global_loss["validation"] = latest_or_zero(validation_loss_over_steps);
    py::dict results;
    results["Global_Loss"] = global_loss;
    return std::move(results);
}

// ---------------------------------------------------------------------------------------------
// GlobalStatsTracker

void tracker_init(py::object self) {
    // Each tracker owns its own LossStatsTracker, created fresh here.
    self.attr("_loss_tracker") = mod["LossStatsTracker"]();
}

void tracker_update(py::object self, py::kwargs kwargs) {
    // Only keyword arguments are accepted, and all of them are forwarded unchanged to the loss
    // tracker.
    self.attr("_loss_tracker").attr("update")(**kwargs);
}

py::object tracker_save(py::object self) {
    // The loss tracker's saved state is wrapped as the loss of a new GlobalStats.
    return mod["GlobalStats"](py::arg("loss") = self.attr("_loss_tracker").attr("save")());
}

py::object tracker_loss_tracker(py::object self) {
    return self.attr("_loss_tracker");
}

py::object tracker_eq(py::object self, py::object other) {
    return equals(self.attr("loss_tracker"), other.attr("loss_tracker"));
}

}  // namespace

// The base classes are looked up through mod when the classes are built, so these imports must
// come before the ClassBuilder calls.
PYBIND11_MODULE(global_, m) {
    mod.bind(m);
    mod.import("numpy", "np");
    mod.from("kestrova.createDataObject", "create_data_object");
    mod.from("kestrova.stats.base", "TrainingStats");
    mod.from("kestrova.stats.base", "TrainingStatsTracker");
    mod.from("kestrova.stats.loss", "LossStatsTracker");

    // Built on TrainingStats; loss defaults to None.
    ks::ClassBuilder(mod, "GlobalStats", {mod["TrainingStats"]})
        .method("__init__", &stats_init, py::arg("loss") = py::none())
        .property("loss", &stats_loss)
        .method("__eq__", &stats_eq, py::arg("other"))
        .method("get_data_objects", &get_data_objects)
        .method("get_loss_over_steps_in_latest_epoch", &get_loss_over_steps_in_latest_epoch,
                "returns lists of training and validation losses from latest epoch")
        .method("get_loss_over_epochs", &get_loss_over_epochs,
                "returns lists of training and validation losses over all epochs.")
        .method("get_end_results", &get_end_results,
                "Returns the global metrics from final epoch for results summary after training ends.")
        .build();

    // Built on TrainingStatsTracker; it equals another tracker when their loss trackers are equal.
    ks::ClassBuilder(mod, "GlobalStatsTracker", {mod["TrainingStatsTracker"]})
        .method("__init__", &tracker_init)
        .method("update", &tracker_update)
        .method("save", &tracker_save, "Save the tracked values into a TrainingStats object")
        .property("loss_tracker", &tracker_loss_tracker)
        .method("__eq__", &tracker_eq, py::arg("other"))
        .build();
}
