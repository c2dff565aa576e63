// kestrova.data.pipelines.image.postprocessing: a segmentation model's scores as a mask image.
//
// Each pixel takes the index of its best-scoring category, scaled so that the first category is
// 0.0 and the last 1.0: one grey level per category, whatever their number.
#include "ks/toolkit.hpp"

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

py::object call(py::object /*self*/, py::object x) {
    py::object tf = mod["tf"];
    py::object num_categories = x.attr("shape")[py::int_(-1)];
    // With one category every pixel is 0 and the scale 0/0: refused, rather than a mask of NaN.
    // No category at all is TensorFlow's to refuse (argmax over an empty axis).
    if (!num_categories.is_none() && num_categories.equal(py::int_(1))) {
        PyObject* message = PyUnicode_FromFormat(
            "Mask post-processing needs at least 2 categories in the last dimension, got a tensor of shape %S",
            x.attr("shape").ptr());
        if (!message) throw py::error_already_set();
        ks::raise(PyExc_ValueError, py::reinterpret_steal<py::str>(message));
    }
    x = tf.attr("argmax")(x, py::arg("axis") = -1);
    x = tf.attr("expand_dims")(x, py::arg("axis") = -1);
    // An unknown last dimension fails here, as the arithmetic on None does.
    return x / (num_categories - py::int_(1));
}

}  // namespace

PYBIND11_MODULE(postprocessing, m) {
    mod.bind(m);
    mod.import("tensorflow", "tf");
    mod.import("numpy", "np");
    mod.from("kestrova.data.pipelines.base", "BasePipeline");
    mod.import("matplotlib.pyplot", "plt");

    ks::ClassBuilder(mod, "MaskPostprocessing", {mod["BasePipeline"]})
        .method("call", &call, py::arg("x"))
        .build();
}
