// The configuration as it stands when a compute call begins: every run of the
// call reads this, whatever a control method does to the caller's dict while
// the call runs.
#pragma once

#include <pybind11/pybind11.h>

namespace velloquarin::cuda {

namespace py = pybind11;

// A copy of `config` in which every dict (subclasses as plain dicts), list
// and tuple is copied again, recursively; the leaves (numbers, strings,
// arrays, other objects) are the caller's own: a copy of large payload
// arrays on every call would cost more than the settings it protects. What
// the result passes on as it stands ("_cuda_labels", the model payload's
// "labels", the "num_threads" of "execution") stays the caller's object too;
// nothing computes with it. Nesting deeper than the interpreter's recursion
// limit raises RecursionError, as copy.deepcopy does.
py::dict settings_snapshot(const py::dict& config);

}  // namespace velloquarin::cuda
