// The "DPA4" forward pass, free of pybind11 so C++ tests can call it.
#pragma once

#include <cstdint>
#include <vector>

#include "cuda/core/batch.h"
#include "cuda/core/context.h"
#include "cuda/dpa4/dpa4_holder.h"
#include "cuda/graph/neighbor_graph.h"

namespace velloquarin::cuda {

// The output values of a forward pass over `atoms` atoms (64 per atom); a
// count beyond 64 bits is refused as the output buffer's.
std::uint64_t dpa4_output_count(std::int64_t atoms);

// n_atoms x 64 descriptor values, row-major, for atoms of the given type
// indices on the graph built at the model's cutoff; runs no Python code.
HostValues dpa4_forward(Dpa4ModelHolder& holder, CudaContext& context, const DeviceBatch& batch,
                        const NeighborGraph& graph, const std::vector<std::int32_t>& types);

}  // namespace velloquarin::cuda
