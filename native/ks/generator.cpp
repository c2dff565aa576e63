// The toolkit's native generator (see the last block of toolkit.hpp).
//
// The object follows the rules of CPython's own generators (Objects/genobject.c): the states
// created, suspended, running and closed; send() refusing a value before the first advance;
// throw() and close() at the suspension point; a StopIteration escaping the body becoming a
// RuntimeError; a suspended generator closed when it is collected. The body only says how to
// run from one suspension point to the next.
#include "toolkit.hpp"

#include <structmember.h>

namespace ks {

namespace {

enum class State : char { Created, Suspended, Running, Closed };

struct GeneratorObject {
    PyObject_HEAD
    GeneratorBody* body;  // owned; released when the generator closes, as a finished frame is
    PyObject* name;
    PyObject* qualname;
    PyObject* weakreflist;
    State state;
};

GeneratorObject* as_generator(PyObject* self) {
    return reinterpret_cast<GeneratorObject*>(self);
}

void release_body(GeneratorObject* gen) {
    GeneratorBody* body = gen->body;
    gen->body = nullptr;
    gen->state = State::Closed;
    delete body;  // may drop the last reference to objects whose finalizers run Python code
}

// Replaces the current error by `type(message)`, raised "from" it.
void chain_error(PyObject* type, const char* message) {
    PyObject *cause_type, *cause, *traceback;
    PyErr_Fetch(&cause_type, &cause, &traceback);
    PyErr_NormalizeException(&cause_type, &cause, &traceback);
    if (traceback) PyException_SetTraceback(cause, traceback);
    Py_XDECREF(cause_type);
    Py_XDECREF(traceback);
    PyObject* error = PyObject_CallFunction(type, "s", message);
    if (!error) {
        Py_XDECREF(cause);
        return;
    }
    PyException_SetContext(error, Py_NewRef(cause));
    PyException_SetCause(error, cause);  // steals
    PyErr_SetObject(type, error);
    Py_DECREF(error);
}

bool refuse_if_running(GeneratorObject* gen) {
    if (gen->state != State::Running) return false;
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    return true;
}

// What a step of the body gave: the value produced (the generator suspends), or the end of
// the body, normal or by an error (the generator closes). For a normal end, `raise_stop` says
// whether the caller wants StopIteration set (send) or a bare nullptr (tp_iternext).
PyObject* finish_step(GeneratorObject* gen, PyObject* produced, bool raise_stop) {
    if (produced) {
        gen->state = State::Suspended;
        return produced;
    }
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    release_body(gen);
    if (!type) {
        if (raise_stop) PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    PyErr_Restore(type, value, traceback);
    // A StopIteration leaving the body would end the caller's loop silently (PEP 479).
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) chain_error(PyExc_RuntimeError, "generator raised StopIteration");
    return nullptr;
}

// Runs one step of the body (to its next value, its end or its error), with the generator
// marked as running meanwhile; a C++ exception leaving the body becomes the host's error.
template <typename Step>
PyObject* run_step(GeneratorObject* gen, Step step, bool raise_stop) {
    gen->state = State::Running;
    PyObject* produced;
    try {
        produced = step();
    } catch (py::error_already_set& err) {
        err.restore();
        produced = nullptr;
    } catch (const std::exception& err) {
        PyErr_SetString(PyExc_RuntimeError, err.what());
        produced = nullptr;
    }
    return finish_step(gen, produced, raise_stop);
}

PyObject* resume(GeneratorObject* gen, PyObject* sent, bool raise_stop) {
    if (refuse_if_running(gen)) return nullptr;
    if (gen->state == State::Closed) {
        if (raise_stop) PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    if (gen->state == State::Created && sent != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
        return nullptr;
    }
    return run_step(gen, [gen, sent] { return gen->body->resume(sent); }, raise_stop);
}

// The error to throw in is set; runs the body's handler at the suspension point.
PyObject* throw_in(GeneratorObject* gen) {
    if (gen->state != State::Suspended) {
        // Not started yet, or over: the error is raised where the generator stands, and a
        // generator that had not started never will.
        bool started = gen->state != State::Created;
        if (gen->body) release_body(gen);
        // Thrown into a body that had not started, the error leaves that body's first line, and
        // a StopIteration leaving a body is a RuntimeError (PEP 479); an ended body has no line
        // left to run, so the error is raised as it is.
        if (!started && PyErr_ExceptionMatches(PyExc_StopIteration)) {
            chain_error(PyExc_RuntimeError, "generator raised StopIteration");
        }
        return nullptr;
    }
    return run_step(gen, [gen] { return gen->body->throw_in(); }, true);
}

PyObject* generator_iternext(PyObject* self) {
    return resume(as_generator(self), Py_None, false);
}

PyObject* generator_send(PyObject* self, PyObject* value) {
    return resume(as_generator(self), value, true);
}

// throw(type[, value[, traceback]]) or throw(exception), normalised as CPython does.
PyObject* generator_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, nargs < 1 ? "throw expected at least 1 argument, got %zd"
                                                : "throw expected at most 3 arguments, got %zd", nargs);
        return nullptr;
    }
    GeneratorObject* gen = as_generator(self);
    if (refuse_if_running(gen)) return nullptr;
    PyObject* type = args[0];
    PyObject* value = nargs > 1 ? args[1] : Py_None;
    PyObject* traceback = nargs > 2 ? args[2] : Py_None;
    if (traceback == Py_None) {
        traceback = nullptr;
    } else if (!PyTraceBack_Check(traceback)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    Py_INCREF(type);
    Py_INCREF(value);
    Py_XINCREF(traceback);
    if (PyExceptionClass_Check(type)) {
        PyErr_NormalizeException(&type, &value, &traceback);
    } else if (PyExceptionInstance_Check(type)) {
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            Py_DECREF(type);
            Py_DECREF(value);
            Py_XDECREF(traceback);
            return nullptr;
        }
        Py_DECREF(value);
        value = type;
        type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value)));
        if (!traceback) traceback = PyException_GetTraceback(value);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(type)->tp_name);
        Py_DECREF(type);
        Py_DECREF(value);
        Py_XDECREF(traceback);
        return nullptr;
    }
    PyErr_Restore(type, value, traceback);
    return throw_in(gen);
}

