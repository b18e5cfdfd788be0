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

// Host result of one call, P kept pairs; each buffer is downloaded straight
// into its vector, which the result dict then takes over.
struct NeighborListResult {
    std::int64_t pair_count = 0;
    std::vector<std::int64_t> row_offsets;  // n_structures + 1: record rows of each structure
    // The pair records, P x 5 (centre, neighbor, image a, b, c), then their
    // values, P x 4 (dx, dy, dz, distance), as the kernel wrote them: one copy.
    HostValues records;

    const double* pair_records() const { return records.data(); }
    const double* values() const { return records.data() + 5 * pair_count; }
};

// Builds the graph (canonical ordering with self pairs) on the uploaded batch,
// filters and writes the records on the device and downloads them, with two
// copies besides the build's one: the row offsets, whose last is the count
// of kept pairs, then both blocks of records. Runs no Python code; the caller
// releases the interpreter lock around it.
NeighborListResult compute_neighbor_list(NeighborGraph& graph, CudaContext& context, DeviceBatch& device_batch,
                                         const StructureBatch& view, const NeighborListOptions& options);

}  // namespace velloquarin::cuda
