// The toolkit's native function type.
//
// pybind11 hands out builtins: fixed `__qualname__`, no `__dict__`, no `__signature__`, and no
// binding as methods. Libraries that introspect callables (Celery's task decorator, Django's
// signal dispatcher, functools.wraps, mock's autospec, pickle by qualified name) need what a
// Python function offers, so every function and method a plug-in defines is one of these: a thin
// wrapper that binds the arguments as Python binds them, forwards the call to its target and keeps
// its metadata in an ordinary instance dictionary.
#include "toolkit.hpp"

#include <frameobject.h>
#include <pthread.h>
#include <structmember.h>

#include <algorithm>
#include <memory>

namespace ks {

// ---------------------------------------------------------------------------------------------
// Running calls

namespace detail {

struct Call {
    Call* outer;
    PyObject* function;         // borrowed: the caller holds the function for the call's length
    PyObject* frame = nullptr;  // made when an error first needs it
    bool entered = false;       // the target's body has started
};

}  // namespace detail

namespace {

using detail::Call;

thread_local Call* innermost = nullptr;

// ---------------------------------------------------------------------------------------------
// The C stack. Python counts its own frames against the recursion limit, but a native function
// that calls back into Python uses far more C stack per level than a Python frame does: with a
// raised limit the process would run out of stack long before the count ran out. So the stack
// itself is measured, and a call that would leave too little of it raises RecursionError.

struct StackLimit {
    bool known = false;
    const char* lowest = nullptr;  // below this, no new call is started
};

thread_local StackLimit stack_limit;

const char* lowest_usable_address() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return nullptr;
    void* address = nullptr;
    size_t size = 0;
    int failed = pthread_attr_getstack(&attr, &address, &size);
    pthread_attr_destroy(&attr);
    if (failed || !address || size == 0) return nullptr;
    // Room for what still runs once the limit is hit: raising the error, unwinding, and the
    // handlers that catch it.
    size_t reserve = std::min<size_t>(size / 4, 256 * 1024);
    return static_cast<const char*>(address) + reserve;
}

bool stack_exhausted() {
    if (!stack_limit.known) {
        stack_limit.lowest = lowest_usable_address();
        stack_limit.known = true;
    }
    auto here = static_cast<const char*>(__builtin_frame_address(0));
    return stack_limit.lowest && here < stack_limit.lowest;
}

// ---------------------------------------------------------------------------------------------
// The function object

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* target;
    PyObject* dict;
    PyObject* weakreflist;
    detail::Signature* signature;  // owned; null for a function made without one
    PyObject* signature_object;    // inspect.Signature, made at first use
    PyObject* code;                // the code object of tracebacks and `__code__`, made at first use
    PyObject* captured;            // a closure's captured values (a tuple), passed to the target first
};

FunctionObject* as_function(PyObject* self) {
    return reinterpret_cast<FunctionObject*>(self);
}

// pybind11 answers arguments it cannot convert with a TypeError that repeats the repr of every
// argument it was given. Arguments here carry request scopes with their callers' tokens, and
// such an error may end up in a log or an error report, so the argument dump is cut off. Only
// ever applied to the function's own binding error: an error from its body is left alone.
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

// ---------------------------------------------------------------------------------------------
// Binding arguments as Python binds them to `def f(a, b=1, *args, **kwargs)`, with its messages.

Py_ssize_t find_name(const detail::Signature& sig, PyObject* key) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(sig.names.size());
    for (Py_ssize_t k = 0; k < n; ++k) {
        if (sig.names[k] == key) return k;
    }
    for (Py_ssize_t k = 0; k < n; ++k) {
        if (PyUnicode_Compare(sig.names[k], key) == 0) return k;
    }
    return -1;
}