PyObject* generator_close(PyObject* self, PyObject*) {
    GeneratorObject* gen = as_generator(self);
    if (refuse_if_running(gen)) return nullptr;
    if (gen->state != State::Suspended) {
        if (gen->body) release_body(gen);
        Py_RETURN_NONE;
    }
    PyErr_SetNone(PyExc_GeneratorExit);
    PyObject* produced = throw_in(gen);
    if (produced) {
        Py_DECREF(produced);
        release_body(gen);
        PyErr_SetString(PyExc_RuntimeError, "generator ignored GeneratorExit");
        return nullptr;
    }
    if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_GeneratorExit) ||
        PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

// A generator dropped while suspended is closed, so that the body's clean-up runs.
void generator_finalize(PyObject* self) {
    GeneratorObject* gen = as_generator(self);
    if (gen->state != State::Suspended) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* result = generator_close(self, nullptr);
    if (result) {
        Py_DECREF(result);
    } else {
        PyErr_WriteUnraisable(self);
    }
    PyErr_Restore(type, value, traceback);
}

int generator_traverse(PyObject* self, visitproc visit, void* arg) {
    GeneratorObject* gen = as_generator(self);
    if (gen->body) {
        if (int result = gen->body->traverse(visit, arg)) return result;
    }
    Py_VISIT(gen->name);
    Py_VISIT(gen->qualname);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

// Only garbage is cleared: its body goes, as the frame of a collected generator does.
int generator_clear(PyObject* self) {
    GeneratorObject* gen = as_generator(self);
    if (gen->body && gen->state != State::Running) {
        gen->body->clear();
        release_body(gen);
    }
    Py_CLEAR(gen->name);
    Py_CLEAR(gen->qualname);
    return 0;
}

void generator_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    GeneratorObject* gen = as_generator(self);
    PyObject_GC_UnTrack(self);
    if (gen->weakreflist) PyObject_ClearWeakRefs(self);
    PyObject_GC_Track(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyObject_GC_UnTrack(self);
    if (gen->body) release_body(gen);
    Py_CLEAR(gen->name);
    Py_CLEAR(gen->qualname);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* generator_repr(PyObject* self) {
    GeneratorObject* gen = as_generator(self);
    return PyUnicode_FromFormat("<generator object %S at %p>", gen->qualname ? gen->qualname : Py_None, self);
}

PyObject* get_name(PyObject* self, void*) {
    return Py_NewRef(as_generator(self)->name ? as_generator(self)->name : Py_None);
}

PyObject* get_qualname(PyObject* self, void*) {
    return Py_NewRef(as_generator(self)->qualname ? as_generator(self)->qualname : Py_None);
}

int set_text(PyObject*& slot, PyObject* value, const char* what) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_XSETREF(slot, Py_NewRef(value));
    return 0;
}

int set_name(PyObject* self, PyObject* value, void*) {
    return set_text(as_generator(self)->name, value, "__name__");
}

int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_text(as_generator(self)->qualname, value, "__qualname__");
}

