// The shared toolkit of the plug-ins: the binding layer.
//
// Every plug-in is a C++ file that reads like the Python module it builds. This header is what
// keeps those files free of CPython mechanics: building real Python classes (any base, its
// metaclass, methods that bind `self`), binding a module's imports with Python's semantics,
// reading module globals at call time, and handling exceptions the way Python code would.
//
// The map. This header declares the binding layer, compiled once into the library every plug-in
// links (native/ks/):
//   truth values, functions, modules, exceptions, classes    toolkit.cpp, function.cpp
//   scoped blocks (`with`)                                   context.cpp
//   native records and fast-call methods                     record.cpp
//   caught errors as `except` binds them                     errors.cpp
//   exact-type checks                                        checks.cpp
//   native generators, unpacking                             generator.cpp, unpack.cpp
//   raising                                                  raising.cpp
//   annotations                                              annotations.cpp
// Headers of their own, included only by the plug-ins that use them:
//   native/ks/walk.hpp (walk.cpp)            loops over containers a caller handed in
//                                            (`ks::walk`, `ks::snapshot`, `ks::entries`): a loop
//                                            whose body can run Python code walks with these,
//                                            never with pybind11's `for (auto item : list)`
//   native/removal/removal.hpp               removal of user folders, and walks over folders a
//                                            user names (the backend's files and its worker)
//   native/blueprints/blueprint.hpp          what the recommender's blueprints share
//   native/pipelines/pipeline.hpp            what the feature pipeline modules share
//   native/backend/views.hpp, limits.hpp     the backend's REST function views, and the time
//                                            limits it hands to clients
// Each of these folders is a library of its own (CMakeLists.txt's ks_helpers) that a plug-in
// links by naming it (`ks_plugin(... WITH removal)`), so a change there rebuilds its users alone.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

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

// Names the parameter that takes a function's surplus positional arguments (its `py::args`) or
// its surplus keywords (its `py::kwargs`) in the function's signature, as `*name` and `**name`.
// Without one they are `*args` and `**kwargs`.
struct var_positional {
    explicit var_positional(const char* name) : name(name) {}
    const char* name;
};
struct var_keyword {
    explicit var_keyword(const char* name) : name(name) {}
    const char* name;
};

namespace detail {
template <typename E>
constexpr bool names_arguments() {
    return std::is_same_v<E, py::arg> || std::is_same_v<E, py::arg_v>;
}

template <typename E>
constexpr bool is_toolkit_extra() {
    return std::is_same_v<E, var_positional> || std::is_same_v<E, var_keyword>;
}

// The extras meant for pybind11: everything but the toolkit's own.
template <typename E>
auto for_pybind11(const E& extra) {
    if constexpr (is_toolkit_extra<E>()) {
        return std::tuple<>();
    } else {
        return std::tuple<const E&>(extra);
    }
}

// The declared parameters of a toolkit function, as Python's `def f(a, b=1, *args, **kwargs)`:
// every named parameter is positional-or-keyword, and those with a default come last.
struct Signature {
    std::string qualname;              // as Python's messages name the function
    std::vector<PyObject*> names;      // interned, kept for the life of the process
    std::vector<py::object> defaults;  // one per name; null for a required parameter
    std::string var_positional;        // empty when there is none
    std::string var_keyword;
    bool has_var_positional = false;
    bool has_var_keyword = false;

