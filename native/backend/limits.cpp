// Time limits handed to clients with coarser settings than ours.
#include "limits.hpp"

#include <cmath>

namespace ks {

int whole_seconds(py::handle seconds) {
    double value = py::cast<double>(py::float_(py::reinterpret_borrow<py::object>(seconds)));
    if (!(value > 1.0)) return 1;
    return static_cast<int>(std::ceil(value));
}

}  // namespace ks