PyObject* get_running(PyObject* self, void*) {
    return PyBool_FromLong(as_generator(self)->state == State::Running);
}

PyObject* get_suspended(PyObject* self, void*) {
    return PyBool_FromLong(as_generator(self)->state == State::Suspended);
}

PyMethodDef generator_methods[] = {
    {"send", generator_send, METH_O, "send(arg) -> send 'arg' into generator,\nreturn next yielded value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(generator_throw)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,tb]])\n\nRaise exception in generator, return next yielded value or raise\nStopIteration."},
    {"close", generator_close, METH_NOARGS, "close() -> raise GeneratorExit inside generator."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef generator_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(GeneratorObject, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef generator_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"gi_running", get_running, nullptr, nullptr, nullptr},
    {"gi_suspended", get_suspended, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot generator_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(generator_dealloc)},
    {Py_tp_finalize, reinterpret_cast<void*>(generator_finalize)},
    {Py_tp_traverse, reinterpret_cast<void*>(generator_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(generator_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(generator_iternext)},
    {Py_tp_repr, reinterpret_cast<void*>(generator_repr)},
    {Py_tp_methods, generator_methods},
    {Py_tp_members, generator_members},
    {Py_tp_getset, generator_getset},
    {0, nullptr},
};

PyType_Spec generator_spec = {
    "kestrova_native.generator",
    sizeof(GeneratorObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    generator_slots,
};

PyTypeObject* generator_type() {
    static PyTypeObject* type = nullptr;  // one per plug-in, made at first use, never freed
    if (!type) {
        PyObject* made = PyType_FromSpec(&generator_spec);
        if (!made) throw py::error_already_set();
        // Code that asks "is this a generator?" the abstract way gets the right answer.
        import_module("collections.abc").attr("Generator").attr("register")(py::handle(made));
        type = reinterpret_cast<PyTypeObject*>(made);
    }
    return type;
}

}  // namespace

py::object make_generator(std::unique_ptr<GeneratorBody> body, const std::string& name, const std::string& qualname) {
    PyTypeObject* type = generator_type();
    py::str name_text(name), qualname_text(qualname);
    auto* gen = PyObject_GC_New(GeneratorObject, type);
    if (!gen) throw py::error_already_set();
    gen->body = body.release();
    gen->name = name_text.release().ptr();
    gen->qualname = qualname_text.release().ptr();
    gen->weakreflist = nullptr;
    gen->state = State::Created;
    PyObject_GC_Track(gen);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(gen));
}

}  // namespace ks
