// The shared toolkit of the plug-ins.
//
// Every plug-in is a C++ file that reads like the Python module it builds. This header is what
// keeps those files free of CPython mechanics: building real Python classes (any base, its
// metaclass, methods that bind `self`), binding a module's imports with Python's semantics,
// reading module globals at call time, and handling exceptions the way Python code would.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

// A module whose load fails raises what failed, as an import of Python source does (a ValueError
// for a bad log level, an ImportError for a missing name), not pybind11's blanket
// "ImportError: initialization failed". PYBIND11_MODULE expands this where a plug-in uses it.
#undef PYBIND11_CATCH_INIT_EXCEPTIONS
#define PYBIND11_CATCH_INIT_EXCEPTIONS                                                          \
    catch (::pybind11::error_already_set & e) {                                                 \
        e.restore();                                                                            \
        return nullptr;                                                                         \
    }                                                                                           \
    catch (const ::pybind11::builtin_exception& e) {                                            \
        e.set_error();                                                                          \
        return nullptr;                                                                         \
    }                                                                                           \
    catch (const std::exception& e) {                                                           \
        ::pybind11::set_error(PyExc_ImportError, e.what());                                     \
        return nullptr;                                                                         \
    }

#include <functional>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>

namespace ks {

namespace py = pybind11;

// ---------------------------------------------------------------------------------------------
// Truth values and small helpers

// Python's truth test (`if x:`); raises what `__bool__`/`__len__` raise.
bool truthy(py::handle obj);

// Python's `key in container`.
bool contains(py::handle container, py::handle key);

// A fresh plain dict with the entries of `mapping` in order (`dict(mapping)`), never an alias.
py::dict dict_copy(py::handle mapping);

// ---------------------------------------------------------------------------------------------
// Functions

namespace detail {
template <typename E>
constexpr bool names_arguments() {
    return std::is_same_v<E, py::arg> || std::is_same_v<E, py::arg_v>;
}
}  // namespace detail

// A pybind11 builtin with exactly the given docstring (or None) and no generated signature.
template <typename F, typename... Extra>
py::cpp_function builtin(const char* name, F&& f, const Extra&... extra) {
    py::options options;
    options.disable_function_signatures();
    return py::cpp_function(std::forward<F>(f), py::name(name), extra...);
}

// The same builtin, with a first parameter named `first` when the others are named.
template <typename F, typename... Extra>
py::cpp_function builtin_with_first(const char* name, const char* first, F&& f, const Extra&... extra) {
    if constexpr ((detail::names_arguments<Extra>() || ...)) {
        return builtin(name, std::forward<F>(f), py::arg(first), extra...);
    } else {
        return builtin(name, std::forward<F>(f), extra...);
    }
}

// Wraps `target` in the toolkit's native function type: a callable that binds as a method,
// has settable `__name__`, `__qualname__`, `__module__`, `__doc__`, a `__dict__` (so
// `__signature__`, `__annotations__`, `__wrapped__` can be set), weak references, and
// pickles by qualified name.
py::object make_function(py::handle target, const std::string& name, const std::string& qualname,
                         py::handle module_name, py::handle doc);

// ---------------------------------------------------------------------------------------------
// Modules

// A handle on the plug-in's own module, for what Python code does with its globals: bind names
// at load, and look them up again at call time (so that a test, or a later assignment, that
// replaces a module attribute is seen by the functions that use it).
//
// Instances are meant to be file-level statics. They hold a borrowed pointer to the module's
// namespace that is kept alive for the life of the process (modules are never unloaded), so
// nothing runs at interpreter shutdown.
class ModuleRef {
public:
    void bind(py::module_ module);

    py::module_ module() const;
    py::str name() const;  // __name__

    // The global `name` at call time; NameError when the module has none, as Python raises.
    py::object operator[](const char* name) const;
    bool has(const char* name) const;
    void set(const char* name, py::handle value) const;

    // `import dotted` (binds the top-level package, as Python does) or `import dotted as alias`
    // (binds the module itself). Returns the bound object.
    py::object import(const char* dotted, const char* alias = nullptr) const;

    // `from module import name [as alias]`: ImportError when `module` lacks `name`.
    py::object from(const char* module, const char* name, const char* alias = nullptr) const;

    // `def name(...)` at module level: a native function bound in the module.
    template <typename F, typename... Extra>
    py::object def(const char* name, F&& f, const Extra&... extra) const {
        py::object fn = function(name, name, std::forward<F>(f), extra...);
        set(name, fn);
        return fn;
    }

    // A native function of this module with the given qualified name, not bound anywhere
    // (for nested functions such as `outer.<locals>.inner`).
    template <typename F, typename... Extra>
    py::object function(const char* name, const char* qualname, F&& f, const Extra&... extra) const {
        py::cpp_function target = builtin(qualname, std::forward<F>(f), extra...);
        return make_function(target, name, qualname, (*this)["__name__"], target.attr("__doc__"));
    }