// The arguments of one call as the target takes them: every declared parameter by position, then
// the surplus positional arguments, then the surplus keywords (named by `kwnames`).
class Bound {
public:
    bool bind(const detail::Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

    PyObject* const* args() const { return stack_.data(); }
    Py_ssize_t npositional() const { return npositional_; }
    PyObject* kwnames() const { return kwnames_.get(); }

private:
    std::vector<PyObject*> stack_;  // borrowed from the caller and from the defaults
    Py_ssize_t npositional_ = 0;
    Ref kwnames_;
};

bool Bound::bind(const detail::Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const char* qualname = sig.qualname.c_str();
    const Py_ssize_t n = static_cast<Py_ssize_t>(sig.names.size());
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    const Py_ssize_t surplus = nargs > n ? nargs - n : 0;

    stack_.assign(n, nullptr);
    for (Py_ssize_t i = 0; i < std::min(nargs, n); ++i) stack_[i] = args[i];

    std::vector<Py_ssize_t> extra_keywords;
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", qualname);
            return false;
        }
        Py_ssize_t index = find_name(sig, key);
        if (index < 0) {
            if (!sig.has_var_keyword) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", qualname, key);
                return false;
            }
            extra_keywords.push_back(j);
        } else if (stack_[index]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'", qualname, key);
            return false;
        } else {
            stack_[index] = args[nargs + j];
        }
    }

    if (surplus && !sig.has_var_positional) {
        Py_ssize_t with_default = 0;
        for (const py::object& d : sig.defaults) with_default += d ? 1 : 0;
        return detail::too_many_positional(qualname, n - with_default, n, nargs);
    }

    std::vector<PyObject*> missing;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (stack_[i]) continue;
        if (sig.defaults[i]) {
            stack_[i] = sig.defaults[i].ptr();
        } else {
            missing.push_back(sig.names[i]);
        }
    }
    if (!missing.empty()) return detail::missing_arguments(qualname, missing);

    for (Py_ssize_t i = n; i < nargs; ++i) stack_.push_back(args[i]);
    npositional_ = static_cast<Py_ssize_t>(stack_.size());
    if (!extra_keywords.empty()) {
        kwnames_ = Ref(PyTuple_New(static_cast<Py_ssize_t>(extra_keywords.size())));
        if (!kwnames_) return false;
        for (size_t k = 0; k < extra_keywords.size(); ++k) {
            Py_ssize_t j = extra_keywords[k];
            PyTuple_SET_ITEM(kwnames_.get(), static_cast<Py_ssize_t>(k), Py_NewRef(PyTuple_GET_ITEM(kwnames, j)));
            stack_.push_back(args[nargs + j]);
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Calling

// The target called with the arguments as bound, after the captured values of a closure.
PyObject* call_target(FunctionObject* f, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    if (!f->captured) return PyObject_Vectorcall(f->target, args, nargsf, kwnames);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    std::vector<PyObject*> stack;
    stack.reserve(static_cast<size_t>(total) + 1);
    stack.push_back(f->captured);
    stack.insert(stack.end(), args, args + total);
    // The call may drop the function's last other reference: its captured values stay alive
    // until the call is over.
    Ref captured(Py_NewRef(f->captured));
    Ref target(Py_NewRef(f->target));
    return PyObject_Vectorcall(target, stack.data(), static_cast<size_t>(nargs) + 1, kwnames);
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    FunctionObject* f = as_function(self);
    if (!f->target) {
        // Cleared by the cycle collector, and called by a finalizer of the same garbage.
        PyErr_SetString(PyExc_ReferenceError, "the function was cleared by the garbage collector");
        return nullptr;
    }
    if (stack_exhausted()) {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while calling a Python object");
        return nullptr;
    }
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;

    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Bound bound;
    bool direct = !f->signature ||
                  (!kwnames && nargs == static_cast<Py_ssize_t>(f->signature->names.size()));
    if (!direct && !bound.bind(*f->signature, args, nargs, kwnames)) {
        Py_LeaveRecursiveCall();
        return nullptr;
    }

    Call call{innermost, self};
    innermost = &call;
    PyObject* result = direct ? call_target(f, args, nargsf, kwnames)
                              : call_target(f, bound.args(), bound.npositional(), bound.kwnames());
    innermost = call.outer;
    Py_XDECREF(call.frame);
    Py_LeaveRecursiveCall();

    // Arguments the target could not convert: its own binding error, raised before its body ran.
    if (!result && f->signature && !call.entered && PyErr_ExceptionMatches(PyExc_TypeError)) drop_argument_dump();
    return result;
}

// ---------------------------------------------------------------------------------------------
// Tracebacks

PyObject* module_globals(PyObject* function) {
    // The namespace of the module the function says it belongs to, as a Python function's
    // `__globals__` is; an empty one when that module is not loaded.
    Ref module_name(PyObject_GetAttrString(function, "__module__"));
    if (module_name && PyUnicode_Check(module_name)) {
        PyObject* module = PyImport_GetModule(module_name);  // new reference, or null
        if (module) {
            PyObject* dict = PyModule_Check(module) ? PyModule_GetDict(module) : nullptr;
            Py_XINCREF(dict);
            Py_DECREF(module);
            if (dict) return dict;
        }
    }
    PyErr_Clear();
    return PyDict_New();
}

// The function's code object: its names, its module's file, and its parameters.
PyObject* function_code(FunctionObject* f) {
    if (f->code) return f->code;
    PyObject* self = reinterpret_cast<PyObject*>(f);
    Ref name(PyObject_GetAttrString(self, "__name__"));
    Ref qualname(PyObject_GetAttrString(self, "__qualname__"));
    Ref globals(module_globals(self));
    if (!name || !qualname || !globals || !PyUnicode_Check(name) || !PyUnicode_Check(qualname)) return nullptr;
    Ref file(Py_XNewRef(PyDict_GetItemString(globals, "__file__")));
    Ref empty(reinterpret_cast<PyObject*>(PyCode_NewEmpty("<native>", "<native>", 0)));
    if (!empty) return nullptr;

    // The names and the path go in as the str objects they are: a name set from Python, or a
    // path decoded from the file system, may hold lone surrogates, which have no C string.
    Ref kwargs(PyDict_New());
    if (!kwargs || PyDict_SetItemString(kwargs, "co_qualname", qualname) < 0 ||
        PyDict_SetItemString(kwargs, "co_name", name) < 0) {
        return nullptr;
    }
    if (file && PyUnicode_Check(file) && PyDict_SetItemString(kwargs, "co_filename", file) < 0) return nullptr;
    if (const detail::Signature* sig = f->signature) {
        Ref varnames(PyList_New(0));
        if (!varnames) return nullptr;
        for (PyObject* n : sig->names) {
            if (PyList_Append(varnames, n) < 0) return nullptr;
        }
        int flags = CO_OPTIMIZED | CO_NEWLOCALS;
        for (auto [has, text, flag] : {std::tuple{sig->has_var_positional, &sig->var_positional, CO_VARARGS},
                                       std::tuple{sig->has_var_keyword, &sig->var_keyword, CO_VARKEYWORDS}}) {
            if (!has) continue;
            Ref item(PyUnicode_FromString(text->c_str()));
            if (!item || PyList_Append(varnames, item) < 0) return nullptr;
            flags |= flag;
        }
        Ref names_tuple(PyList_AsTuple(varnames));
        Ref argcount(PyLong_FromSsize_t(static_cast<Py_ssize_t>(sig->names.size())));
        Ref nlocals(PyLong_FromSsize_t(PyList_GET_SIZE(varnames.get())));
        Ref code_flags(PyLong_FromLong(flags));
        if (!names_tuple || !argcount || !nlocals || !code_flags) return nullptr;
        if (PyDict_SetItemString(kwargs, "co_argcount", argcount) < 0 ||
            PyDict_SetItemString(kwargs, "co_varnames", names_tuple) < 0 ||
            PyDict_SetItemString(kwargs, "co_nlocals", nlocals) < 0 ||
            PyDict_SetItemString(kwargs, "co_flags", code_flags) < 0) {
            return nullptr;
        }
    }
    Ref replace(PyObject_GetAttrString(empty, "replace"));
    if (!replace) return nullptr;
    Ref no_args(PyTuple_New(0));
    if (!no_args) return nullptr;
    f->code = PyObject_Call(replace, no_args, kwargs);
    return f->code;
}

// A frame standing for the running call in tracebacks.
PyObject* call_frame(Call* call) {
    if (call->frame) return call->frame;
    PyObject* code = function_code(as_function(call->function));
    if (!code) return nullptr;
    Ref globals(module_globals(call->function));
    if (!globals) return nullptr;
    call->frame = reinterpret_cast<PyObject*>(
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals, nullptr));
    return call->frame;
}

// `tb` with the call's entry in front, unless it starts with it already (the error was logged or
// passed through this call before). A new reference; `tb` itself when no entry can be made.
PyObject* with_entry(Call* call, PyObject* tb) {
    PyObject* frame = call_frame(call);
    if (frame && tb && PyTraceBack_Check(tb) &&
        reinterpret_cast<PyObject*>(reinterpret_cast<PyTracebackObject*>(tb)->tb_frame) == frame) {
        return Py_NewRef(tb);
    }
    PyObject* entry = nullptr;
    if (frame) {
        static PyObject* traceback_type = nullptr;  // types.TracebackType, kept for the process
        if (!traceback_type) {
            try {
                traceback_type = py::object(import_module("types").attr("TracebackType")).release().ptr();
            } catch (py::error_already_set& err) {
                err.restore();  // cleared below with the rest
            }
        }
        // Line 0: the entry names the function, not a line of Python source.
        if (traceback_type) entry = PyObject_CallFunction(traceback_type, "OOii", tb ? tb : Py_None, frame, 0, 0);
    }
    if (!entry) {
        PyErr_Clear();  // a traceback is a courtesy; the error itself goes on unchanged
        return tb ? Py_NewRef(tb) : nullptr;
    }
    return entry;
}

// Puts the call's entry in front of the traceback of the error being raised.
void add_entry(Call* call) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    PyObject* longer = with_entry(call, tb);
    if (longer && value) PyException_SetTraceback(value, longer);
    Py_XDECREF(tb);
    PyErr_Restore(type, value, longer);
}

