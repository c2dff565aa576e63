// kshared.jsontext: two walks of parsed JSON that cost as much as the parse or more in Python.
//
// `fault` is the walk of `kshared.jsondepth.check`: a body of many small objects has hundreds of
// thousands of containers and texts, and walked in Python the check cost twice the parse. It is
// the Python walk step for step (the same stack, the same order), so a body with more than one
// fault names the same one.
//
// `canonical` is the text `json.dumps(value, sort_keys=True, separators=(",", ":"),
// ensure_ascii=False, allow_nan=False)` gives, as UTF-8, byte for byte: what a content hash is
// taken of. It writes only plain JSON data of the exact built-in types and answers None for
// anything else (a subclass, a key that is not text, NaN, a lone surrogate, nesting past
// CANONICAL_DEPTH), which the caller leaves to `json` itself, with its own answers and errors.
//
// Neither walk runs Python code, so the borrowed references stay valid throughout.
#include "ks/toolkit.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

constexpr int FINE = 0;
constexpr int TOO_DEEP = 1;
constexpr int NOT_UNICODE = 2;
// Far below the interpreter's recursion limit, far above any body the programs take.
constexpr int CANONICAL_DEPTH = 200;

bool is_surrogate(Py_UCS4 c) { return c >= 0xD800 && c <= 0xDFFF; }

template <typename Unit>
bool has_surrogate(const Unit* units, Py_ssize_t length) {
    bool found = false;
    for (Py_ssize_t i = 0; i < length; ++i) found |= is_surrogate(units[i]);
    return found;
}

void ready(PyObject* text) {
    if (PyUnicode_READY(text) < 0) throw py::error_already_set();
}

// Whether `text` encodes as UTF-8: a str holds a surrogate code point only when it is a lone one.
bool is_unicode(PyObject* text) {
    ready(text);
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_2BYTE_KIND:
            return !has_surrogate(PyUnicode_2BYTE_DATA(text), PyUnicode_GET_LENGTH(text));
        case PyUnicode_4BYTE_KIND:
            return !has_surrogate(PyUnicode_4BYTE_DATA(text), PyUnicode_GET_LENGTH(text));
        default:  // one byte per character: below any surrogate
            return true;
    }
}

bool is_walked(PyObject* item) { return PyUnicode_Check(item) || PyDict_Check(item) || PyList_Check(item); }

int fault(py::handle value, long max_depth) {
    std::vector<std::pair<PyObject*, long>> stack{{value.ptr(), 1}};
    while (!stack.empty()) {
        auto [item, depth] = stack.back();
        stack.pop_back();
        if (PyUnicode_Check(item)) {
            if (!is_unicode(item)) return NOT_UNICODE;
            continue;
        }
        if (!PyDict_Check(item) && !PyList_Check(item)) continue;
        if (depth > max_depth) return TOO_DEEP;
        if (PyDict_Check(item)) {
            Py_ssize_t position = 0;
            PyObject *key, *entry;
            while (PyDict_Next(item, &position, &key, &entry)) {
                // Keys of a parsed body are text; a caller's own dictionary may hold others.
                if (PyUnicode_Check(key) && !is_unicode(key)) return NOT_UNICODE;
                if (is_walked(entry)) stack.emplace_back(entry, depth + 1);
            }
        } else {
            const Py_ssize_t size = PyList_GET_SIZE(item);
            for (Py_ssize_t i = 0; i < size; ++i) {
                PyObject* entry = PyList_GET_ITEM(item, i);
                if (is_walked(entry)) stack.emplace_back(entry, depth + 1);
            }
        }
    }
    return FINE;
}

class Canonical {
public:
    // False when `value` is not plain JSON data of the exact built-in types.
    bool write(PyObject* value, int depth) {
        if (value == Py_None) {
            out_ += "null";
        } else if (value == Py_True) {
            out_ += "true";
        } else if (value == Py_False) {
            out_ += "false";
        } else if (PyUnicode_CheckExact(value)) {
            return write_text(value);
        } else if (PyLong_CheckExact(value)) {
            write_repr(value);
        } else if (PyFloat_CheckExact(value)) {
            if (!std::isfinite(PyFloat_AS_DOUBLE(value))) return false;
            write_repr(value);
        } else if (PyList_CheckExact(value)) {
            return depth < CANONICAL_DEPTH && write_list(value, depth + 1);
        } else if (PyDict_CheckExact(value)) {
            return depth < CANONICAL_DEPTH && write_dict(value, depth + 1);
        } else {
            return false;
        }
        return true;
    }

