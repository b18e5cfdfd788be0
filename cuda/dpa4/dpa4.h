// The "DPA4" network: its model held on the device, loaded from the
// checkpoint payload when the backend is made, and its forward pass.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "cuda/core/batch.h"
#include "cuda/core/context.h"
#include "cuda/dpa4/dpa4_holder.h"
#include "cuda/graph/neighbor_graph.h"

namespace velloquarin::cuda {

namespace py = pybind11;

// Validates the payload and uploads the weights synchronously; on failure
// the holder keeps what it held.
void load_dpa4_model(Dpa4ModelHolder& holder, CudaContext& context, const py::dict& payload);
// n_atoms x 64 descriptor values, row-major; runs no Python code.
std::vector<double> dpa4_forward(Dpa4ModelHolder& holder, CudaContext& context, const DeviceBatch& batch,
                                 const NeighborGraph& graph, const std::vector<std::int32_t>& types);

// The first half of load_dpa4_model: validation with the upload of every
// weight (nothing stays allocated on failure); install_dpa4_model is the second.
Dpa4ModelPointer read_dpa4_model(CudaContext& context, const py::dict& payload);

}  // namespace velloquarin::cuda
