// kestrova.layers.legacy: a Keras layer class behind the interface the kernel sends layer data
// through: called like the layer, it keeps the layer's named outputs, and it offers a preview
// sample, the layer's configuration and its trainable weight and bias as "W" and "b".
#include "ks/toolkit.hpp"

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

const char* const NO_PREVIEW =
    "Could not fetch 'preview' variable from Keras layer. This variable must be declared as an output in order "
    "for the previews to work properly.";

void init(py::object self, py::object keras_class) {
    self.attr("_keras_class") = keras_class;
    self.attr("_keras_layer") = py::none();
    py::dict outputs;
    outputs["output"] = py::none();
    self.attr("_outputs") = outputs;
}

py::object keras_layer(py::object self) {
    if (self.attr("_keras_layer").is_none()) self.attr("_keras_layer") = self.attr("_keras_class")();
    return self.attr("_keras_layer");
}

py::object call(py::object self, py::args args, py::kwargs kwargs) {
    self.attr("_outputs") = self.attr("keras_layer")(*args, **kwargs);
    return self.attr("_outputs");
}

py::object get_sample(py::object self) {
    py::object sample = self.attr("_outputs").attr("copy")();
    py::str preview("preview");
    if (ks::contains(sample, preview)) {
        sample[py::str("output")] = sample[preview];
        return sample;
    }
    ks::raise(PyExc_RuntimeError, py::str(NO_PREVIEW));
}

py::object variables(py::object self) {
    return self.attr("keras_layer").attr("get_config")();
}

// Whether `obj.name` can be looked up. Layers compute some attributes on access, and one that
// fails for whatever reason counts as absent, not only a missing one.
bool has(py::handle obj, const char* name) {
    try {
        py::object value = obj.attr(name);
        return true;
    } catch (py::error_already_set& err) {
        if (!ks::is_exception(err)) throw;
        return false;
    }
}

// The trainable variable `name` ("kernel" or "bias") of the layer, or else of its `conv`, as
// {key: variable}; empty when the one found is frozen or there is none.
py::dict trainable(py::object self, const char* name, const char* key) {
    py::dict found;
    if (has(self.attr("keras_layer"), name) && has(self.attr("keras_layer").attr(name), "trainable")) {
        if (ks::truthy(self.attr("keras_layer").attr(name).attr("trainable"))) {
            found[key] = self.attr("keras_layer").attr(name);
        }
    } else if (has(self.attr("keras_layer"), "conv") && has(self.attr("keras_layer").attr("conv"), name) &&
               has(self.attr("keras_layer").attr("conv").attr(name), "trainable")) {
        if (ks::truthy(self.attr("keras_layer").attr("conv").attr(name).attr("trainable"))) {
            found[key] = self.attr("keras_layer").attr("conv").attr(name);
        }
    }
    return found;
}

py::object weights(py::object self) {
    return trainable(self, "kernel", "W");
}

py::object biases(py::object self) {
    return trainable(self, "bias", "b");
}

py::object trainable_variables(py::object self) {
    py::dict result;
    result.attr("update")(self.attr("weights"));
    result.attr("update")(self.attr("biases"));
    return result;
}

bool can_serialize(py::object object_) {
    try {
        mod["pickle"].attr("dumps")(object_);
        return true;
    } catch (py::error_already_set& err) {
        if (!ks::is_exception(err)) throw;
        return false;
    }
}

py::object serialize(py::object object_) {
    return mod["pickle"].attr("dumps")(object_);
}

}  // namespace

PYBIND11_MODULE(legacy, m) {
    mod.bind(m);
    mod.import("tensorflow", "tf");
    mod.import("pickle");

    ks::ClassBuilder(mod, "Tf2xLayer")
        .doc("This layer is an adapter between Keras layers and our infrastructure for sending data.\n\n"
             "NOTE: The properties of this layer likely have to be updated as new TF2 layers are added. For example, "
             "make sure all weights are returned with the correct name.")
        .method("__init__", &init, py::arg("keras_class"))
        .property("keras_layer", &keras_layer)
        .method("__call__", &call)
        .method("get_sample", &get_sample)
        .property("variables", &variables)
        .property("trainable_variables", &trainable_variables)
        .property("weights", &weights, "Return the trainable weight of a layer")
        .property("biases", &biases, "Return the trainable bias of a layer")
        .build();

    ks::ClassBuilder(mod, "DataSupervised").build();
    ks::ClassBuilder(mod, "Picklable").build();

    mod.def("can_serialize", &can_serialize, py::arg("object_"));
    mod.def("serialize", &serialize, py::arg("object_"));
}
