// The configuration as it stands when a compute call begins: every run of the
// call reads this, whatever the caller or a control method does to its
// settings while the call runs.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace velloquarin::cuda {

namespace py = pybind11;

// The values of `config`, a backend's configuration, held in objects of the
// snapshot's own, so that each reader judges them as it would the caller's:
// every dict as a dict of its items; every other object with keys() (what
// dict() takes as a mapping) as a read-only view (mappingproxy) of a dict of
// its items; every list and other sized sequence as a list of its items, a
// tuple as a tuple; a bytearray as a bytearray and a memoryview as a
// memoryview of the same format and shape, over bytes of their own; every
// NumPy array (0-d ones too) as a copy with its dtype and shape, the objects
// of an object array copied in turn; a NumPy record (a view of its array) as
// a copy; recursively. Numbers, strings, ranges, other NumPy scalars and
// other leaves stay as they are. A container met twice, or within itself,
// has one copy. A container whose items cannot be read, a memoryview whose
// format or shape cannot be rebuilt, and records holding objects are refused
// with ValueError "unsupported CUDA setting <key>: ...".
// What the result hands on as it stands stays the caller's object: a
// "_cuda_labels" list, a "labels" list of "_cuda_payload" and the
// "num_threads" of "execution". So do, with `payload_read_when_made` (the
// "DPA4" and "DPA4C" networks), the "_cuda_payload" entries read when the
// backend was made (all but "type_numbers" and "labels"): their weights are
// large and no call reads them. Nesting deeper than the interpreter's
// recursion limit raises RecursionError, as copy.deepcopy does.
py::dict settings_snapshot(const py::dict& config, bool payload_read_when_made);

}  // namespace velloquarin::cuda
