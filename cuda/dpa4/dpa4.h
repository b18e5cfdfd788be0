// The "DPA4" network: its model held on the device, loaded from the
// checkpoint payload when the backend is made, and its forward pass.
#pragma once

#include <pybind11/pybind11.h>

#include "cuda/core/context.h"
#include "cuda/dpa4/dpa4_forward.h"
#include "cuda/dpa4/dpa4_holder.h"

namespace velloquarin::cuda {

namespace py = pybind11;

// Validates the payload and uploads the weights synchronously; on failure
// the holder keeps what it held.
void load_dpa4_model(Dpa4ModelHolder& holder, CudaContext& context, const py::dict& payload);

// The first half of load_dpa4_model: validation with the upload of every
// weight (nothing stays allocated on failure); install_dpa4_model is the second.
Dpa4ModelPointer read_dpa4_model(CudaContext& context, const py::dict& payload);

}  // namespace velloquarin::cuda
