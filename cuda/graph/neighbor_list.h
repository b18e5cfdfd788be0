// "NeighborList": the pairs of the canonical graph as filtered pair records.
#pragma once

#include <cstdint>
#include <vector>

#include "cuda/core/batch.h"
#include "cuda/core/context.h"
#include "cuda/core/structure_batch.h"
#include "cuda/graph/neighbor_graph.h"

namespace velloquarin::cuda {

struct NeighborListOptions {
    double cutoff = 6.0;
    bool full_neighbor_list = true;
    bool self_pairs = false;
};

// Host result of one call, P kept pairs; each array is downloaded straight
// into its vector, which the result dict then takes over.
struct NeighborListResult {
    std::int64_t pair_count = 0;
    std::vector<std::int64_t> row_offsets;  // n_structures + 1: record rows of each structure
    HostValues values;                      // P x 4: dx, dy, dz, distance
    HostValues pair_records;                // P x 5: centre, neighbor, image a, b, c
};

// Builds the graph (canonical ordering with self pairs) on the uploaded batch,
// filters and writes the records on the device and downloads them, waiting
// for the stream twice besides the build: for the count, then for all. Runs no
// Python code; the caller releases the interpreter lock around it.
NeighborListResult compute_neighbor_list(NeighborGraph& graph, CudaContext& context, DeviceBatch& device_batch,
                                         const StructureBatch& view, const NeighborListOptions& options);

}  // namespace velloquarin::cuda