Call* running_body() {
    Call* call = innermost;
    return call && call->entered ? call : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Attributes

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_function(self);
    Py_VISIT(f->target);
    Py_VISIT(f->dict);
    Py_VISIT(f->signature_object);
    Py_VISIT(f->code);
    Py_VISIT(f->captured);
    if (f->signature) {
        for (const py::object& value : f->signature->defaults) Py_VISIT(value.ptr());
    }
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int function_clear(PyObject* self) {
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->target);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->signature_object);
    Py_CLEAR(f->code);
    Py_CLEAR(f->captured);
    // Only garbage is cleared; a default then reads as missing to a finalizer that still calls.
    if (f->signature) {
        for (py::object& value : f->signature->defaults) value = py::object();
    }
    return 0;
}

void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    FunctionObject* f = as_function(self);
    if (f->weakreflist) PyObject_ClearWeakRefs(self);
    function_clear(self);
    delete f->signature;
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

PyObject* instance_dict(PyObject* self) {
    FunctionObject* f = as_function(self);
    if (!f->dict) f->dict = PyDict_New();
    return f->dict;
}

// An attribute that the instance dictionary may hold (set by anyone), else a computed default.
PyObject* dict_or(PyObject* self, const char* name, PyObject* (*compute)(PyObject*)) {
    PyObject* dict = instance_dict(self);
    if (!dict) return nullptr;
    PyObject* value = PyDict_GetItemString(dict, name);
    if (value) return Py_NewRef(value);
    return compute(self);
}

