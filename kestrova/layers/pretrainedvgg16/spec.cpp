// kestrova.layers.pretrainedvgg16.spec: the layer spec of a pre-trained VGG16 image network.
//
// The common part of every layer (id, name, connections, the public conversions) is the base's; this
// type owns only its five properties and their place in the layer dict, "Properties".
#include "ks/toolkit.hpp"

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

// The properties in the order they are written to, and read from, "Properties".
constexpr const char* PROPERTIES[] = {"include_top", "trainable", "classes", "weights", "pooling"};

// `cls(**params)`: the keyword arguments are a dict copy of any mapping.
py::object call_with_keywords(py::handle cls, py::handle params) {
    PyObject* keywords = PyDict_New();
    if (!keywords) throw py::error_already_set();
    py::dict copy = py::reinterpret_steal<py::dict>(keywords);
    int merged = PyDict_Check(params.ptr()) ? PyDict_Update(keywords, params.ptr())
                                            : PyDict_Merge(keywords, params.ptr(), 1);
    if (merged < 0) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError) && !py::hasattr(params, "keys")) {
            PyErr_Clear();
            // Names kept as str: a class's names may hold any character.
            py::str module(cls.attr("__module__")), qualname(cls.attr("__qualname__"));
            PyErr_Format(PyExc_TypeError, "%U.%U() argument after ** must be a mapping, not %.200s", module.ptr(),
                         qualname.ptr(), Py_TYPE(params.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    PyObject* spec = PyObject_Call(cls.ptr(), py::tuple().ptr(), keywords);
    if (!spec) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(spec);
}

py::object from_dict_internal(py::object cls, py::object id_, py::object dict_, py::object params) {
    // The id must be exactly a string: a subclass of str could carry behaviour into the graph.
    ks::require_str_or_none(id_, "id_");
    py::str key("Properties");
    if (ks::contains(dict_, key)) {
        py::object properties = dict_[key];
        if (!properties.is_none()) {
            for (const char* name : PROPERTIES) params[py::str(name)] = properties[py::str(name)];
        }
    }
    return call_with_keywords(cls, params);
}

py::object to_dict_internal(py::object self, py::object dict_) {
    py::dict properties;
    for (const char* name : PROPERTIES) properties[name] = self.attr(name);
    dict_[py::str("Properties")] = properties;
    return dict_;
}

// A hint such as `Dict[str, Any]`.
py::object dict_hint() {
    return mod["Dict"][py::make_tuple(py::handle((PyObject*)&PyUnicode_Type), mod["Any"])];
}

}  // namespace

PYBIND11_MODULE(spec, m) {
    m.doc() = "The layer spec of a pre-trained VGG16 network, and its 'json network' layer dict.";
    mod.bind(m);
    for (const char* name : {"Tuple", "Dict", "Any", "Union", "List"}) mod.from("typing", name);
    mod.import("tensorflow", "tf");
    mod.from("kestrova.layers.specbase", "LayerSpec");
    py::object InnerLayerSpec = mod.from("kestrova.layers.specbase", "InnerLayerSpec");
    py::object str_type = py::reinterpret_borrow<py::object>((PyObject*)&PyUnicode_Type);

    py::object from_dict = mod.function(
        "_from_dict_internal", "PreTrainedVGG16Spec._from_dict_internal", &from_dict_internal, py::arg("cls"),
        py::arg("id_"), py::arg("dict_"), py::arg("params"));
    py::dict from_hints;
    from_hints["id_"] = str_type;
    from_hints["dict_"] = dict_hint();
    from_hints["params"] = dict_hint();
    from_hints["return"] = mod["LayerSpec"];
    ks::with_annotations(from_dict, from_hints);

    py::object to_dict = mod.function("_to_dict_internal", "PreTrainedVGG16Spec._to_dict_internal",
                                      &to_dict_internal, py::arg("self"), py::arg("dict_"),
                                      "Deconstructs a layer spec into a 'json network' layer dict");
    py::dict to_hints;
    to_hints["dict_"] = dict_hint();
    to_hints["return"] = dict_hint();
    ks::with_annotations(to_dict, to_hints);

    ks::ClassBuilder(mod, "PreTrainedVGG16Spec", {InnerLayerSpec})
        .attr("type_", py::str("PreTrainedVGG16"))
        .attr("include_top", py::bool_(false))
        .attr("trainable", py::bool_(false))
        .attr("classes", py::none())
        .attr("pooling", py::str("None"))
        .attr("weights", py::str("imagenet"))
        .attr("_from_dict_internal", py::module_::import("builtins").attr("classmethod")(from_dict))
        .attr("_to_dict_internal", to_dict)
        .build();
}