    void add(const char* name, py::object default_value);
};

template <typename A>
constexpr bool is_args() {
    return std::is_same_v<std::decay_t<A>, py::args>;
}
template <typename A>
constexpr bool is_kwargs() {
    return std::is_same_v<std::decay_t<A>, py::kwargs>;
}

template <typename E>
void declare(Signature& signature, const E& extra) {
    if constexpr (std::is_same_v<E, py::arg>) {
        signature.add(extra.name, py::object());
    } else if constexpr (std::is_same_v<E, py::arg_v>) {
        signature.add(extra.name, extra.value);
    } else if constexpr (std::is_same_v<E, var_positional>) {
        signature.var_positional = extra.name;
    } else if constexpr (std::is_same_v<E, var_keyword>) {
        signature.var_keyword = extra.name;
    }
}

// The signature of a C++ callable `R(A...)` with the given extras; `first` names an unnamed first
// parameter (`self`, `cls`), and other unnamed ones are `arg1`, `arg2`... as pybind11 names them.
template <typename... A>
constexpr bool var_parameters_last() {
    // `*args` then `**kwargs`, after every other parameter: Python's order, and what binding assumes.
    constexpr bool flags[] = {false, (is_args<A>() || is_kwargs<A>())...};
    bool seen = false;
    for (size_t i = 1; i < sizeof...(A) + 1; ++i) {
        if (seen && !flags[i]) return false;
        seen = seen || flags[i];
    }
    return true;
}

template <typename R, typename... A, typename... Extra>
Signature declared(R (*)(A...), const char* qualname, const char* first, const Extra&... extra) {
    static_assert(var_parameters_last<A...>(), "py::args and py::kwargs come after every other parameter");
    static_assert(!(std::is_same_v<Extra, py::kw_only> || ...) && !(std::is_same_v<Extra, py::pos_only> || ...),
                  "toolkit functions take every named parameter by position or by keyword");
    Signature signature;
    signature.qualname = qualname;
    if (first && (names_arguments<Extra>() || ...)) signature.add(first, py::object());
    (declare(signature, extra), ...);
    signature.has_var_positional = (is_args<A>() || ...);
    signature.has_var_keyword = (is_kwargs<A>() || ...);
    constexpr size_t positional = ((is_args<A>() || is_kwargs<A>() ? 0 : 1) + ... + 0);
    for (size_t i = signature.names.size(); i < positional; ++i) {
        std::string name = i == 0 && first ? std::string(first) : "arg" + std::to_string(i);
        signature.add(name.c_str(), py::object());
    }
    if (signature.has_var_positional && signature.var_positional.empty()) signature.var_positional = "args";
    if (signature.has_var_keyword && signature.var_keyword.empty()) signature.var_keyword = "kwargs";
    return signature;
}

// Python's TypeErrors for a call that does not bind: `f() takes 2 positional arguments but 3 were
// given` (`least` < `most` when some have defaults), and `f() missing 2 required positional
// arguments: 'a' and 'b'`. They set the error and return false.
bool too_many_positional(const char* qualname, Py_ssize_t least, Py_ssize_t most, Py_ssize_t given);
bool missing_arguments(const char* qualname, const std::vector<PyObject*>& names);

// One running call of a toolkit function, innermost first (see function.cpp).
struct Call;

// The body of a toolkit function: marks the innermost call as having reached its body (so that an
// error from then on is the body's own, never an argument-binding error), and gives an error that
// leaves the body a traceback entry naming the function, as a Python frame would.
class Body {
public:
    Body();
    [[noreturn]] void raise(py::error_already_set& err) const;
    [[noreturn]] void raise(const py::builtin_exception& err) const;

private:
    Call* call_;
};

template <typename F, typename R, typename... A>
auto traced(F f, R (*)(A...)) {
    return [f = std::move(f)](A... args) -> R {
        Body body;
        try {
            return f(std::forward<A>(args)...);
        } catch (py::error_already_set& err) {
            body.raise(err);
        } catch (const py::builtin_exception& err) {
            body.raise(err);
        }
    };
}

template <typename F>
using signature_of = py::detail::function_signature_t<std::remove_cv_t<std::remove_reference_t<F>>>;

py::object make_function(py::handle target, const std::string& name, const std::string& qualname,
                         py::handle module_name, py::handle doc, Signature signature,
                         py::handle captured = py::handle());

// The signature `R(A...)` of a closure body `R(py::tuple, A...)`: the captured values are the
// function's own, not parameters a caller passes.
template <typename R, typename C, typename... A>
auto without_captures(R (*)(C, A...)) -> R (*)(A...) {
    static_assert(std::is_same_v<std::decay_t<C>, py::tuple>, "a closure body takes its captured values first, as a py::tuple");
    return nullptr;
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

// A toolkit function made from the C++ callable `f`, with the parameters its extras declare
// (`py::arg`, `py::arg_v`, `var_positional`, `var_keyword`; an unnamed first parameter is called
// `first` when `WithFirst`). It behaves as a Python function with that signature: it binds its
// arguments as Python does (and fails with Python's TypeError texts), has a `__signature__`,
// claims `types.FunctionType` as its `__class__` (so that mock's autospec and other introspection
// treat it as one), guards the C stack against deep recursion, and gives an error that leaves
// `f` a traceback entry naming the function.
template <bool WithFirst, typename F, typename... Extra>
py::object native_function(const char* name, const std::string& qualname, const char* first, py::handle module_name,
                           F&& f, const Extra&... extra) {
    using Signature = detail::signature_of<F>;
    static_assert(!std::is_member_pointer_v<std::decay_t<F>>, "toolkit functions are free functions or lambdas");
    auto body = detail::traced(std::forward<F>(f), static_cast<Signature*>(nullptr));
    py::cpp_function target = std::apply(
        [&](const auto&... forwarded) {
            if constexpr (WithFirst) {
                return builtin_with_first(qualname.c_str(), first, std::move(body), forwarded...);
            } else {
                return builtin(qualname.c_str(), std::move(body), forwarded...);
            }
        },
        std::tuple_cat(detail::for_pybind11(extra)...));
    return detail::make_function(target, name, qualname, module_name, target.attr("__doc__"),
                                 detail::declared(static_cast<Signature*>(nullptr), qualname.c_str(), first, extra...));
}

// A toolkit function, as `native_function<false>` makes it, that closes over the Python objects in
// `captured`: the function holds them, shows them to the cycle collector (a C++ lambda capture
// would hide them, and a cycle through one would never be collected), and `f` receives them
// first, as one py::tuple, before the declared parameters.
template <typename F, typename... Extra>
py::object native_closure(const char* name, const std::string& qualname, py::handle module_name, py::tuple captured,
                          F&& f, const Extra&... extra) {
    using Signature = detail::signature_of<F>;
    static_assert(!std::is_member_pointer_v<std::decay_t<F>>, "toolkit functions are free functions or lambdas");
    auto body = detail::traced(std::forward<F>(f), static_cast<Signature*>(nullptr));
    py::cpp_function target = std::apply(
        [&](const auto&... forwarded) {
            return builtin_with_first(qualname.c_str(), "captured", std::move(body), forwarded...);
        },
        std::tuple_cat(detail::for_pybind11(extra)...));
    return detail::make_function(target, name, qualname, module_name, target.attr("__doc__"),
                                 detail::declared(detail::without_captures(static_cast<Signature*>(nullptr)),
                                                  qualname.c_str(), nullptr, extra...),
                                 captured);
}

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
        return native_function<false>(name, qualname, nullptr, (*this)["__name__"], std::forward<F>(f), extra...);
    }

