// kshared.jsontext: two walks of parsed JSON that cost as much as the parse or more in Python.
//
// `fault` is the walk of `kshared.jsonbody.check`: a body of many small objects has hundreds of
// thousands of containers and texts, and walked in Python the check cost twice the parse. It is
// the Python walk step for step (the same stack, the same order), so a body with more than one
// fault names the same one. Asked to, it also finds the floats that are not finite: a number
// past a float's range (1e400) parses as infinity, which no JSON text can hold.
//
// `canonical` is the text `json.dumps(value, sort_keys=True, separators=(",", ":"),
// ensure_ascii=False, allow_nan=False)` gives, as UTF-8, byte for byte: what a content hash is
// taken of. It writes only plain JSON data of the exact built-in types and answers None for
// anything else (a subclass, a key that is not text, NaN, a lone surrogate, nesting past
// CANONICAL_DEPTH), which the caller leaves to `json` itself, with its own answers and errors.
// `is_plain` checks the same, but for the text, at a fraction of the cost.
//
// Neither walk runs Python code, so the borrowed references stay valid throughout.
#include "ks/toolkit.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

constexpr int FINE = 0;
constexpr int TOO_DEEP = 1;
constexpr int NOT_UNICODE = 2;
constexpr int NOT_FINITE = 3;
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

bool is_walked(PyObject* item, bool finite) {
    return PyUnicode_Check(item) || PyDict_Check(item) || PyList_Check(item) || (finite && PyFloat_Check(item));
}

