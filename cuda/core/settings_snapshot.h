// The configuration as it stands when a compute call begins: every run of the
// call reads this, whatever the caller or a control method does to its
// settings while the call runs.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace velloquarin::cuda {

namespace py = pybind11;

// The values of `config`, a backend's configuration,
// held in objects of the snapshot's own: every dict and other mapping as a
// dict of its items, every list, tuple and other mutable sequence as a list
// or tuple of its items (a bytearray as bytes), every NumPy array (0-d ones
// too) as a copy with its dtype and shape, recursively; numbers, strings and
// other leaves as they are. A container met twice, or within itself, has one
// copy. What the result hands on as it stands stays the caller's object: a
// "_cuda_labels" list, a "labels" list of "_cuda_payload" and the
// "num_threads" of "execution". So do, with `payload_read_when_made` (the
// "DPA4" and "DPA4C" networks), the "_cuda_payload" entries read when the
// backend was made (all but "type_numbers" and "labels"): their weights are
// large and no call reads them. Nesting
// deeper than the interpreter's recursion limit raises RecursionError, as
// copy.deepcopy does.
py::dict settings_snapshot(const py::dict& config, bool payload_read_when_made);

}  // namespace velloquarin::cuda