    // `logger = logging.getLogger(__name__)`; binds and returns the logger.
    py::object module_logger(const char* binding = "logger") const;

private:
    PyObject* module_ = nullptr;
    PyObject* dict_ = nullptr;
};

// `import dotted` without binding anything: the imported module itself.
py::module_ import_module(const char* dotted);

// `from module import name` without binding anything.
py::object import_from(const char* module, const char* name);

// ---------------------------------------------------------------------------------------------
// Exceptions

// Whether a caught Python error is an instance of `exc_type` (a class or a tuple of classes).
inline bool is_instance(const py::error_already_set& err, py::handle exc_type) {
    return err.matches(exc_type);
}

// Whether a caught error is the host's `Exception` (not KeyboardInterrupt, SystemExit, ...).
inline bool is_exception(const py::error_already_set& err) {
    return err.matches(PyExc_Exception);
}

// The `exc_info` triple of a caught error, for `logger.exception(..., exc_info=...)`: a C++
// caller has no "current exception" that logging could find by itself.
py::tuple exc_info(const py::error_already_set& err);

// `logger.exception(message)` with the traceback of `err`.
void log_exception(py::handle logger, py::handle message, const py::error_already_set& err);

// ---------------------------------------------------------------------------------------------
// Classes

// Builds a Python class the way a `class` statement does: it resolves the metaclass of the
// bases, asks it for a namespace, fills that namespace in call order and calls the metaclass.
// The result is an ordinary Python class: instance `__dict__`, subclassable from Python,
// pickled by reference, and any base (dict, Exception, a Django model, an AppConfig...).
class ClassBuilder {
public:
    // A top-level class of the plug-in's module; `build()` binds it in the module.
    ClassBuilder(const ModuleRef& module, const char* name, std::initializer_list<py::handle> bases = {});
    ClassBuilder(const ModuleRef& module, const char* name, py::tuple bases);
    // A class nested in `outer` (`Outer.Inner`); `build()` returns it without binding it.
    ClassBuilder(const ClassBuilder& outer, const char* name, std::initializer_list<py::handle> bases = {});

    // Keyword arguments of the class statement (`class C(Base, metaclass=M, flag=True)`).
    ClassBuilder& keyword(const char* name, py::handle value);

    ClassBuilder& doc(const char* text);

    // A method: `f` takes `self` first; binds like a Python function.
    template <typename F, typename... Extra>
    ClassBuilder& method(const char* name, F&& f, const Extra&... extra) {
        std::string qual = qualname_ + "." + name;
        return attr(name, wrap_function(name, builtin_with_first(qual.c_str(), "self", std::forward<F>(f), extra...)));
    }

    // A class method: `f` takes the class first.
    template <typename F, typename... Extra>
    ClassBuilder& classmethod(const char* name, F&& f, const Extra&... extra) {
        std::string qual = qualname_ + "." + name;
        return attr(name, wrap("classmethod", wrap_function(name, builtin_with_first(qual.c_str(), "cls", std::forward<F>(f), extra...))));
    }

    template <typename F, typename... Extra>
    ClassBuilder& staticmethod(const char* name, F&& f, const Extra&... extra) {
        std::string qual = qualname_ + "." + name;
        return attr(name, wrap("staticmethod", wrap_function(name, builtin(qual.c_str(), std::forward<F>(f), extra...))));
    }

    // A read-only property: `fget` takes `self`.
    template <typename F>
    ClassBuilder& property(const char* name, F&& fget, const char* doc = nullptr) {
        return attr(name, make_property(builtin(name, std::forward<F>(fget)), py::none(), doc));
    }

    // A property with a setter: `fset` takes `self` and the value.
    template <typename G, typename S>
    ClassBuilder& property(const char* name, G&& fget, S&& fset, const char* doc = nullptr) {
        return attr(name, make_property(builtin(name, std::forward<G>(fget)),
                                        builtin(name, std::forward<S>(fset)), doc));
    }

    // Any other class attribute, in order (constants, fields, inner classes, descriptors).
    ClassBuilder& attr(const char* name, py::handle value);

    const std::string& qualname() const { return qualname_; }
    const ModuleRef& module() const { return *module_; }

    py::object build();

private:
    py::object wrap_function(const char* name, py::handle builtin) const;
    static py::object wrap(const char* builtin, py::handle fn);
    static py::object make_property(py::handle fget, py::handle fset, const char* doc);
    void prepare();

    const ModuleRef* module_;
    std::string name_;
    std::string qualname_;
    bool top_level_;
    py::tuple bases_;
    py::dict keywords_;
    py::object meta_;
    py::object namespace_;
};

// `super(cls, self).name`, for methods that extend their base's.
py::object super_attr(py::handle cls, py::handle self, const char* name);

}  // namespace ks

// ---------------------------------------------------------------------------------------------
// Scoped blocks (native/ks/context.cpp)

namespace ks {

// `with manager as value: return body(value)`, as the statement runs it: `__enter__` and
// `__exit__` are looked up on the manager's type, `__exit__` sees the error that left the body
// (and may suppress it, in which case the result is None), and runs with three Nones otherwise.
py::object with_context(py::handle manager, const std::function<py::object(py::object)>& body);

}  // namespace ks
