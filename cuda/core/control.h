// The optional control object of a compute call: reset, cancellation checks
// and completions. Each call does nothing when the control object is None;
// call with the interpreter lock held.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace velloquarin::cuda {

namespace py = pybind11;

void control_reset(const py::object& control, std::int64_t structures);
bool is_cancelled(const py::object& control);
// Throws "descriptor computation cancelled" when the control object says so.
void throw_if_cancelled(const py::object& control);
void control_mark_completed(const py::object& control);

}  // namespace velloquarin::cuda
