// The local descriptors' settings as the backend reads them.
#pragma once

#include <pybind11/pybind11.h>

#include "cuda/local/local_descriptors.h"

namespace velloquarin::cuda {

namespace py = pybind11;

// "species", "max_radial" and "max_angular": what making a backend reads for
// every name past "NeighborList", "NEP" and the DPA networks, so that a value
// there that does not convert fails whatever the descriptor.
LocalDescriptorOptions read_local_orders(const py::dict& config);

}  // namespace velloquarin::cuda
