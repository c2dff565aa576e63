// kestrova.layers.processgrayscale.stats: what the grayscale layer shows of its latest output
// while the model trains, as the chart data object "Output".
#include "ks/toolkit.hpp"

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

void init(py::object self, py::object outputs) {
    self.attr("outputs") = outputs;
}

py::object get_data_objects(py::object self, py::object /*view*/) {
    py::dict data_objects;
    data_objects.attr("update")(self.attr("_get_output")());
    return data_objects;
}

// The latest output as one image: an image with one channel as it is, the first channel of any
// other image, the first item of a batch; anything flatter is charted unchanged.
py::object get_output(py::object self) {
    py::object output = self.attr("outputs")[py::int_(-1)];
    py::object shape = output.attr("shape");
    Py_ssize_t dimensions = py::len(shape);
    py::object charted = output;
    if (dimensions == 3) {
        py::object last = shape[py::int_(-1)];
        if (!last.equal(py::int_(1))) {
            charted = output[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                            py::slice(py::none(), py::none(), py::none()), py::int_(0))];
        }
    } else if (dimensions > 3) {
        charted = output[py::int_(0)];
    }
    py::list series;
    series.append(charted);
    py::dict result;
    result["Output"] = mod["createDataObject"](series);
    return result;
}

py::object eq(py::object self, py::object other) {
    py::object outputs = self.attr("outputs");
    py::object others = other.attr("outputs");
    PyObject* equal = PyObject_RichCompare(outputs.ptr(), others.ptr(), Py_EQ);
    if (!equal) throw py::error_already_set();
    return mod["np"].attr("all")(py::reinterpret_steal<py::object>(equal));
}

}  // namespace

PYBIND11_MODULE(stats, m) {
    mod.bind(m);
    mod.import("numpy", "np");
    mod.from("kestrova.createDataObject", "createDataObject");
    mod.from("kestrova.stats.base", "PreviewStats");
    py::object TrainingStats = mod.from("kestrova.stats.base", "TrainingStats");

    ks::ClassBuilder(mod, "GrayscaleOutputStats", {TrainingStats})
        .method("__init__", &init, py::arg("outputs"))
        .method("get_data_objects", &get_data_objects, py::arg("view") = py::none())
        .method("_get_output", &get_output)
        .method("__eq__", &eq, py::arg("other"))
        .build();
}
