// Native records and fast-call argument binding (see the last block of toolkit.hpp).
#include "toolkit.hpp"
#include "walk.hpp"

#include <structmember.h>

#include <cstring>
#include <stdexcept>

namespace ks {

// ---------------------------------------------------------------------------------------------
// Parameters

Parameters::Parameters(const char* qualname, std::initializer_list<const char*> names, int required, bool method)
    : qualname_(qualname), self_(method ? 1 : 0) {
    for (const char* name : names) {
        PyObject* interned = PyUnicode_InternFromString(name);
        if (!interned) throw py::error_already_set();
        names_.push_back(interned);
    }
    required_ = required < 0 ? count() : required;
}

bool Parameters::bind_slow(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const {
    const Py_ssize_t total = count();
    for (Py_ssize_t i = 0; i < total; ++i) out[i] = nullptr;
    if (nargs > total) return detail::too_many_positional(qualname_.c_str(), required_ + self_, total + self_, nargs + self_);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        Py_ssize_t index = -1;
        for (Py_ssize_t k = 0; k < total && index < 0; ++k) {
            if (names_[k] == key) index = k;
        }
        for (Py_ssize_t k = 0; k < total && index < 0; ++k) {
            if (PyUnicode_Check(key) && PyUnicode_Compare(names_[k], key) == 0) index = k;
        }
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", qualname_.c_str(), key);
            return false;
        }
        if (out[index]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'", qualname_.c_str(), key);
            return false;
        }
        out[index] = args[nargs + j];
    }
    std::vector<PyObject*> missing;
    for (Py_ssize_t i = 0; i < required_; ++i) {
        if (!out[i]) missing.push_back(names_[i]);
    }
    if (!missing.empty()) return detail::missing_arguments(qualname_.c_str(), missing);
    return true;
}

bool Parameters::bind(PyObject* args, PyObject* kwargs, PyObject** out) const {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    PyObject* const* items = reinterpret_cast<PyTupleObject*>(args)->ob_item;
    if (!kwargs || PyDict_GET_SIZE(kwargs) == 0) return bind(items, nargs, nullptr, out);
    // Keywords laid out as a vectorcall would pass them; the values stay owned by `kwargs`.
    std::vector<PyObject*> stack(items, items + nargs);
    Ref kwnames(PyTuple_New(PyDict_GET_SIZE(kwargs)));
    if (!kwnames) return false;
    Py_ssize_t pos = 0, j = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        PyTuple_SET_ITEM(kwnames.get(), j++, Py_NewRef(key));
        stack.push_back(value);
    }
    return bind_slow(stack.data(), nargs, kwnames, out);
}

// ---------------------------------------------------------------------------------------------
// Records

namespace {

struct RecordClass {
    PyTypeObject* type;
    std::vector<const char*> fields;
};

// The record classes of this plug-in (a handful, made at load and never freed).
std::vector<RecordClass>& record_classes() {
    static auto* classes = new std::vector<RecordClass>();
    return *classes;
}

const RecordClass* record_class_of(PyTypeObject* type) {
    for (PyTypeObject* t = type; t; t = t->tp_base) {
        for (const RecordClass& rc : record_classes()) {
            if (rc.type == t) return &rc;
        }
    }
    return nullptr;
}

// The state copy and pickle see: the fields that are set, by name, then the instance dictionary
// of a Python subclass; what `vars(obj)` would hold for the same class written in Python.
PyObject* record_getstate(PyObject* self, PyObject*) {
    const RecordClass* rc = record_class_of(Py_TYPE(self));
    Ref state(PyDict_New());
    if (!state || !rc) return state.release();
    for (size_t i = 0; i < rc->fields.size(); ++i) {
        PyObject* value = record_field(self, static_cast<int>(i));
        if (value && PyDict_SetItemString(state, rc->fields[i], value) < 0) return nullptr;
    }
    if (Py_TYPE(self)->tp_dictoffset != 0) {
        Ref dict(PyObject_GenericGetDict(self, nullptr));
        if (!dict || PyDict_Update(state, dict) < 0) return nullptr;
    }
    return state.release();
}

PyObject* record_setstate(PyObject* self, PyObject* state) {
    if (!PyDict_Check(state)) {
        PyErr_Format(PyExc_TypeError, "state must be a dict, not %.200s", Py_TYPE(state)->tp_name);
        return nullptr;
    }
    // Setting an attribute runs code (a subclass's descriptor), which may change `state`.
    try {
        for (auto [name, value] : entries(state)) {
            if (PyObject_SetAttr(self, name.ptr(), value.ptr()) < 0) return nullptr;
        }
    } catch (py::error_already_set& err) {
        err.restore();
        return nullptr;
    }
    Py_RETURN_NONE;
}

bool has_doc_text(const char* doc) {
    if (!doc) return false;
    const char* end_of_signature = std::strstr(doc, ")\n--\n\n");
    return end_of_signature ? end_of_signature[6] != '\0' : doc[0] != '\0';
}

}  // namespace

