// kestrova.testcore.strategies.probe_strategies: the model strategy of model testing, which runs
// a trained model over the test data one sample at a time.
//
// The run is a generator so that the testing task can report progress, and stop it, between
// two samples. A sample costs one model call; what the strategy adds around it (an item, two
// unpackings, the flags, the appends) runs on the C API, since a run may be many thousand
// samples long.
#include "ks/toolkit.hpp"

#include <climits>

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

// The attributes a run reads or writes once per sample.
enum Attr { MODEL, STOPPED, RETURN_INPUTS, RETURN_OUTPUTS, COUNTER, ATTR_COUNT };

PyObject* attr_name(Attr attr) {
    switch (attr) {
        case MODEL: return names.model;
        case STOPPED: return names.stopped;
        case RETURN_INPUTS: return names.return_inputs;
        case RETURN_OUTPUTS: return names.return_outputs;
        default: return names.counter;
    }
}

inline uint64_t version_of(PyObject* dict) {
#if PY_VERSION_HEX < 0x030C0000
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#else
    (void)dict;
    return 0;  // deprecated from 3.12 on: every read goes to the dictionary
#endif
}

// Whether every key of `dict` is exactly a str, so that a lookup or a store of a str key compares
// no key by code of its own. CPython 3.11 keeps that as the kind of the dictionary's keys (the head
// of its keys object, Include/internal/pycore_dict.h): a key of any other type turns a dictionary
// into the general kind for good. Elsewhere the answer is "maybe not".
inline bool keys_are_exact_str(PyObject* dict) {
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
    struct KeysHead {
        Py_ssize_t dk_refcnt;
        uint8_t dk_log2_size;
        uint8_t dk_log2_index_bytes;
        uint8_t dk_kind;  // 0: general, 1: str keys, 2: split (str keys shared by instances)
    };
    return reinterpret_cast<const KeysHead*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys)->dk_kind != 0;
#else
    (void)dict;
    return false;
#endif
}

// Reads and writes of the run's own attributes, as `self.name` and `self.name = value` do them.
//
// On an instance of a class that leaves these names to the instance dictionary (no class
// attribute of those names, no `__getattribute__`, `__getattr__` or `__setattr__` of its own),
// that dictionary is all that a read or a write can reach. The run then keeps what it read until
// the dictionary changes: a dictionary's version tag changes with every modification and is
// never reused, so a flag set by `stop()`, from any thread, or by the model itself, is seen at
// the next read. The verdict on the class holds while the class's own version tag holds. Any
// other object goes through getattr and setattr.
//
// The readings are owned: a lookup or a store can run code (a key of the dictionary that is a
// str subclass compares by its own `__eq__`), and that code may replace what was read. Such
// code also changes a version the road relies on, and the road then reads again; a store into
// a dictionary whose keys are not all exactly str is followed by a fresh read.
class OwnAttributes {
public:
    // `self.name`: a new reference, or nullptr with the error set.
    PyObject* get(PyObject* self, Attr attr) {
        if (current(self)) return Py_NewRef(read_[attr].get());
        return PyErr_Occurred() ? nullptr : PyObject_GetAttr(self, attr_name(attr));
    }

    // `bool(self.name)`: 1, 0, or -1 with the error set.
    int truth(PyObject* self, Attr attr) {
        if (current(self)) {
            PyObject* value = read_[attr].get();
            if (value == Py_True) return 1;
            if (value == Py_False || value == Py_None) return 0;
        } else if (PyErr_Occurred()) {
            return -1;
        }
        Ref value(get(self, attr));  // any other object answers for itself, and may run code
        return value ? PyObject_IsTrue(value) : -1;
    }

    // `self.name = value`: 0, or -1 with the error set.
    int set(PyObject* self, Attr attr, PyObject* value) {
        if (!current(self)) {
            return PyErr_Occurred() ? -1 : PyObject_SetAttr(self, attr_name(attr), value);
        }
        // With only str keys the store runs no code (and the replaced value, still held here, is
        // not released inside it): the other readings stay current. A key of another kind may
        // compare by code that changes anything, and everything is read again.
        if (!keys_are_exact_str(dict_)) {
            Ref keep(Py_NewRef(dict_));  // the code run may drop the instance dictionary
            forget();
            return PyDict_SetItem(keep, attr_name(attr), value);
        }
        if (PyDict_SetItem(dict_, attr_name(attr), value) < 0) {
            forget();
            return -1;
        }
        version_ = version_of(dict_);
        // The replaced value is released after the new version is noted: its finalizer may
        // change the dictionary again, which the next read then sees.
        Ref replaced(read_[attr].release());
        read_[attr] = Ref(Py_NewRef(value));
        return 0;
    }

