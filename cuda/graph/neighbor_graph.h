// The neighbor graph a backend keeps between builds, its two builders and the
// grow-only device buffer helpers that every graph builder uses.
#pragma once

#include <cuda_runtime.h>

#include <array>
#include <cstdint>
#include <vector>

#include "cuda/core/batch.h"
#include "cuda/core/context.h"
#include "cuda/core/structure_batch.h"

namespace velloquarin::cuda {

// Row order of a build. The `ordering` argument of `build_neighbor_graph` is
// an int: 1 is canonical, every other value is dpa.
enum GraphOrdering : int {
    dpa = 0,        // rows sorted by squared distance
    canonical = 1,  // rows in a fixed cell-scan order
};

// Device arrays of the pairs of the last build, and the builders' workspace.
// Buffers only grow; every capacity counts elements, not bytes.
struct NeighborGraph {
    std::int64_t* row_offsets = nullptr;  // n_atoms + 1
    std::int32_t* neighbors = nullptr;    // one per pair: global atom index
    std::int32_t* images = nullptr;       // three per pair: a, b, c
    double* vectors = nullptr;            // three per pair
    double* squared_distances = nullptr;  // one per pair
    std::int64_t pair_count = 0;
    std::int64_t max_row_length = 0;
    bool fixed_stride = false;  // NEP slot layout: row i at [i * stride, i * stride + neighbor_counts[i])
    std::int64_t stride = 0;

    std::int64_t row_offsets_capacity = 0;
    std::int64_t neighbors_capacity = 0;
    std::int64_t images_capacity = 0;
    std::int64_t vectors_capacity = 0;
    std::int64_t squared_distances_capacity = 0;

    // Workspace, read by the builders only (except neighbor_counts).
    std::int32_t* neighbor_counts = nullptr;  // one per atom
    std::int64_t neighbor_counts_capacity = 0;
    double* normalized_positions = nullptr;  // 3 per atom
    std::int64_t normalized_positions_capacity = 0;
    std::int32_t* image_ranges = nullptr;  // 3 per structure
    std::int64_t image_ranges_capacity = 0;
    double* inverse_cells = nullptr;  // 9 per structure
    std::int64_t inverse_cells_capacity = 0;
    double* grid_lower = nullptr;  // 3 per structure
    std::int64_t grid_lower_capacity = 0;
    double* grid_upper = nullptr;  // 3 per structure
    std::int64_t grid_upper_capacity = 0;
    double* grid_edge = nullptr;  // 3 per structure
    std::int64_t grid_edge_capacity = 0;
    std::int64_t* entry_offsets = nullptr;  // structures + 1
    std::int64_t entry_offsets_capacity = 0;
    std::int32_t* entry_atoms = nullptr;  // 1 per entry
    std::int64_t entry_atoms_capacity = 0;
    std::int32_t* entry_images = nullptr;  // 3 per entry
    std::int64_t entry_images_capacity = 0;
    double* entry_positions = nullptr;  // 3 per entry
    std::int64_t entry_positions_capacity = 0;
    std::int32_t* structure_of_atom = nullptr;  // 1 per atom
    std::int64_t structure_of_atom_capacity = 0;
    std::int32_t* cell_counts = nullptr;  // 1 per cell
    std::int64_t cell_counts_capacity = 0;
    std::int32_t* cell_starts = nullptr;  // cells + 1
    std::int64_t cell_starts_capacity = 0;
    std::int32_t* sort_values = nullptr;  // 1 per entry or atom
    std::int64_t sort_values_capacity = 0;
    std::int32_t* sort_keys = nullptr;  // 1 per entry or atom
    std::int64_t sort_keys_capacity = 0;
    std::int32_t* item_cells = nullptr;  // cell of each entry or atom
    std::int64_t item_cells_capacity = 0;
    std::int32_t* overflow_flag = nullptr;  // 1
    std::int64_t overflow_flag_capacity = 0;
    std::int32_t* cell_offsets = nullptr;  // structures + 1
    std::int64_t cell_offsets_capacity = 0;
    std::int32_t* grid_descriptors = nullptr;  // 4 per structure: cells along a, b, c and their product
    std::int64_t grid_descriptors_capacity = 0;
    double* cell_matrices = nullptr;  // 9 per structure (NEP list)
    std::int64_t cell_matrices_capacity = 0;
    double* inverse_cell_matrices = nullptr;  // 9 per structure (NEP list)
    std::int64_t inverse_cell_matrices_capacity = 0;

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
std::array<std::int32_t, 3> nep_cell_counts(const double* cell, double cutoff, std::int64_t atom_count,
                                            double* matrix, double* inverse);

// Row-major 3 x 3 inverse by cofactors; false when the determinant is not
// finite or its magnitude is at most 1e-12 (then `inverse` is untouched).
bool invert3x3(const double* matrix, double* inverse);

// Grow-only buffers: keep the buffer when it holds `count` elements, else free
// it and allocate exactly `count`. The upload forms then copy `count` host
// elements on the stream (nothing for 0); the host data must stay alive until
// the stream has passed the copy.
void upload_device_ints(std::int32_t*& buffer, std::int64_t& capacity, const std::int32_t* host, std::int64_t count,
                        cudaStream_t stream);
void upload_device_words(std::int64_t*& buffer, std::int64_t& capacity, const std::int64_t* host,
                         std::int64_t count, cudaStream_t stream);
void upload_device_words(double*& buffer, std::int64_t& capacity, const double* host, std::int64_t count,
                         cudaStream_t stream);
void reserve_device_ints(std::int32_t*& buffer, std::int64_t& capacity, std::int64_t count);
void reserve_device_words(std::int64_t*& buffer, std::int64_t& capacity, std::int64_t count);
void reserve_device_words(double*& buffer, std::int64_t& capacity, std::int64_t count);

}  // namespace velloquarin::cuda
