// The toolkit's native function type.
//
// pybind11 hands out builtins: fixed `__qualname__`, no `__dict__`, no `__signature__`, and no
// binding as methods. Libraries that introspect callables (Celery's task decorator, Django's
// signal dispatcher, functools.wraps, pickle by qualified name) need what a Python function
// offers, so every function and method a plug-in defines is one of these: a thin wrapper that
// forwards calls to its target and keeps its metadata in an ordinary instance dictionary.
#include "toolkit.hpp"

#include <structmember.h>

namespace ks {

namespace {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* target;
    PyObject* dict;
    PyObject* weakreflist;
};

// pybind11 answers a call with the wrong arguments with a TypeError that repeats the repr of
// every argument it was given. Arguments here carry request scopes with their callers' tokens,
// and such an error may end up in a log or an error report, so the argument dump is cut off.
void drop_argument_dump() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyObject* text = value ? PyObject_Str(value) : nullptr;
    if (text) {
        PyObject* marker = PyUnicode_FromString("\nInvoked with:");
        Py_ssize_t at = marker ? PyUnicode_Find(text, marker, 0, PyUnicode_GET_LENGTH(text), 1) : -1;
        Py_XDECREF(marker);
        if (at >= 0) {
            PyObject* shorter = PyUnicode_Substring(text, 0, at);
            if (shorter) {
                Py_DECREF(value);
                value = PyObject_CallOneArg(type, shorter);
                Py_DECREF(shorter);
            }
        }
        Py_DECREF(text);
    }
    PyErr_Clear();
    if (value) {
        PyErr_Restore(type, value, traceback);
    } else {
        Py_XDECREF(type);
        Py_XDECREF(traceback);
        PyErr_SetString(PyExc_TypeError, "incompatible function arguments");
    }
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    PyObject* result = PyObject_Vectorcall(reinterpret_cast<FunctionObject*>(self)->target, args, nargsf, kwnames);
    if (!result && PyErr_ExceptionMatches(PyExc_TypeError)) drop_argument_dump();
    return result;
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_VISIT(f->target);
    Py_VISIT(f->dict);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int function_clear(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_CLEAR(f->target);
    Py_CLEAR(f->dict);
    return 0;
}

void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (f->weakreflist) PyObject_ClearWeakRefs(self);
    function_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// Bound like a Python function: looked up on an instance it becomes a bound method.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    PyObject* qualname = PyObject_GetAttrString(self, "__qualname__");
    if (!qualname) {
        PyErr_Clear();
        return PyUnicode_FromFormat("<function at %p>", self);
    }
    PyObject* result = PyUnicode_FromFormat("<function %U at %p>", qualname, self);
    Py_DECREF(qualname);
    return result;
}

// Pickled by reference, as Python pickles a function: pickle finds it again through
// `__module__` and `__qualname__`.
PyObject* function_reduce(PyObject* self, PyObject*) {
    return PyObject_GetAttrString(self, "__qualname__");
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "kestrova_native.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
    function_slots,
};

PyTypeObject* function_type() {
    static PyTypeObject* type = nullptr;  // one per plug-in, made at first use, never freed
    if (!type) {
        type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&function_spec));
        if (!type) throw py::error_already_set();
    }
    return type;
}

}  // namespace

py::object make_function(py::handle target, const std::string& name, const std::string& qualname,
                         py::handle module_name, py::handle doc) {
    PyTypeObject* type = function_type();
    auto* f = PyObject_GC_New(FunctionObject, type);
    if (!f) throw py::error_already_set();
    f->vectorcall = function_vectorcall;
    f->target = Py_NewRef(target.ptr());
    f->dict = nullptr;
    f->weakreflist = nullptr;
    PyObject_GC_Track(f);
    py::object result = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
    result.attr("__name__") = py::str(name);
    result.attr("__qualname__") = py::str(qualname);
    result.attr("__module__") = module_name;
    result.attr("__doc__") = doc;
    return result;
}

}  // namespace ks