int fault(py::handle value, long max_depth, bool unicode_only, bool finite) {
    std::vector<std::pair<PyObject*, long>> stack{{value.ptr(), 1}};
    while (!stack.empty()) {
        auto [item, depth] = stack.back();
        stack.pop_back();
        if (PyUnicode_Check(item)) {
            if (unicode_only && !is_unicode(item)) return NOT_UNICODE;
            continue;
        }
        if (PyFloat_Check(item)) {
            if (finite && !std::isfinite(PyFloat_AS_DOUBLE(item))) return NOT_FINITE;
            continue;
        }
        if (!PyDict_Check(item) && !PyList_Check(item)) continue;
        if (depth > max_depth) return TOO_DEEP;
        if (PyDict_Check(item)) {
            Py_ssize_t position = 0;
            PyObject *key, *entry;
            while (PyDict_Next(item, &position, &key, &entry)) {
                // Keys of a parsed body are text; a caller's own dictionary may hold others.
                if (unicode_only && PyUnicode_Check(key) && !is_unicode(key)) return NOT_UNICODE;
                if (is_walked(entry, finite)) stack.emplace_back(entry, depth + 1);
            }
        } else {
            const Py_ssize_t size = PyList_GET_SIZE(item);
            for (Py_ssize_t i = 0; i < size; ++i) {
                PyObject* entry = PyList_GET_ITEM(item, i);
                if (is_walked(entry, finite)) stack.emplace_back(entry, depth + 1);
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
        const void* data = PyUnicode_DATA(text);
        const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
        switch (PyUnicode_KIND(text)) {
            case PyUnicode_1BYTE_KIND:
                return write_units(static_cast<const Py_UCS1*>(data), length);
            case PyUnicode_2BYTE_KIND:
                return write_units(static_cast<const Py_UCS2*>(data), length);
            default:
                return write_units(static_cast<const Py_UCS4*>(data), length);
        }
    }

    // The bytes `json` writes for one character, in UTF-8; 0 for a surrogate.
    static size_t width(Py_UCS4 c) {
        if (c < 0x80) return ascii_width(c);
        if (c < 0x800) return 2;
        if (c < 0x10000) return is_surrogate(c) ? 0 : 3;
        return 4;
    }

    static size_t ascii_width(Py_UCS4 c) {
        static const auto table = [] {
            std::array<unsigned char, 0x80> widths{};
            for (size_t c = 0; c < widths.size(); ++c) widths[c] = c < 0x20 ? 6 : 1;
            for (unsigned char c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'}) widths[c] = 2;
            return widths;
        }();
        return table[c];
    }

    // Measured first and written in place after: long texts are most of some bodies.
    template <typename Unit>
    bool write_units(const Unit* units, Py_ssize_t length) {
        size_t size = 2;
        for (Py_ssize_t i = 0; i < length; ++i) {
            const Py_UCS4 c = units[i];
            if (c < 0x80) {
                size += ascii_width(c);
            } else {
                const size_t bytes = width(c);
                if (bytes == 0) return false;
                size += bytes;
            }
        }
        const size_t start = out_.size();
        out_.resize(start + size);
        char* at = &out_[start];
        *at++ = '"';
        for (Py_ssize_t i = 0; i < length; ++i) at = put(at, units[i]);
        *at = '"';
        return true;
    }

    static char* put(char* at, Py_UCS4 c) {
        static const char digits[] = "0123456789abcdef";
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            *at++ = static_cast<char>(c);
        } else if (c < 0x80) {
            *at++ = '\\';
            switch (c) {
                case '"': *at++ = '"'; break;
                case '\\': *at++ = '\\'; break;
                case '\b': *at++ = 'b'; break;
                case '\f': *at++ = 'f'; break;
                case '\n': *at++ = 'n'; break;
                case '\r': *at++ = 'r'; break;
                case '\t': *at++ = 't'; break;
                default:
                    *at++ = 'u';
                    *at++ = '0';
                    *at++ = '0';
                    *at++ = digits[(c >> 4) & 0xF];
                    *at++ = digits[c & 0xF];
            }
        } else if (c < 0x800) {
            *at++ = static_cast<char>(0xC0 | (c >> 6));
            *at++ = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *at++ = static_cast<char>(0xE0 | (c >> 12));
            *at++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *at++ = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            *at++ = static_cast<char>(0xF0 | (c >> 18));
            *at++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            *at++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *at++ = static_cast<char>(0x80 | (c & 0x3F));
        }
        return at;
    }

    std::string out_;
};

// Whether `canonical` writes `value` but for text that is not Unicode (which only the writing
// finds): the same types and depth, without the text, for a check that costs little.
bool is_plain(PyObject* value, int depth) {
    if (value == Py_None || value == Py_True || value == Py_False || PyUnicode_CheckExact(value) ||
        PyLong_CheckExact(value)) {
        return true;
    }
    if (PyFloat_CheckExact(value)) return std::isfinite(PyFloat_AS_DOUBLE(value));
    if (depth >= CANONICAL_DEPTH) return false;
    if (PyList_CheckExact(value)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
            if (!is_plain(PyList_GET_ITEM(value, i), depth + 1)) return false;
        }
        return true;
    }
    if (!PyDict_CheckExact(value)) return false;
    Py_ssize_t position = 0;
    PyObject *key, *entry;
    while (PyDict_Next(value, &position, &key, &entry)) {
        if (!PyUnicode_CheckExact(key) || !is_plain(entry, depth + 1)) return false;
    }
    return true;
}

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
    m.attr("NOT_FINITE") = NOT_FINITE;
    m.def("fault", &fault, py::arg("value"), py::arg("max_depth"), py::arg("unicode_only") = true,
          py::arg("finite") = false,
          "FINE, or the first fault the walk of `value` meets: TOO_DEEP, NOT_UNICODE (looked for only "
          "when `unicode_only`) or, with `finite`, NOT_FINITE (a float that is infinite or NaN).");
    m.def("canonical", &canonical, py::arg("value"),
          "The UTF-8 of json.dumps(value, sort_keys=True, separators=(',', ':'), ensure_ascii=False, "
          "allow_nan=False), or None when `value` is not plain JSON data of the built-in types.");
    m.def("is_plain", [](py::handle value) { return is_plain(value.ptr(), 0); }, py::arg("value"),
          "Whether `canonical` writes `value`, leaving aside whether its text is Unicode: a cheap check "
          "that `value` is plain JSON data.");
}