int dict_set(PyObject* self, const char* name, PyObject* value) {
    PyObject* dict = instance_dict(self);
    if (!dict) return -1;
    if (value) return PyDict_SetItemString(dict, name, value);
    if (PyDict_DelItemString(dict, name) < 0) {
        PyErr_Clear();
        PyErr_SetString(PyExc_AttributeError, name);
        return -1;
    }
    return 0;
}

PyObject* compute_signature(PyObject* self) {
    FunctionObject* f = as_function(self);
    const detail::Signature* sig = f->signature;
    if (!sig) {
        PyErr_SetString(PyExc_AttributeError, "__signature__");
        return nullptr;
    }
    if (f->signature_object) return Py_NewRef(f->signature_object);
    try {
        py::module_ inspect = import_module("inspect");
        py::object Parameter = inspect.attr("Parameter");
        py::list parameters;
        for (size_t i = 0; i < sig->names.size(); ++i) {
            py::handle name(sig->names[i]);
            if (sig->defaults[i]) {
                parameters.append(Parameter(name, Parameter.attr("POSITIONAL_OR_KEYWORD"),
                                            py::arg("default") = sig->defaults[i]));
            } else {
                parameters.append(Parameter(name, Parameter.attr("POSITIONAL_OR_KEYWORD")));
            }
        }
        if (sig->has_var_positional) parameters.append(Parameter(sig->var_positional, Parameter.attr("VAR_POSITIONAL")));
        if (sig->has_var_keyword) parameters.append(Parameter(sig->var_keyword, Parameter.attr("VAR_KEYWORD")));
        f->signature_object = inspect.attr("Signature")(parameters).release().ptr();
    } catch (py::error_already_set& err) {
        err.restore();
        return nullptr;
    }
    return Py_NewRef(f->signature_object);
}

