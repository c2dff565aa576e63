// kestrova.trainer.losses: the custom losses of the model trainer.
//
// The functions only compose TensorFlow operations, so they work alike on eager tensors and on
// the symbolic tensors of a traced tf.function or of Keras fit: they run once per trace there,
// and what they build is the graph that then runs.
#include "ks/toolkit.hpp"

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

// A loss is traced inside tf.function and Keras fit, whose AutoGraph takes any function for
// Python source to rewrite; these have none, and need none (they hold no Python control flow on
// tensors). Without the mark TensorFlow gives to callables it must call as they are, every
// trace logs a warning that the function "could not be transformed".
py::object called_as_is(py::object function) {
    function.attr("autograph_info__") = py::none();
    return function;
}

py::object compute_loss(const py::object& class_weights, py::object y_true, py::object y_pred) {
    py::object tf = mod["tf"];
    // The op does arithmetic on the weight before it meets a tensor, which a plain list of
    // weights does not support: a list or tuple becomes a tensor of the logits' type, made
    // anew at every call from what the list holds then.
    py::object pos_weight = class_weights;
    if (PyList_Check(class_weights.ptr()) || PyTuple_Check(class_weights.ptr())) {
        pos_weight = tf.attr("convert_to_tensor")(class_weights, py::arg("dtype") = y_pred.attr("dtype"));
    }
    // y_pred holds logits: the op applies the sigmoid itself, in its numerically stable form.
    py::object weighted = tf.attr("nn").attr("weighted_cross_entropy_with_logits")(y_true, y_pred, pos_weight);
    py::object loss_tensor = tf.attr("reduce_mean")(weighted);
    return loss_tensor;
}

py::object weighted_crossentropy(py::object class_weights) {
    // The weights are held as given: a tensor or a list the trainer changes later is what the
    // next call sees.
    return called_as_is(mod.closure(
        "compute_loss", "weighted_crossentropy.<locals>.compute_loss", py::make_tuple(class_weights),
        [](py::tuple captured, py::object y_true, py::object y_pred) {
            return compute_loss(captured[0], std::move(y_true), std::move(y_pred));
        },
        py::arg("y_true"), py::arg("y_pred")));
}

// Whether the last axis is a channel axis whose channel 0 is the background: decided on the
// static shape while the operations are built, never on the tensor's values.
bool drops_background(const py::object& y_true) {
    py::object shape = y_true.attr("shape");
    if (py::len(shape) <= 3) return false;
    py::object last = shape[py::int_(-1)];
    int greater = PyObject_RichCompareBool(last.ptr(), py::int_(1).ptr(), Py_GT);
    if (greater < 0) throw py::error_already_set();
    return greater != 0;
}

py::object dice_coefficient(py::object y_true, py::object y_pred, py::object eps) {
    if (drops_background(y_true)) {
        py::tuple without_channel_0 = py::make_tuple(py::ellipsis(),
            py::reinterpret_steal<py::object>(PySlice_New(py::int_(1).ptr(), Py_None, Py_None)));
        y_true = y_true[without_channel_0];
        y_pred = y_pred[without_channel_0];
    }
    py::object tf = mod["tf"];
    // Sums over every element: one coefficient pooled over the whole batch.
    py::object intersection = tf.attr("reduce_sum")(tf.attr("multiply")(y_pred, y_true));
    py::object union_ = tf.attr("reduce_sum")(y_pred) + tf.attr("reduce_sum")(y_true);
    // One statement per operand: C++ leaves the order of a division's operands open, and the
    // graph's operations should come in the order the formula reads.
    py::object numerator = py::int_(2) * intersection + eps;
    py::object denominator = union_ + eps;
    return numerator / denominator;
}

py::object dice(py::object y_true, py::object y_pred) {
    py::float_ eps(1e-5);
    py::object dice_coef = mod["dice_coefficient"](y_true, y_pred, eps);
    // Clipped away from 0 and 1 so that the trainer never sees a loss that stops learning.
    py::object loss_tensor = mod["tf"].attr("clip_by_value")(py::int_(1) - dice_coef, eps, py::int_(1) - eps);
    return loss_tensor;
}

}  // namespace

PYBIND11_MODULE(losses, m) {
    mod.bind(m);
    mod.import("tensorflow", "tf");
    mod.import("tensorflow.keras.backend", "K");

    mod.def("weighted_crossentropy", &weighted_crossentropy, "Weighted Cross Entropy loss function",
            py::arg("class_weights"));
    called_as_is(mod.def("dice", &dice, "Dice loss function", py::arg("y_true"), py::arg("y_pred")));
    called_as_is(mod.def("dice_coefficient", &dice_coefficient, "Dice coefficient", py::arg("y_true"),
                         py::arg("y_pred"), py::arg("eps") = 1e-5));
}