    // The same for a nested function that uses names of its enclosing one: `captured` holds
    // them, and `f` takes that tuple first (see `native_closure`).
    template <typename F, typename... Extra>
    py::object closure(const char* name, const char* qualname, py::tuple captured, F&& f, const Extra&... extra) const {
        return native_closure(name, qualname, (*this)["__name__"], std::move(captured), std::forward<F>(f), extra...);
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
// caller has no "current exception" that logging could find by itself. Inside a toolkit function
// the traceback starts with that function's entry, as it would in the frame of a Python function
// that caught the error, so the error is logged "with the traceback" even when it was raised by
// C++ code outside any Python frame.
py::tuple exc_info(const py::error_already_set& err);

// `logger.exception(message)` with the traceback of `err`, while `err` is being handled.
void log_exception(py::handle logger, py::handle message, const py::error_already_set& err);

// For the life of the object, `err` is the exception being handled, as in Python's `except`
// block: an error raised meanwhile (by C++ or by Python code called from here) gets it as its
// `__context__`, and `sys.exc_info()` and `logging` see it.
//
//     catch (py::error_already_set& err) {
//         ks::Handling handling(err);
//         cleanup();  // an error here carries `err` as its context
//         throw;
//     }
class Handling {
public:
    explicit Handling(const py::error_already_set& err);
    ~Handling();
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    PyObject* previous_;
};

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
        return attr(name, function<true>(name, "self", std::forward<F>(f), extra...));
    }

    // A class method: `f` takes the class first.
    template <typename F, typename... Extra>
    ClassBuilder& classmethod(const char* name, F&& f, const Extra&... extra) {
        return attr(name, wrap("classmethod", function<true>(name, "cls", std::forward<F>(f), extra...)));
    }

