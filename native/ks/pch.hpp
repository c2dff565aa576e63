// Precompiled once and reused by every plug-in.
#pragma once
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <string>
#include <vector>