    int traverse(visitproc visit, void* arg) const {
        for (const Ref& value : read_) Py_VISIT(value.get());
        return 0;
    }

private:
    // Whether the readings in `read_` are those of `self`'s instance dictionary now, reading them
    // again if it has changed. False, with an error set or not, for the generic road: an object
    // whose class may intervene, no dictionary, a name missing from it, or a dictionary changed
    // by the code its own lookups ran.
    inline bool current(PyObject* self) {
        PyObject* dict = dict_of(self);
        if (!dict) return false;
        uint64_t version = version_of(dict);
        if (dict == dict_ && version == version_ && version != 0) return true;
        return read_again(self, dict, version);
    }

    __attribute__((noinline)) bool read_again(PyObject* self, PyObject* dict, uint64_t version) {
        forget();
        Ref keep(Py_NewRef(dict));
        Ref fresh[ATTR_COUNT];
        for (int attr = 0; attr < ATTR_COUNT; ++attr) {
            PyObject* value = PyDict_GetItemWithError(dict, attr_name(static_cast<Attr>(attr)));
            if (!value) return false;
            fresh[attr] = Ref(Py_NewRef(value));
        }
        // Lookups that ran code may have changed the dictionary, or the class, after some reads.
        if (version_of(dict) != version || dict_of(self) != dict) return false;
        for (int attr = 0; attr < ATTR_COUNT; ++attr) read_[attr] = std::move(fresh[attr]);
        dict_ = dict;
        version_ = version;
        return true;
    }

    void forget() {
        dict_ = nullptr;
        version_ = 0;
    }

    // The instance dictionary to use directly, or nullptr for the generic road.
    inline PyObject* dict_of(PyObject* self) {
        PyTypeObject* type = Py_TYPE(self);
        if (type != type_ || !(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) || type->tp_version_tag != type_version_) {
            if (!judge(type)) return nullptr;
        }
        PyObject** dict = _PyObject_GetDictPtr(self);
        return dict ? *dict : nullptr;
    }

    // Whether `type` leaves the run's names to the instance dictionary; remembered while its
    // version tag holds.
    __attribute__((noinline)) bool judge(PyTypeObject* type) {
        type_ = nullptr;
        if (type->tp_getattro != PyObject_GenericGetAttr || type->tp_setattro != PyObject_GenericSetAttr) {
            return false;
        }
        if (!lookups_miss(type)) return false;
        type_ = type;
        type_version_ = type->tp_version_tag;
        return true;
    }

    // Whether the class has none of the names, with a valid version tag that held across the
    // lookups (a class namespace may hold keys that run code when compared).
    static bool lookups_miss(PyTypeObject* type) {
        _PyType_Lookup(type, attr_name(MODEL));  // assigns a version tag when the class has none
        if (!(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) return false;
        unsigned int tag = type->tp_version_tag;
        for (int attr = 0; attr < ATTR_COUNT; ++attr) {
            if (_PyType_Lookup(type, attr_name(static_cast<Attr>(attr)))) return false;
        }
        return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) && type->tp_version_tag == tag;
    }

    PyTypeObject* type_ = nullptr;  // compared only, never dereferenced
    unsigned int type_version_ = 0;
    PyObject* dict_ = nullptr;      // compared only; a new dictionary at the same address has a
    uint64_t version_ = 0;          // new version
    Ref read_[ATTR_COUNT];
};

// `model.predict(input_)`, with the lookup of `predict` kept from one sample to the next while
// nothing it depends on has changed: the model object, its class (by version tag) and its
// instance dictionary (by version tag), as the interpreter's own method cache does it. A model
// whose class customises attribute lookup, or whose `predict` is not a plain function, is
// called through the ordinary method call.
class PredictCall {
public:
    PyObject* operator()(PyObject* model, PyObject* input) {
        // Held for the call, which may change the class it came from.
        Ref function(valid(model) ? Py_NewRef(function_.get()) : look_up(model));
        if (!function) {
            if (PyErr_Occurred()) return nullptr;
            return PyObject_CallMethodOneArg(model, names.predict, input);
        }
        PyObject* args[] = {model, input};
        return PyObject_Vectorcall(function, args, 2, nullptr);
    }

