// kestrova.testcore.strategies.probe_strategies: the model strategy of model testing, which runs
// a trained model over the test data one sample at a time.
//
// The run is a generator so that the testing task can report progress, and stop it, between
// two samples. A sample costs one model call; what the strategy adds around it (an item, two
// unpackings, the flags, the appends) runs on the C API, since a run may be many thousand
// samples long.
#include "ks/toolkit.hpp"

namespace py = pybind11;
using ks::Ref;

namespace {

ks::ModuleRef mod;

struct Names {
    PyObject *model, *stopped, *inputs, *outputs, *return_inputs, *return_outputs, *counter;
    PyObject *predict, *batch, *outputs_key, *targets_key, *one;
} names;

PyObject* intern(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (!name) throw py::error_already_set();
    return name;  // kept for the life of the process
}

// `bool(obj.name)`: 1, 0, or -1 with the error set.
int attr_truth(PyObject* obj, PyObject* name) {
    Ref value(PyObject_GetAttr(obj, name));
    return value ? PyObject_IsTrue(value) : -1;
}

// One run of `run_inference_stepwise`, from its first advance to its end.
class StepwiseRun final : public ks::GeneratorBody {
public:
    StepwiseRun(py::object self, py::object data_iterator)
        : self_(std::move(self)), data_iterator_(std::move(data_iterator)) {}

    PyObject* resume(PyObject*) override {
        if (!started_) {
            started_ = true;
            int keeps = start();
            if (keeps <= 0) return nullptr;  // an error, or a run that keeps nothing has ended
        }
        return step();
    }

    int traverse(visitproc visit, void* arg) override {
        for (const py::object* held : {&self_, &data_iterator_, &iterator_, &inputs_, &targets_, &outputs_}) {
            Py_VISIT(held->ptr());
        }
        return 0;
    }

    void clear() override {
        for (py::object* held : {&self_, &data_iterator_, &iterator_, &inputs_, &targets_, &outputs_}) {
            *held = py::object();
        }
    }

private:
    // 1 when the run keeps something and is ready for its first sample, 0 when it keeps
    // nothing (and has stored its empty results), -1 on an error.
    int start() {
        PyObject* self = self_.ptr();
        int keeps = attr_truth(self, names.return_inputs);
        if (keeps == 0) keeps = attr_truth(self, names.return_outputs);
        if (keeps < 0) return -1;
        if (!keeps) {
            Ref no_inputs(PyDict_New()), no_outputs(PyDict_New());
            if (!no_inputs || !no_outputs) return -1;
            if (PyObject_SetAttr(self, names.inputs, no_inputs) < 0) return -1;
            if (PyObject_SetAttr(self, names.outputs, no_outputs) < 0) return -1;
            return 0;
        }
        inputs_ = py::list();
        targets_ = py::list();
        outputs_ = py::list();
        Ref zero(PyLong_FromLong(0));
        if (!zero || PyObject_SetAttr(self, names.counter, zero) < 0) return -1;
        Ref batched(PyObject_CallMethodOneArg(data_iterator_.ptr(), names.batch, names.one));
        if (!batched) return -1;
        PyObject* iterator = PyObject_GetIter(batched);
        if (!iterator) return -1;
        iterator_ = py::reinterpret_steal<py::object>(iterator);
        return 1;
    }

    PyObject* step() {
        PyObject* self = self_.ptr();
        Ref item(PyIter_Next(iterator_.ptr()));
        if (!item) return PyErr_Occurred() ? nullptr : finish();
        PyObject* sample[2];
        if (!ks::unpack(item, 2, sample)) return nullptr;
        Ref input(sample[0]), target(sample[1]);

        // The item is taken before the flag is read: a stopped run ends without running it.
        int stopped = attr_truth(self, names.stopped);
        if (stopped < 0) return nullptr;
        if (stopped) return finish();

        Ref model(PyObject_GetAttr(self, names.model));
        if (!model) return nullptr;
        Ref prediction(PyObject_CallMethodOneArg(model, names.predict, input));
        if (!prediction) return nullptr;
        PyObject* predicted[2];
        if (!ks::unpack(prediction, 2, predicted)) return nullptr;
        Ref output(predicted[0]), unused(predicted[1]);

        int keep_input = attr_truth(self, names.return_inputs);
        if (keep_input < 0 || (keep_input && PyList_Append(inputs_.ptr(), input) < 0)) return nullptr;
        int keep_output = attr_truth(self, names.return_outputs);
        if (keep_output < 0) return nullptr;
        if (keep_output) {
            if (PyList_Append(outputs_.ptr(), output) < 0 || PyList_Append(targets_.ptr(), target) < 0) return nullptr;
        }

        Ref counter(PyObject_GetAttr(self, names.counter));
        if (!counter) return nullptr;
        Ref counted(PyNumber_InPlaceAdd(counter, names.one));
        if (!counted || PyObject_SetAttr(self, names.counter, counted) < 0) return nullptr;
        Py_RETURN_NONE;
    }

