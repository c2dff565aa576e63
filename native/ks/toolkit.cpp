#include "toolkit.hpp"

#include <stdexcept>

namespace ks {

bool truthy(py::handle obj) {
    int result = PyObject_IsTrue(obj.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

bool contains(py::handle container, py::handle key) {
    int result = PySequence_Contains(container.ptr(), key.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

py::dict dict_copy(py::handle mapping) {
    PyObject* copy = PyDict_Check(mapping.ptr()) ? PyDict_Copy(mapping.ptr())
                                                  : PyObject_CallOneArg((PyObject*)&PyDict_Type, mapping.ptr());
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(copy);
}

// ---------------------------------------------------------------------------------------------

namespace {
// The builtins module, found the way that reads no frame's names.
py::object builtins_module() {
    PyObject* module = PyImport_ImportModuleLevel("builtins", nullptr, nullptr, nullptr, 0);
    if (!module) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(module);
}

// The module `dotted`, as a new reference (null with the error set), imported as an `import`
// statement in a module's own code imports it: through the `__import__` of the builtins module.
// The C API's import takes `__import__` from the built-ins of the calling frame, which are the
// caller's: restricted ones fail the import, and a caller's own `__import__` would be handed it.
PyObject* import_new(const char* dotted) {
    Ref name(PyUnicode_FromString(dotted));
    if (!name) return nullptr;
    Ref builtins(PyImport_ImportModuleLevel("builtins", nullptr, nullptr, nullptr, 0));
    if (!builtins) return nullptr;
    Ref import(PyObject_GetAttrString(builtins, "__import__"));
    if (!import) return nullptr;
    Ref top(PyObject_CallFunction(import, "OOOOi", name.get(), Py_None, Py_None, Py_None, 0));
    if (!top) return nullptr;
    // `__import__` answers the top package; the module itself is the one the import registered.
    PyObject* module = PyImport_GetModule(name);
    if (!module && !PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, name);
    return module;
}
}  // namespace

py::module_ import_module(const char* dotted) {
    PyObject* module = import_new(dotted);
    if (!module) throw py::error_already_set();
    return py::reinterpret_steal<py::module_>(module);
}

py::object import_from(const char* module, const char* name) {
    // What `from module import name` does: import the module, take the attribute, and failing
    // that try a submodule of that name; only then give up with ImportError.
    py::module_ mod = import_module(module);
    if (py::hasattr(mod, name)) return mod.attr(name);
    std::string sub = std::string(module) + "." + name;
    PyObject* imported = import_new(sub.c_str());
    if (imported) {
        Py_DECREF(imported);
        if (py::hasattr(mod, name)) return mod.attr(name);
    } else if (PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
        PyErr_Clear();
    } else {
        throw py::error_already_set();
    }
    py::object file = py::getattr(mod, "__file__", py::none());
    // The path stays a str: one decoded from the file system may hold lone surrogates.
    PyObject* text = file.is_none()
                         ? PyUnicode_FromFormat("cannot import name '%s' from '%s' (unknown location)", name, module)
                         : PyUnicode_FromFormat("cannot import name '%s' from '%s' (%S)", name, module, file.ptr());
    if (!text) throw py::error_already_set();
    py::object message = py::reinterpret_steal<py::object>(text);
    py::object error = py::handle(PyExc_ImportError)(message);
    error.attr("name") = module;
    error.attr("path") = file;
    PyErr_SetObject(PyExc_ImportError, error.ptr());
    throw py::error_already_set();
}

void ModuleRef::bind(py::module_ module) {
    module_ = module.inc_ref().ptr();  // kept for the life of the process
    dict_ = PyModule_GetDict(module_);
}

py::module_ ModuleRef::module() const {
    return py::reinterpret_borrow<py::module_>(module_);
}

py::str ModuleRef::name() const {
    return (*this)["__name__"];
}

namespace {
// The global `name`, as a new reference: nullptr with no error when there is none, nullptr with
// the error when the lookup failed. A key of the namespace that compares with `name` by code of
// its own may raise, and that error is the lookup's, as it is for Python code.
PyObject* lookup(PyObject* dict, const char* name) {
    Ref key(PyUnicode_FromString(name));
    if (!key) return nullptr;
    PyObject* value = PyDict_GetItemWithError(dict, key);  // borrowed, taken before anything runs
    return Py_XNewRef(value);
}
}  // namespace

py::object ModuleRef::operator[](const char* name) const {
    PyObject* value = lookup(dict_, name);
    if (!value) {
        if (PyErr_Occurred()) throw py::error_already_set();
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(value);
}

bool ModuleRef::has(const char* name) const {
    Ref value(lookup(dict_, name));
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    return bool(value);
}

void ModuleRef::set(const char* name, py::handle value) const {
    if (PyDict_SetItemString(dict_, name, value.ptr()) < 0) throw py::error_already_set();
}

py::object ModuleRef::import(const char* dotted, const char* alias) const {
    py::module_ mod = import_module(dotted);
    if (alias) {
        set(alias, mod);
        return std::move(mod);
    }
    std::string top(dotted);
    top = top.substr(0, top.find('.'));
    py::module_ package = import_module(top.c_str());
    set(top.c_str(), package);
    return std::move(package);
}

py::object ModuleRef::from(const char* module, const char* name, const char* alias) const {
    py::object value = import_from(module, name);
    set(alias ? alias : name, value);
    return value;
}

py::object ModuleRef::module_logger(const char* binding) const {
    py::object logger = import_module("logging").attr("getLogger")((*this)["__name__"]);
    set(binding, logger);
    return logger;
}

// ---------------------------------------------------------------------------------------------

// exc_info, log_exception and Handling live in function.cpp, beside the calls they name.

// ---------------------------------------------------------------------------------------------

namespace {

py::tuple to_tuple(std::initializer_list<py::handle> bases) {
    py::tuple result(bases.size());
    size_t i = 0;
    for (py::handle base : bases) result[i++] = py::reinterpret_borrow<py::object>(base);
    return result;
}

}  // namespace

ClassBuilder::ClassBuilder(const ModuleRef& module, const char* name, std::initializer_list<py::handle> bases)
    : ClassBuilder(module, name, to_tuple(bases)) {}

ClassBuilder::ClassBuilder(const ModuleRef& module, const char* name, py::tuple bases)
    : module_(&module), name_(name), qualname_(name), top_level_(true), bases_(std::move(bases)) {}

ClassBuilder::ClassBuilder(const ClassBuilder& outer, const char* name, std::initializer_list<py::handle> bases)
    : module_(outer.module_), name_(name), qualname_(outer.qualname_ + "." + name), top_level_(false),
      bases_(to_tuple(bases)) {}

ClassBuilder& ClassBuilder::keyword(const char* name, py::handle value) {
    if (namespace_) throw std::logic_error("class keywords must come before the class body");
    keywords_[name] = value;
    return *this;
}

void ClassBuilder::prepare() {
    if (namespace_) return;
    // types.prepare_class picks the most derived metaclass of the bases (or the explicit one)
    // and calls its __prepare__, exactly as the class statement does.
    py::tuple prepared = import_module("types").attr("prepare_class")(name_, bases_, keywords_);
    meta_ = prepared[0];
    namespace_ = prepared[1];
    keywords_ = prepared[2];
    namespace_["__module__"] = module_->name();
    namespace_["__qualname__"] = qualname_;
}

ClassBuilder& ClassBuilder::doc(const char* text) {
    return attr("__doc__", py::str(text));
}

ClassBuilder& ClassBuilder::attr(const char* name, py::handle value) {
    prepare();
    namespace_[py::str(name)] = value;
    return *this;
}


py::object ClassBuilder::wrap(const char* builtin, py::handle fn) {
    return builtins_module().attr(builtin)(fn);
}

py::object ClassBuilder::make_property(py::handle fget, py::handle fset, const char* doc) {
    py::object text = doc ? py::object(py::str(doc)) : py::object(py::none());
    return builtins_module().attr("property")(fget, fset, py::none(), text);
}

py::object ClassBuilder::build() {
    prepare();
    py::object cls = meta_(name_, bases_, namespace_, **keywords_);
    if (top_level_) module_->set(name_.c_str(), cls);
    return cls;
}

py::object super_attr(py::handle cls, py::handle self, const char* name) {
    return builtins_module().attr("super")(cls, self).attr(name);
}

}  // namespace ks