namespace detail {

void record_release(PyObject* self, int nfields) {
    if (reinterpret_cast<Record<1>*>(self)->weakrefs) PyObject_ClearWeakRefs(self);
    for (int i = 0; i < nfields; ++i) Py_CLEAR(record_field(self, i));
}

PyTypeObject* make_record_class(const ModuleRef& module, const RecordSpec& spec, int basicsize, int nfields,
                                traverseproc traverse, inquiry clear, destructor dealloc) {
    if (static_cast<int>(spec.fields.size()) != nfields) throw std::logic_error("record fields and layout differ");

    // The type keeps pointers into these tables (and to the name): they live as long as it does.
    auto* members = new PyMemberDef[nfields + 2]();
    for (int i = 0; i < nfields; ++i) {
        Py_ssize_t offset = offsetof(Record<1>, fields) + i * sizeof(PyObject*);
        members[i] = {spec.fields[i], T_OBJECT_EX, offset, 0, nullptr};
    }
    members[nfields] = {"__weaklistoffset__", T_PYSSIZET, offsetof(Record<1>, weakrefs), READONLY, nullptr};
    auto* methods = new PyMethodDef[spec.methods.size() + 3]();
    std::copy(spec.methods.begin(), spec.methods.end(), methods);
    methods[spec.methods.size()] = {"__getstate__", record_getstate, METH_NOARGS, nullptr};
    methods[spec.methods.size() + 1] = {"__setstate__", record_setstate, METH_O, nullptr};
    auto* getset = new PyGetSetDef[spec.getset.size() + 1]();
    std::copy(spec.getset.begin(), spec.getset.end(), getset);
    char* name = strdup(spec.name);

    // No `__new__` of its own: `object.__new__` makes instances, as it does for a plain class, and
    // pickle's protocols 0 and 1 (which rebuild an object through the nearest base whose `__new__`
    // is not the class's own) take the class for one.
    std::vector<PyType_Slot> slots = {
        {Py_tp_free, reinterpret_cast<void*>(PyObject_GC_Del)},
        {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(clear)},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
        {Py_tp_members, members},
        {Py_tp_methods, methods},
        {Py_tp_getset, getset},
    };
    if (spec.doc) slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
    slots.insert(slots.end(), spec.slots.begin(), spec.slots.end());
    slots.push_back({0, nullptr});
    PyType_Spec type_spec = {name, basicsize, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE,
                             slots.data()};

    py::object bases;
    if (!spec.bases.empty()) {
        py::tuple tuple(spec.bases.size());
        for (size_t i = 0; i < spec.bases.size(); ++i) tuple[i] = spec.bases[i];
        bases = std::move(tuple);
    }
    PyObject* created = PyType_FromSpecWithBases(&type_spec, bases ? bases.ptr() : nullptr);
    if (!created) throw py::error_already_set();
    py::object cls = py::reinterpret_steal<py::object>(created);
    auto* type = reinterpret_cast<PyTypeObject*>(created);
    // Messages name the class by its own name, as they do for a class defined in Python.
    type->tp_name = PyUnicode_AsUTF8(reinterpret_cast<PyHeapTypeObject*>(type)->ht_name);
    if (!has_doc_text(spec.doc)) cls.attr("__doc__") = py::none();

    record_classes().push_back({type, spec.fields});
    module.set(py::str(cls.attr("__name__")).cast<std::string>().c_str(), cls);
    return type;  // the module holds it, and modules are never unloaded
}

}  // namespace detail

}  // namespace ks
