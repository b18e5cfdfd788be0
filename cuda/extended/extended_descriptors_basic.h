// Host driver of the basic extended descriptors ("AtomicComposition",
// "SortedDistances", "SphericalExpansionByPair"): checks, graph, uploads and
// launches with plain C++ types. Each step leaves its values in the context's
// output buffer for the handler to download.
#pragma once

#include <cstdint>
#include <vector>

#include "cuda/core/batch.h"
#include "cuda/core/context.h"
#include "cuda/core/device_allocation.h"
#include "cuda/core/structure_batch.h"
#include "cuda/graph/neighbor_graph.h"

namespace velloquarin::cuda {

// Rows x features of the values a step left in the output buffer.
struct BasicDescriptorShape {
    std::int64_t rows = 0;
    std::int64_t features = 0;
};

BasicDescriptorShape run_atomic_composition(CudaContext& context, const DeviceBatch& batch,
                                            const std::vector<std::int32_t>& species, bool per_system);

BasicDescriptorShape run_sorted_distances(CudaContext& context, const DeviceBatch& batch, NeighborGraph& graph,
                                          const StructureBatch& host, const std::vector<std::int32_t>& species,
                                          double cutoff, int max_neighbors, bool separate);

// The pairs' values in the output buffer (rows = pairs) and their records,
// five doubles per pair, in a call-local array (empty without pairs).
struct PairExpansionOutput {
    BasicDescriptorShape shape;
    DeviceAllocation<double> records;
};

PairExpansionOutput run_spherical_expansion_by_pair(CudaContext& context, const DeviceBatch& batch,
                                                    NeighborGraph& graph, const StructureBatch& host, double cutoff,
                                                    double density_width, int max_radial, int max_angular);

}  // namespace velloquarin::cuda