    template <typename F, typename... Extra>
    ClassBuilder& staticmethod(const char* name, F&& f, const Extra&... extra) {
        return attr(name, wrap("staticmethod", function<false>(name, nullptr, std::forward<F>(f), extra...)));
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
    template <bool WithFirst, typename F, typename... Extra>
    py::object function(const char* name, const char* first, F&& f, const Extra&... extra) const {
        return native_function<WithFirst>(name, qualname_ + "." + name, first, module_->name(), std::forward<F>(f), extra...);
    }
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

// =============================================================================================
// Native records and fast-call methods (native/ks/record.cpp)
//
// For the rare class whose every call counts: an LRU hit is a dictionary lookup and a few
// relinks, so pybind11's dispatcher and attribute dictionaries would be most of its cost. A
// record class is a native class whose instances hold a fixed number of object fields, seen
// from Python as ordinary attributes (read, assigned, deleted). It takes weak references, is
// seen by the cycle collector, deallocates chains of records of any length without deep
// recursion, copies and pickles like a plain class, and can be subclassed from Python. Its
// methods are CPython's own fast-call functions (METH_FASTCALL | METH_KEYWORDS) that bind
// their arguments with `Parameters`, as a Python function would.

namespace ks {

// An owned reference, released at the end of its scope; for code on the raw C API.
class Ref {
public:
    explicit Ref(PyObject* p = nullptr) : p_(p) {}
    ~Ref() { Py_XDECREF(p_); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(p_);
            p_ = other.p_;
            other.p_ = nullptr;
        }
        return *this;
    }
    PyObject* get() const { return p_; }
    PyObject* release() { PyObject* p = p_; p_ = nullptr; return p; }
    explicit operator bool() const { return p_ != nullptr; }
    operator PyObject*() const { return p_; }

private:
    PyObject* p_;
};

// The instance layout of a record class with N fields.
template <int N>
struct Record {
    PyObject_HEAD
    PyObject* weakrefs;
    PyObject* fields[N];
};

// Field `i` of any record (the same offset whatever N is); nullptr once deleted.
inline PyObject*& record_field(PyObject* record, int i) {
    return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(record) + offsetof(Record<1>, fields))[i];
}

struct RecordSpec {
    const char* name;                 // dotted: "kestrova.caching.slim_cache.ListEntry"
    const char* doc = nullptr;        // "Name(signature)\n--\n\ntext"; no text: __doc__ is None
    std::vector<const char*> fields;  // attribute names of fields[0..N), in order
    std::vector<PyMethodDef> methods;
    std::vector<PyGetSetDef> getset;
    std::vector<PyType_Slot> slots;   // Py_tp_init, Py_sq_contains, ...
    std::vector<py::object> bases;    // none: object; a Python base must have `__slots__ = ()`
};

namespace detail {
PyTypeObject* make_record_class(const ModuleRef& module, const RecordSpec& spec, int basicsize, int nfields,
                                traverseproc traverse, inquiry clear, destructor dealloc);
void record_release(PyObject* self, int nfields);
}  // namespace detail

template <int N>
int record_traverse(PyObject* self, visitproc visit, void* arg) {
    for (PyObject* field : reinterpret_cast<Record<N>*>(self)->fields) Py_VISIT(field);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

template <int N>
int record_clear(PyObject* self) {
    for (PyObject*& field : reinterpret_cast<Record<N>*>(self)->fields) Py_CLEAR(field);
    return 0;
}

template <int N>
void record_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    // A record freeing its last reference to the next one would otherwise recurse once per link.
    Py_TRASHCAN_BEGIN(self, record_dealloc<N>)
    detail::record_release(self, N);
    type->tp_free(self);
    Py_DECREF(type);
    Py_TRASHCAN_END
}

// Builds the class and binds it in the module. The RecordSpec's method and getset tables are copied
// and kept for the life of the process.
template <int N>
PyTypeObject* record_class(const ModuleRef& module, const RecordSpec& spec) {
    return detail::make_record_class(module, spec, sizeof(Record<N>), N, &record_traverse<N>,
                                     &record_clear<N>, &record_dealloc<N>);
}

// A new instance of `type` (exactly a record class of N fields) holding new references to
// `fields`, without calling `__init__`; nullptr with MemoryError set on failure.
template <int N>
PyObject* new_record(PyTypeObject* type, PyObject* const (&fields)[N]) {
    auto* record = PyObject_GC_New(Record<N>, type);
    if (!record) return nullptr;
    record->weakrefs = nullptr;
    for (int i = 0; i < N; ++i) record->fields[i] = Py_NewRef(fields[i]);
    PyObject_GC_Track(record);
    return reinterpret_cast<PyObject*>(record);
}

// The parameters of a fast-call function: all positional-or-keyword, the first `required` of
// them without a default. `bind` fills `out` with borrowed references (nullptr for an omitted
// optional one), or sets the TypeError a Python function would raise and returns false. For a
// method, `self` is counted in the messages as Python counts it.
class Parameters {
public:
    Parameters(const char* qualname, std::initializer_list<const char*> names, int required = -1,
               bool method = true);

    bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const {
        if (!kwnames && nargs == count()) {
            for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
            return true;
        }
        return bind_slow(args, nargs, kwnames, out);
    }

    // The same, from a tuple and a dict of keywords (or nullptr), as `tp_init` receives them.
    bool bind(PyObject* args, PyObject* kwargs, PyObject** out) const;