    // Stores the run's results (only a run that reaches its end does) and ends the generator.
    PyObject* finish() {
        PyObject* self = self_.ptr();
        if (PyObject_SetAttr(self, names.inputs, inputs_.ptr()) < 0) return nullptr;
        Ref results(PyDict_New());
        if (!results || PyDict_SetItem(results, names.outputs_key, outputs_.ptr()) < 0 ||
            PyDict_SetItem(results, names.targets_key, targets_.ptr()) < 0) {
            return nullptr;
        }
        if (PyObject_SetAttr(self, names.outputs, results) < 0) return nullptr;
        return nullptr;
    }

    bool started_ = false;
    py::object self_, data_iterator_, iterator_, inputs_, targets_, outputs_;
};

// ---------------------------------------------------------------------------------------------
// LoadInferenceModel

void init(py::object self, py::object model, py::object return_inputs, py::object return_outputs) {
    self.attr("_model") = model;
    self.attr("_stopped") = py::bool_(false);
    self.attr("_inputs") = py::none();
    self.attr("_outputs") = py::none();
    self.attr("_return_inputs") = return_inputs;
    self.attr("_return_outputs") = return_outputs;
    self.attr("_counter") = py::int_(0);
}

py::object model(py::object self) {
    return self.attr("_model");
}

py::object run_inference(py::object self, py::object data_iterator) {
    py::object run = self.attr("run_inference_stepwise")(data_iterator);
    Ref iterator(PyObject_GetIter(run.ptr()));
    if (!iterator) throw py::error_already_set();
    while (Ref step{PyIter_Next(iterator)}) {
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::make_tuple(self.attr("model_inputs"), self.attr("model_outputs"));
}

py::object run_inference_stepwise(py::object self, py::object data_iterator) {
    return ks::make_generator(std::make_unique<StepwiseRun>(std::move(self), std::move(data_iterator)),
                              "run_inference_stepwise", "LoadInferenceModel.run_inference_stepwise");
}

py::object model_inputs(py::object self) {
    return self.attr("_inputs");
}

py::object model_outputs(py::object self) {
    return self.attr("_outputs");
}

void stop(py::object self) {
    // The only state a run shares with the thread that stops it; it never turns back to False.
    self.attr("_stopped") = py::bool_(true);
}

py::object num_samples_inferred(py::object self) {
    return self.attr("_counter");
}

}  // namespace

PYBIND11_MODULE(probe_strategies, m) {
    names = {intern("_model"),   intern("_stopped"),        intern("_inputs"),
             intern("_outputs"), intern("_return_inputs"),  intern("_return_outputs"),
             intern("_counter"), intern("predict"),         intern("batch"),
             intern("outputs"),  intern("targets"),         PyLong_FromLong(1)};
    if (!names.one) throw py::error_already_set();

    mod.bind(m);
    mod.import("tensorflow", "tf");
    mod.import("numpy", "np");
    mod.import("os");
    mod.from("abc", "ABC");
    mod.from("abc", "abstractmethod");
    mod.from("kestrova.trainer.model", "TrainingModel");
    mod.from("kestrova.resources.models", "ModelAccess");
    mod.from("kestrova.resources.epochs", "EpochsAccess");
    mod.from("kestrova", "utils");

    ks::ClassBuilder(mod, "LoadInferenceModel")
        .method("__init__", &init, py::arg("model"), py::arg("return_inputs"), py::arg("return_outputs"))
        .property("model", &model)
        .method("run_inference", &run_inference, py::arg("data_iterator"))
        .method("run_inference_stepwise", &run_inference_stepwise, py::arg("data_iterator"))
        .property("model_inputs", &model_inputs)
        .property("model_outputs", &model_outputs)
        .method("stop", &stop)
        .property("num_samples_inferred", &num_samples_inferred)
        .build();
}