PyObject* get_signature(PyObject* self, void*) {
    return dict_or(self, "__signature__", compute_signature);
}

int set_signature(PyObject* self, PyObject* value, void*) {
    return dict_set(self, "__signature__", value);
}

PyObject* compute_annotations(PyObject* self) {
    // As for a Python function: an empty dictionary, made at first use and kept.
    Ref annotations(PyDict_New());
    if (!annotations || PyDict_SetItemString(instance_dict(self), "__annotations__", annotations) < 0) return nullptr;
    return annotations.release();
}

PyObject* get_annotations(PyObject* self, void*) {
    return dict_or(self, "__annotations__", compute_annotations);
}

int set_annotations(PyObject* self, PyObject* value, void*) {
    return dict_set(self, "__annotations__", value);
}

PyObject* get_defaults(PyObject* self, void*) {
    const detail::Signature* sig = as_function(self)->signature;
    std::vector<PyObject*> values;
    if (sig) {
        for (const py::object& d : sig->defaults) {
            if (d) values.push_back(d.ptr());
        }
    }
    if (values.empty()) Py_RETURN_NONE;
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(values.size()));
    if (!tuple) return nullptr;
    for (size_t i = 0; i < values.size(); ++i) PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), Py_NewRef(values[i]));
    return tuple;
}

PyObject* get_none(PyObject*, void*) {
    Py_RETURN_NONE;
}

PyObject* get_code(PyObject* self, void*) {
    PyObject* code = function_code(as_function(self));
    return code ? Py_NewRef(code) : nullptr;
}

PyObject* get_globals(PyObject* self, void*) {
    return module_globals(self);
}

// A function with declared parameters is a function as far as anyone asks (`isinstance`,
// `inspect.isfunction`, mock's autospec): it has everything introspection reads of one.
PyObject* get_class(PyObject* self, void*) {
    if (as_function(self)->signature) return Py_NewRef(reinterpret_cast<PyObject*>(&PyFunction_Type));
    return Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(self)));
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
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__closure__", get_none, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__class__", get_class, nullptr, nullptr, nullptr},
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