    Py_ssize_t count() const { return static_cast<Py_ssize_t>(names_.size()); }

private:
    bool bind_slow(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const;

    std::string qualname_;
    std::vector<PyObject*> names_;  // interned, kept for the life of the process
    Py_ssize_t required_;
    Py_ssize_t self_;
};

// A METH_FASTCALL | METH_KEYWORDS entry of a method table.
using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
inline PyMethodDef fast_method(const char* name, FastMethod f, const char* doc) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f)),
            METH_FASTCALL | METH_KEYWORDS, doc};
}

}  // namespace ks

// =============================================================================================
// Caught errors as Python's `except` binds them (native/ks/errors.cpp)

namespace ks {

// The caught error as `except E as e` binds it: the exception object with its traceback in
// `e.__traceback__`, for code that hands it on (an error report, `KernelError.from_exception`).
py::object caught_exception(const py::error_already_set& err);

// `raise error` inside the `except` block that caught `cause`: the new error keeps the caught one
// as its `__context__`, as Python chains them.
[[noreturn]] void raise_in_handler(py::handle error, const py::error_already_set& cause);

}  // namespace ks

// =============================================================================================
// Exact-type checks (native/ks/checks.cpp)

namespace ks {

// For a parameter or result documented as "a str or None": anything else, a subclass of str
// included, raises TypeError naming `what`, the expected type and the given type.
void require_str_or_none(py::handle value, const char* what);

}  // namespace ks

// =============================================================================================
// Native generators (native/ks/generator.cpp)
//
// For a function documented to return a generator: a native object with the whole protocol of
// the host's generators (iteration, `send`, `throw`, `close`, the closed state after the end,
// after an error or after `close`, `gi_running`, `gi_suspended`, settable `__name__` and
// `__qualname__`, weak references, closing when collected while suspended), registered as a
// `collections.abc.Generator`. The plug-in writes the body as a small state machine: each
// resume runs from the current suspension point to the next value produced.

namespace ks {

class GeneratorBody {
public:
    virtual ~GeneratorBody() = default;

    // Runs from the start or from the last suspension point up to the next value: returns a new
    // reference to the value produced, nullptr with no error set when the body has ended, or
    // nullptr with an error set (or a thrown py::error_already_set) when it failed. `sent` is
    // the value sent in, None for `next()` (borrowed).
    virtual PyObject* resume(PyObject* sent) = 0;

    // The error set now is raised at the suspension point (by `throw` or, as GeneratorExit, by
    // `close`). Same results as `resume`; the default lets it pass, as a `yield` outside any
    // `try` does.
    virtual PyObject* throw_in() { return nullptr; }

    // The Python objects the body holds, for the cycle collector. To break a cycle, the collector
    // calls `clear` and then destroys the body of a generator that is garbage.
    virtual int traverse(visitproc, void*) { return 0; }
    virtual void clear() {}
};

// A new generator, not started, that runs `body`.
py::object make_generator(std::unique_ptr<GeneratorBody> body, const std::string& name, const std::string& qualname);

// `out[0], ..., out[count - 1] = value` (native/ks/unpack.cpp): new references in `out`, or false
// with the host's error set (ValueError for a wrong number of values, TypeError for a value
// that cannot be iterated) and nothing in `out`.
namespace detail {
bool unpack_any(PyObject* value, Py_ssize_t count, PyObject** out);
}

inline bool unpack(PyObject* value, Py_ssize_t count, PyObject** out) {
    // A tuple of the right size, the usual case, needs no iteration.
    if (PyTuple_CheckExact(value) && PyTuple_GET_SIZE(value) == count) {
        for (Py_ssize_t i = 0; i < count; ++i) out[i] = Py_NewRef(PyTuple_GET_ITEM(value, i));
        return true;
    }
    return detail::unpack_any(value, count, out);
}

}  // namespace ks

// =============================================================================================
// Raising (native/ks/raising.cpp)

namespace ks {

// Python's `raise exc`: `exc` is an exception class (instantiated with no arguments, as the
// statement does) or an instance.
[[noreturn]] void raise(py::handle exc);

// `raise exc_type(message)`.
[[noreturn]] void raise(py::handle exc_type, py::handle message);

}  // namespace ks

// =============================================================================================
// Annotations (native/ks/annotations.cpp)

namespace ks {

// Sets `fn.__annotations__` to `annotations` (parameter name -> hint, "return" for the result)
// and `fn.__signature__` to its signature with those hints, as `inspect.signature` shows them
// for a Python function. Returns `fn`.
py::object with_annotations(py::object fn, py::dict annotations);

}  // namespace ks