    int traverse(visitproc visit, void* arg) const {
        Py_VISIT(function_.get());
        return 0;
    }

private:
    bool valid(PyObject* model) const {
        PyTypeObject* type = Py_TYPE(model);
        if (!function_ || model != model_ || type != type_ || !(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ||
            type->tp_version_tag != type_version_) {
            return false;
        }
        PyObject* dict = instance_dict(model);
        return dict == dict_ && (!dict || (version_of(dict) == dict_version_ && dict_version_ != 0));
    }

    // The class's `predict` as a method call finds it: looked up on the class first and held, then
    // used unless the instance dictionary has the name. A new reference, or nullptr (with an
    // error or not) for the ordinary method call. It is kept for the next samples only when the
    // lookup in the instance dictionary ran no code that changed the class or the dictionary.
    __attribute__((noinline)) PyObject* look_up(PyObject* model) {
        model_ = nullptr;
        function_ = Ref();
        PyTypeObject* type = Py_TYPE(model);
        if (type->tp_getattro != PyObject_GenericGetAttr) return nullptr;
        PyObject* found = _PyType_Lookup(type, names.predict);  // borrowed: taken at once
        if (!found || !PyType_HasFeature(Py_TYPE(found), Py_TPFLAGS_METHOD_DESCRIPTOR) ||
            !(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) {
            return nullptr;
        }
        Ref function(Py_NewRef(found));
        unsigned int type_version = type->tp_version_tag;
        PyObject* dict = instance_dict(model);
        Ref keep(Py_XNewRef(dict));
        uint64_t dict_version = dict ? version_of(dict) : 0;
        if (dict) {
            int shadowed = PyDict_Contains(dict, names.predict);
            if (shadowed != 0) return nullptr;  // an instance attribute wins, or an error
        }
        if ((type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) && type->tp_version_tag == type_version &&
            instance_dict(model) == dict && (!dict || version_of(dict) == dict_version)) {
            model_ = model;
            type_ = type;
            type_version_ = type_version;
            function_ = Ref(Py_NewRef(function.get()));
            dict_ = dict;
            dict_version_ = dict_version;
        }
        return function.release();
    }

    static PyObject* instance_dict(PyObject* model) {
        PyObject** dict = _PyObject_GetDictPtr(model);
        return dict ? *dict : nullptr;
    }

    // All compared only but `function_`, which is held: a class replaces its own `predict`
    // (changing its version tag) while a call of the old one is still to be made.
    PyObject* model_ = nullptr;
    PyTypeObject* type_ = nullptr;
    unsigned int type_version_ = 0;
    Ref function_;
    PyObject* dict_ = nullptr;
    uint64_t dict_version_ = 0;
};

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
        if (int result = attrs_.traverse(visit, arg)) return result;
        return predict_.traverse(visit, arg);
    }

private:
    // 1 when the run keeps something and is ready for its first sample, 0 when it keeps
    // nothing (and has stored its empty results), -1 on an error.
    int start() {
        PyObject* self = self_.ptr();
        int keeps = attrs_.truth(self, RETURN_INPUTS);
        if (keeps == 0) keeps = attrs_.truth(self, RETURN_OUTPUTS);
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
        int stopped = attrs_.truth(self, STOPPED);
        if (stopped < 0) return nullptr;
        if (stopped) return finish();

        Ref model(attrs_.get(self, MODEL));
        if (!model) return nullptr;
        Ref prediction(predict_(model, input));
        if (!prediction) return nullptr;
        PyObject* predicted[2];
        if (!ks::unpack(prediction, 2, predicted)) return nullptr;
        Ref output(predicted[0]), unused(predicted[1]);

        int keep_input = attrs_.truth(self, RETURN_INPUTS);
        if (keep_input < 0 || (keep_input && PyList_Append(inputs_.ptr(), input) < 0)) return nullptr;
        int keep_output = attrs_.truth(self, RETURN_OUTPUTS);
        if (keep_output < 0) return nullptr;
        if (keep_output) {
            if (PyList_Append(outputs_.ptr(), output) < 0 || PyList_Append(targets_.ptr(), target) < 0) return nullptr;
        }

        // The object's counter, as it stands now: another run of the same object, or a caller,
        // may have set it since this run's last sample.
        Ref counter(attrs_.get(self, COUNTER));
        if (!counter) return nullptr;
        Ref counted(add_one(counter));
        if (!counted || attrs_.set(self, COUNTER, counted) < 0) return nullptr;
        Py_RETURN_NONE;
    }

    // `counter += 1`; an exact int that fits a machine word is added to directly.
    static PyObject* add_one(PyObject* counter) {
        if (PyLong_CheckExact(counter)) {
            int overflow = 0;
            long long value = PyLong_AsLongLongAndOverflow(counter, &overflow);
            if (!overflow && value != -1 && value < LLONG_MAX) return PyLong_FromLongLong(value + 1);
            if (PyErr_Occurred()) return nullptr;
        }
        return PyNumber_InPlaceAdd(counter, names.one);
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
    PredictCall predict_;
    OwnAttributes attrs_;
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