py::object new_function(py::handle target, const std::string& name, const std::string& qualname,
                        py::handle module_name, py::handle doc, detail::Signature* signature,
                        py::handle captured = py::handle()) {
    std::unique_ptr<detail::Signature> owned(signature);
    PyTypeObject* type = function_type();
    auto* f = PyObject_GC_New(FunctionObject, type);
    if (!f) throw py::error_already_set();
    f->vectorcall = function_vectorcall;
    f->target = Py_NewRef(target.ptr());
    f->dict = nullptr;
    f->weakreflist = nullptr;
    f->signature = owned.release();
    f->signature_object = nullptr;
    f->code = nullptr;
    f->captured = captured ? Py_NewRef(captured.ptr()) : nullptr;
    PyObject_GC_Track(f);
    py::object result = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
    result.attr("__name__") = py::str(name);
    result.attr("__qualname__") = py::str(qualname);
    result.attr("__module__") = module_name;
    result.attr("__doc__") = doc;
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

namespace detail {

bool too_many_positional(const char* qualname, Py_ssize_t least, Py_ssize_t most, Py_ssize_t given) {
    bool range = least != most;
    std::string takes = range ? "from " + std::to_string(least) + " to " + std::to_string(most) : std::to_string(most);
    PyErr_Format(PyExc_TypeError, "%s() takes %s positional argument%s but %zd %s given", qualname, takes.c_str(),
                 range || most != 1 ? "s" : "", given, given == 1 ? "was" : "were");
    return false;
}

bool missing_arguments(const char* qualname, const std::vector<PyObject*>& names) {
    // 'a' / 'a' and 'b' / 'a', 'b', and 'c'
    std::string listing;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) listing += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        listing += "'" + std::string(PyUnicode_AsUTF8(names[i])) + "'";
    }
    PyErr_Format(PyExc_TypeError, "%s() missing %zd required positional argument%s: %s", qualname,
                 static_cast<Py_ssize_t>(names.size()), names.size() == 1 ? "" : "s", listing.c_str());
    return false;
}

void Signature::add(const char* name, py::object default_value) {
    PyObject* interned = PyUnicode_InternFromString(name);
    if (!interned) throw py::error_already_set();
    names.push_back(interned);
    defaults.push_back(std::move(default_value));
}

Body::Body() : call_(nullptr) {
    Call* call = innermost;
    if (call && !call->entered) {
        call->entered = true;
        call_ = call;
    }
}

void Body::raise(py::error_already_set& err) const {
    err.restore();
    if (call_) add_entry(call_);
    throw py::error_already_set();
}

void Body::raise(const py::builtin_exception& err) const {
    err.set_error();
    if (call_) add_entry(call_);
    throw py::error_already_set();
}

py::object make_function(py::handle target, const std::string& name, const std::string& qualname,
                         py::handle module_name, py::handle doc, Signature signature, py::handle captured) {
    return new_function(target, name, qualname, module_name, doc, new Signature(std::move(signature)), captured);
}

}  // namespace detail

py::object make_function(py::handle target, const std::string& name, const std::string& qualname,
                         py::handle module_name, py::handle doc) {
    return new_function(target, name, qualname, module_name, doc, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Exceptions

py::tuple exc_info(const py::error_already_set& err) {
    // An error raised by the C API outside any Python frame has no traceback yet.
    PyObject* trace = err.trace() ? err.trace().ptr() : nullptr;
    Ref tb(trace ? Py_NewRef(trace) : nullptr);
    if (Call* call = running_body()) {
        tb = Ref(with_entry(call, trace));
        if (tb) PyException_SetTraceback(err.value().ptr(), tb);
    }
    py::object traceback = tb ? py::reinterpret_borrow<py::object>(tb.get()) : py::none();
    return py::make_tuple(err.type(), err.value(), traceback);
}

void log_exception(py::handle logger, py::handle message, const py::error_already_set& err) {
    Handling handling(err);
    logger.attr("exception")(message, py::arg("exc_info") = exc_info(err));
}

Handling::Handling(const py::error_already_set& err) : previous_(PyErr_GetHandledException()) {
    PyErr_SetHandledException(err.value().ptr());
}

Handling::~Handling() {
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
}

}  // namespace ks
