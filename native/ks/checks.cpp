// Exact-type checks of arguments and results.
#include "toolkit.hpp"

namespace ks {

void require_str_or_none(py::handle value, const char* what) {
    if (value.is_none() || PyUnicode_CheckExact(value.ptr())) return;
    py::str given = py::type::handle_of(value).attr("__name__");
    throw py::type_error(std::string(what) + " must be a str or None, not " + std::string(given));
}

}  // namespace ks
