// The neighbor graph a backend keeps between builds, its two builders and the
// grow-only device buffer helpers that every graph builder uses.
#pragma once

#include <cuda_runtime.h>

#include <array>
#include <cstdint>
#include <vector>

#include "cuda/core/batch.h"
#include "cuda/core/context.h"
#include "cuda/core/device_allocation.h"
#include "cuda/core/structure_batch.h"
#include "cuda/graph/pair_graph_view.h"

namespace velloquarin::cuda {

// Row order of a build. The `ordering` argument of `build_neighbor_graph` is
// an int: 1 is canonical, every other value is dpa.
enum GraphOrdering : int {
    dpa = 0,        // rows sorted by squared distance
    canonical = 1,  // rows in a fixed cell-scan order
};

// Device arrays of the pairs of the last build, and the builders' workspace.
// Buffers only grow (DeviceAllocation::ensure); capacities count elements, not bytes.
struct NeighborGraph {
    DeviceAllocation<std::int64_t> row_offsets;  // n_atoms + 1
    DeviceAllocation<std::int32_t> neighbors;    // one per pair: global atom index
    DeviceAllocation<std::int32_t> images;       // three per pair: a, b, c
    DeviceAllocation<double> vectors;            // three per pair
    DeviceAllocation<double> squared_distances;  // one per pair
    std::int64_t pair_count = 0;
    std::int64_t max_row_length = 0;
    bool fixed_stride = false;  // NEP slot layout: row i at [i * stride, i * stride + neighbor_counts[i])
    std::int64_t stride = 0;

    // Workspace, read by the builders only (except neighbor_counts).
    DeviceAllocation<std::int32_t> neighbor_counts;    // one per atom
    DeviceAllocation<double> normalized_positions;     // 3 per atom
    DeviceAllocation<std::int32_t> image_ranges;       // 3 per structure
    DeviceAllocation<double> inverse_cells;            // 9 per structure
    DeviceAllocation<double> grid_lower;               // 3 per structure
    DeviceAllocation<double> grid_upper;               // 3 per structure
    DeviceAllocation<double> grid_edge;                // 3 per structure
    DeviceAllocation<std::int64_t> entry_offsets;      // structures + 1
    DeviceAllocation<std::int32_t> entry_atoms;        // 1 per entry
    DeviceAllocation<std::int32_t> entry_images;       // 3 per entry
    DeviceAllocation<double> entry_positions;          // 3 per entry
    DeviceAllocation<std::int32_t> structure_of_atom;  // 1 per atom
    DeviceAllocation<std::int32_t> cell_counts;        // 1 per cell
    DeviceAllocation<std::int32_t> cell_starts;        // cells + 1
    DeviceAllocation<std::int32_t> sort_values;        // 1 per entry or atom
    DeviceAllocation<std::int32_t> sort_keys;          // 1 per entry or atom
    DeviceAllocation<std::int32_t> item_cells;         // cell of each entry or atom
    DeviceAllocation<std::int32_t> cell_coordinates;   // 3 per bucket slot: cell of its atom (distance-sorted)
    DeviceAllocation<double> search_positions;         // 3 per atom: folded into the reduced cell (distance-sorted)
    DeviceAllocation<std::int32_t> home_images;        // 3 per atom: reduced image of that fold (distance-sorted)
    DeviceAllocation<double> reduced_cells;            // 9 per structure (distance-sorted)
    DeviceAllocation<double> reduced_inverses;         // 9 per structure (distance-sorted)
    DeviceAllocation<std::int32_t> basis_changes;      // 9 per structure (distance-sorted)
    DeviceAllocation<double> search_origins;           // 3 per structure (distance-sorted)
    DeviceAllocation<double> search_slacks;            // 1 per structure (distance-sorted)
    DeviceAllocation<std::int32_t> sort_order;         // 2 per pair when a row is long (distance-sorted)
    DeviceAllocation<std::int32_t> overflow_flag;      // 1
    DeviceAllocation<std::int32_t> cell_offsets;       // structures + 1
    DeviceAllocation<std::int32_t> grid_descriptors;   // 4 per structure: cells along a, b, c and their product
    DeviceAllocation<double> cell_matrices;            // 9 per structure (NEP list)
    DeviceAllocation<double> inverse_cell_matrices;    // 9 per structure (NEP list)

    NeighborGraph() = default;
    ~NeighborGraph();
    NeighborGraph(const NeighborGraph&) = delete;
    NeighborGraph& operator=(const NeighborGraph&) = delete;

    // Frees every buffer (errors ignored) and zeroes every pointer, count and capacity.
    void release();

    // Canonical ordering; called by build_neighbor_graph after its checks and
    // host pass, with that pass's per-structure arrays.
    void build_canonical_graph(CudaContext& context, const DeviceBatch& device_batch, const StructureBatch& batch,
                               double cutoff, bool include_self, bool inclusive_cutoff,
                               const std::vector<std::int32_t>& host_image_ranges,
                               const std::vector<double>& host_grid_lower, const std::vector<double>& host_grid_edge,
                               const std::vector<std::int32_t>& host_grid_cells);
};

// What kernels read of the last build of `graph` over `device_batch`.
inline PairGraphView pair_graph_view(const DeviceBatch& device_batch, const NeighborGraph& graph) {
    return PairGraphView{
        device_batch.numbers, graph.row_offsets, graph.neighbors, graph.images, graph.vectors, graph.squared_distances,
    };
}

void build_neighbor_graph(NeighborGraph& graph, CudaContext& context, const DeviceBatch& device_batch,
                          const StructureBatch& batch, double cutoff, bool image_tie_break, bool float32_vectors,
                          bool include_self, bool wrap_positions, bool inclusive_cutoff, int ordering);

// The NEP list: for every atom each other atom of its structure within
// `cutoff` (strictly), once, by the minimum image, with float32 vectors; in
// the fixed-stride slot layout when it fits, else in CSR form. Periodic cells
// must be at least two cutoffs thick (see expand_nep_batch).
void build_nep_neighbor_list(NeighborGraph& graph, CudaContext& context, DeviceBatch& device_batch,
                             const StructureBatch& batch, double cutoff);

// Cells along each axis of a periodic structure's NEP grid, each at least one
// cutoff thick and together at most max(atom_count, 1); also gives the cell
// matrix (lattice vectors as columns) and its inverse, row-major.
std::array<std::int32_t, 3> nep_cell_counts(const double* cell, double cutoff, std::int64_t atom_count, double* matrix,
                                            double* inverse);

// Row-major 3 x 3 inverse by cofactors; false when the determinant is not
// finite or its magnitude is at most 1e-12 (then `inverse` is untouched).
bool invert3x3(const double* matrix, double* inverse);

// Grow-only buffers: keep the buffer when it holds `count` elements, else free
// it and allocate exactly `count`, with the graph's messages. The upload form
// then copies `count` host elements on the stream (nothing for 0); the host
// data must stay alive until the stream has passed the copy.
template <class Element>
void upload_graph_buffer(DeviceAllocation<Element>& buffer, const Element* host, std::int64_t count,
                         cudaStream_t stream);
template <class Element>
void reserve_graph_buffer(DeviceAllocation<Element>& buffer, std::int64_t count);

}  // namespace velloquarin::cuda