    py::bytes bytes() const { return py::bytes(out_.data(), out_.size()); }

private:
    // The repr of an exact int or float is the text `json` writes for it.
    void write_repr(PyObject* number) {
        py::str text = py::reinterpret_steal<py::str>(PyObject_Repr(number));
        if (!text) throw py::error_already_set();
        // ASCII digits, signs, dots and exponents: one byte per character.
        out_.append(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(text.ptr())),
                    static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr())));
    }

    bool write_list(PyObject* list, int depth) {
        out_ += '[';
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
            if (i) out_ += ',';
            if (!write(PyList_GET_ITEM(list, i), depth)) return false;
        }
        out_ += ']';
        return true;
    }

    bool write_dict(PyObject* dict, int depth) {
        std::vector<std::pair<PyObject*, PyObject*>> items;
        items.reserve(static_cast<size_t>(PyDict_GET_SIZE(dict)));
        Py_ssize_t position = 0;
        PyObject *key, *entry;
        while (PyDict_Next(dict, &position, &key, &entry)) {
            if (!PyUnicode_CheckExact(key)) return false;
            items.emplace_back(key, entry);
        }
        // Text compares by code point, as `sorted` does; the keys of one object are distinct.
        std::sort(items.begin(), items.end(),
                  [](const auto& a, const auto& b) { return PyUnicode_Compare(a.first, b.first) < 0; });
        out_ += '{';
        bool first = true;
        for (const auto& [name, item] : items) {
            if (!first) out_ += ',';
            first = false;
            if (!write_text(name)) return false;
            out_ += ':';
            if (!write(item, depth)) return false;
        }
        out_ += '}';
        return true;
    }

    bool write_text(PyObject* text) {
        ready(text);
        const int kind = PyUnicode_KIND(text);
        const void* data = PyUnicode_DATA(text);
        const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
        out_ += '"';
        if (PyUnicode_IS_ASCII(text)) {
            const char* ascii = static_cast<const char*>(data);
            // Runs of characters that need no escape go in at once.
            Py_ssize_t start = 0;
            for (Py_ssize_t i = 0; i < length; ++i) {
                const unsigned char c = static_cast<unsigned char>(ascii[i]);
                if (c >= 0x20 && c != '"' && c != '\\') continue;
                out_.append(ascii + start, static_cast<size_t>(i - start));
                write_escaped(c);
                start = i + 1;
            }
            out_.append(ascii + start, static_cast<size_t>(length - start));
        } else {
            for (Py_ssize_t i = 0; i < length; ++i) {
                const Py_UCS4 c = PyUnicode_READ(kind, data, i);
                if (is_surrogate(c)) return false;
                write_character(c);
            }
        }
        out_ += '"';
        return true;
    }

    void write_escaped(Py_UCS4 c) {
        switch (c) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '\b': out_ += "\\b"; break;
            case '\f': out_ += "\\f"; break;
            case '\n': out_ += "\\n"; break;
            case '\r': out_ += "\\r"; break;
            case '\t': out_ += "\\t"; break;
            default: {
                static const char digits[] = "0123456789abcdef";
                out_ += "\\u00";
                out_ += digits[(c >> 4) & 0xF];
                out_ += digits[c & 0xF];
            }
        }
    }

    void write_character(Py_UCS4 c) {
        if (c < 0x80) {
            if (c < 0x20 || c == '"' || c == '\\') {
                write_escaped(c);
            } else {
                out_ += static_cast<char>(c);
            }
        } else if (c < 0x800) {
            out_ += static_cast<char>(0xC0 | (c >> 6));
            out_ += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out_ += static_cast<char>(0xE0 | (c >> 12));
            out_ += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out_ += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out_ += static_cast<char>(0xF0 | (c >> 18));
            out_ += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out_ += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out_ += static_cast<char>(0x80 | (c & 0x3F));
        }
    }

    std::string out_;
};

py::object canonical(py::handle value) {
    Canonical text;
    if (!text.write(value.ptr(), 0)) return py::none();
    return text.bytes();
}

}  // namespace

PYBIND11_MODULE(jsontext, m) {
    m.doc() = "Walks of parsed JSON: the nesting and Unicode check, and the canonical text.";
    m.attr("FINE") = FINE;
    m.attr("TOO_DEEP") = TOO_DEEP;
    m.attr("NOT_UNICODE") = NOT_UNICODE;
    m.def("fault", &fault, py::arg("value"), py::arg("max_depth"),
          "FINE, or the first fault the walk of `value` meets: TOO_DEEP or NOT_UNICODE.");
    m.def("canonical", &canonical, py::arg("value"),
          "The UTF-8 of json.dumps(value, sort_keys=True, separators=(',', ':'), ensure_ascii=False, "
          "allow_nan=False), or None when `value` is not plain JSON data of the built-in types.");
}
