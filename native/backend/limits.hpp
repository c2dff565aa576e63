// Time limits handed to clients with coarser settings than ours (backend/limits.cpp), for the
// backend's plug-ins that call outside services.
#pragma once

#include "ks/toolkit.hpp"

namespace ks {

// A time limit in seconds (any number) as the whole seconds a client that takes only an int
// wants: rounded up, at least 1.
int whole_seconds(py::handle seconds);

}  // namespace ks
