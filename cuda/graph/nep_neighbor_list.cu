// Host driver of the NEP cell-list neighbor list: checks, the per-structure
// grids, binning and ordering of the atoms, the layout choice and the fill.
#include <cuda_runtime.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "cuda/core/device_algorithms.h"
#include "cuda/core/launch.h"
#include "cuda/graph/neighbor_graph.h"
#include "cuda/graph/nep_neighbor_list_kernels.cuh"

namespace velloquarin::cuda {

namespace {

// Cell indices, atom indices and neighbor counts of the list are int32.
constexpr std::int64_t kInt32Max = 2147483647;
// Slots of the fixed-stride layout (128 MiB of vectors); beyond it the
// counting pass of the CSR layout costs less than the unused slots.
constexpr std::int64_t kMaxNepSlots = 16777216;
// 2^63 / 3 rounded down: three vector components per pair stay addressable.
constexpr std::int64_t kMaxNepPairs = 3074457345618258602;

constexpr const char* kShapeMismatch = "CUDA NEP host and device batches have different shapes";

void check_nep_list_arguments(const DeviceBatch& device_batch, const StructureBatch& batch, double cutoff) {
    if (batch.n_structures != device_batch.n_structures || batch.n_atoms != device_batch.n_atoms ||
        batch.n_structures < 0 || batch.n_atoms < 0) {
        throw std::invalid_argument(kShapeMismatch);
    }
    if (batch.offsets == nullptr || (batch.n_structures > 0 && (batch.cells == nullptr || batch.pbc == nullptr))) {
        throw std::invalid_argument("CUDA NEP expanded batch is missing metadata");
    }
    // The host pass walks the atoms of each structure by these offsets.
    if (!offsets_partition_atoms(batch)) {
        throw std::invalid_argument(kShapeMismatch);
    }
    if (!std::isfinite(cutoff) || !(cutoff > 0.0)) {
        throw std::invalid_argument("CUDA NEP cell-list cutoff must be positive");
    }
    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        const std::int32_t* flags = batch.pbc + 3 * s;
        const bool uniform = flags[0] == flags[1] && flags[1] == flags[2] && (flags[0] == 0 || flags[0] == 1);
        if (!uniform) {
            throw std::invalid_argument("CUDA NEP supports all-zero or all-one pbc per structure");
        }
    }
}

// The per-structure grids of one build: the tables the kernels read, in one pack.
struct NepGridPlan {
    TablePack tables;
    PackedTable<double> matrices;                // 9 each
    PackedTable<double> inverse_matrices;        // 9 each
    PackedTable<std::int32_t> grid_descriptors;  // 4 each
    PackedTable<std::int32_t> cell_offsets;      // structures + 1
    PackedTable<std::int32_t> structure_of_atom;
    std::int64_t cell_total = 0;
    std::int64_t widest_scan = 1;  // most cells an atom scans
};

NepGridPlan plan_nep_grids(const StructureBatch& batch, double cutoff) {
    const std::int64_t structures = batch.n_structures;
    NepGridPlan plan;
    TablePack& tables = plan.tables;
    plan.matrices = tables.add<double>(9 * structures);
    plan.inverse_matrices = tables.add<double>(9 * structures);
    plan.grid_descriptors = tables.add<std::int32_t>(4 * structures);
    plan.cell_offsets = tables.add<std::int32_t>(structures + 1);
    std::int32_t* grid_descriptors = tables.host(plan.grid_descriptors);
    std::int32_t* cell_offsets = tables.host(plan.cell_offsets);
    for (std::int64_t s = 0; s < structures; ++s) {
        const std::int64_t atoms = batch.offsets[s + 1] - batch.offsets[s];
        if (atoms > kInt32Max) {
            throw CudaOutOfMemory("CUDA NEP structure is too large for the cell-list index type");
        }
        double* matrix = tables.host(plan.matrices) + 9 * s;
        double* inverse = tables.host(plan.inverse_matrices) + 9 * s;
        std::array<std::int32_t, 3> counts{1, 1, 1};
        if (batch.pbc[3 * s] == 1) {
            counts = nep_cell_counts(batch.cells + 9 * s, cutoff, atoms, matrix, inverse);
        } else {
            matrix[0] = matrix[4] = matrix[8] = 1.0;
            inverse[0] = inverse[4] = inverse[8] = 1.0;
        }
        const std::int64_t cells = static_cast<std::int64_t>(counts[0]) * counts[1] * counts[2];
        if (cells > kInt32Max || plan.cell_total + cells > kInt32Max) {
            throw CudaOutOfMemory("CUDA NEP cell-list index space is too large");
        }
        plan.cell_total += cells;
        cell_offsets[s + 1] = static_cast<std::int32_t>(plan.cell_total);
        std::int64_t scanned = 1;
        for (int d = 0; d < 3; ++d) {
            grid_descriptors[4 * s + d] = counts[d];
            scanned *= counts[d] < 3 ? counts[d] : 3;
        }
        grid_descriptors[4 * s + 3] = static_cast<std::int32_t>(cells);
        plan.widest_scan = scanned > plan.widest_scan ? scanned : plan.widest_scan;
    }
    if (batch.n_atoms > kInt32Max) {
        throw CudaOutOfMemory("CUDA NEP batch is too large for the cell-list index type");
    }
    // Laid out once the batch size is checked; the views taken above are stale from here.
    plan.structure_of_atom = tables.add<std::int32_t>(batch.n_atoms);
    std::int32_t* structure_of_atom = tables.host(plan.structure_of_atom);
    for (std::int64_t s = 0; s < structures; ++s) {
        for (std::int64_t atom = batch.offsets[s]; atom < batch.offsets[s + 1]; ++atom) {
            structure_of_atom[atom] = static_cast<std::int32_t>(s);
        }
    }
    return plan;
}

// Whether a * b * c (all at least 1) is at most limit, without forming a
// product that could pass int64.
bool cell_product_at_most(std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t limit) {
    return a <= limit / b && a * b <= limit / c;
}

bool capped_product_at_most(const std::array<std::int64_t, 3>& counts, std::int64_t level, std::int64_t limit) {
    return cell_product_at_most(std::min(counts[0], level), std::min(counts[1], level), std::min(counts[2], level),
                                limit);
}

// The counts that lowering the largest count by one (the first of equal
// ones, a before b before c) until their product is at most `limit` ends on.
// That walk passes through min(count, level) for each level below the
// largest count and, between two levels, lowers the counts at the upper one
// in axis order; so a bisection over the levels (31 halvings at most) and
// three steps give its end. The walk itself took one step per cell removed:
// 21 s for three atoms in a cube of 6e9 A edge.
std::array<std::int64_t, 3> cap_cell_counts(std::array<std::int64_t, 3> counts, std::int64_t limit) {
    std::int64_t fits = 1;  // one cell per axis fits any limit of at least 1
    std::int64_t too_large = std::max({counts[0], counts[1], counts[2]});
    if (capped_product_at_most(counts, too_large, limit)) {
        return counts;
    }
    while (too_large - fits > 1) {
        const std::int64_t level = fits + (too_large - fits) / 2;
        if (capped_product_at_most(counts, level, limit)) {
            fits = level;
        } else {
            too_large = level;
        }
    }
    for (std::int64_t& count : counts) {
        count = std::min(count, too_large);
    }
    for (std::int64_t& count : counts) {
        if (cell_product_at_most(counts[0], counts[1], counts[2], limit)) {
            break;
        }
        if (count == too_large) {
            count = fits;
        }
    }
    return counts;
}

void reserve_pair_storage(NeighborGraph& graph, std::int64_t pairs) {
    reserve_graph_buffer(graph.neighbors, pairs);
    reserve_graph_buffer(graph.vectors, 3 * pairs);
    reserve_graph_buffer(graph.squared_distances, pairs);
}

}  // namespace

std::array<std::int32_t, 3> nep_cell_counts(const double* cell, double cutoff, std::int64_t atom_count, double* matrix,
                                            double* inverse) {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            matrix[3 * r + c] = cell[3 * c + r];
        }
    }
    if (!invert3x3(matrix, inverse)) {
        throw std::invalid_argument("cannot build a CUDA NEP cell list for a singular cell");
    }
    std::array<std::int64_t, 3> counts{};
    for (int d = 0; d < 3; ++d) {
        const double* row = inverse + 3 * d;
        const double f = 1.0 / (std::sqrt(row[0] * row[0] + row[1] * row[1] + row[2] * row[2]) * cutoff);
        if (!std::isfinite(f) || f > static_cast<double>(kInt32Max)) {
            throw std::invalid_argument("CUDA NEP cell-list dimensions are too large");
        }
        const std::int64_t cells = static_cast<std::int64_t>(std::floor(f));
        counts[d] = cells < 2 ? 1 : cells;
    }
    // No more cells than atoms: a sparse grid only costs empty cell visits.
    counts = cap_cell_counts(counts, atom_count > 1 ? atom_count : 1);
    return {static_cast<std::int32_t>(counts[0]), static_cast<std::int32_t>(counts[1]),
            static_cast<std::int32_t>(counts[2])};
}

void build_nep_neighbor_list(NeighborGraph& graph, CudaContext& context, DeviceBatch& device_batch,
                             const StructureBatch& batch, double cutoff) {
    check_nep_list_arguments(device_batch, batch, cutoff);
    select_device_plainly(context.device, "could not select the CUDA device");
    const std::int64_t n = batch.n_atoms;
    if (n == 0) {
        graph.fixed_stride = false;
        graph.stride = 0;
        graph.pair_count = 0;
        return;
    }
    device_batch.stage_soa_positions(context);
    // The plan holds the staging of the tables' upload until the wait below.
    NepGridPlan plan = plan_nep_grids(batch, cutoff);
    const std::int64_t cells = plan.cell_total;
    const cudaStream_t stream = context.stream;

    reserve_graph_buffer(graph.tables, plan.tables.bytes());
    reserve_graph_buffer(graph.item_cells, n);
    reserve_graph_buffer(graph.neighbor_counts, n);
    reserve_graph_buffer(graph.sort_values, n);
    reserve_graph_buffer(graph.sort_keys, n);
    // One word more than cells, so that the scan also gives the end of the last cell.
    reserve_graph_buffer(graph.cell_counts, cells + 1);
    reserve_graph_buffer(graph.cell_starts, cells + 1);
    reserve_graph_buffer(graph.row_offsets, n + 1);
    plan.tables.upload(graph.tables, stream);
    check_cuda(
        cudaMemsetAsync(graph.cell_counts, 0, static_cast<std::size_t>(cells + 1) * sizeof(std::int32_t), stream),
        "could not clear CUDA NEP cell counts");

    const TablePack& tables = plan.tables;
    const NepCellSearch search{device_batch.positions_soa,
                               device_batch.soa_stride,
                               tables.device(plan.structure_of_atom),
                               device_batch.pbc,
                               tables.device(plan.matrices),
                               tables.device(plan.inverse_matrices),
                               tables.device(plan.grid_descriptors),
                               tables.device(plan.cell_offsets),
                               graph.item_cells,
                               graph.cell_starts,
                               graph.sort_values,
                               cutoff * cutoff};
    const dim3 blocks(blocks_for(n, kNepListThreads));
    const dim3 threads(kNepListThreads);
    launch_checked("CUDA NEP cell assignment failed", assign_nep_cells_kernel, blocks, threads, stream, n, search,
                   graph.item_cells, graph.cell_counts);

    exclusive_scan(graph.cell_counts, graph.cell_starts, cells + 1, context);
    launch_checked("CUDA NEP atom order construction failed", make_nep_lane_major_order_kernel, blocks, threads, stream,
                   n, static_cast<const std::int32_t*>(graph.item_cells), graph.sort_values, graph.sort_keys);
    stable_sort_by_key(graph.sort_keys, graph.sort_values, n, cells, context);

    std::int32_t fullest = 0;
    const QueuedDownloads queued(context);
    maximum(graph.cell_counts, cells, 0, &fullest, context);
    context.synchronize();
    const std::int64_t fullest_cell = fullest;
    const std::int64_t slots_per_atom = fullest_cell * plan.widest_scan;
    if (slots_per_atom > 0 && n <= kMaxNepSlots / slots_per_atom) {
        const std::int64_t slots = n * slots_per_atom;
        reserve_pair_storage(graph, slots);
        graph.fixed_stride = true;
        graph.stride = slots_per_atom;
        launch_checked("CUDA NEP slot-major neighbor fill failed", build_nep_neighbors_kernel<true>, blocks, threads,
                       stream, n, search, static_cast<const std::int64_t*>(nullptr), slots_per_atom,
                       graph.neighbor_counts, graph.neighbors, graph.vectors, graph.squared_distances);
        graph.pair_count = slots;
        return;
    }

    graph.fixed_stride = false;
    graph.stride = 0;
    launch_checked("CUDA NEP neighbor count failed", build_nep_neighbors_kernel<false>, blocks, threads, stream, n,
                   search, static_cast<const std::int64_t*>(nullptr), std::int64_t{0}, graph.neighbor_counts,
                   static_cast<std::int32_t*>(nullptr), static_cast<double*>(nullptr), static_cast<double*>(nullptr));
    check_cuda(cudaMemsetAsync(graph.row_offsets, 0, sizeof(std::int64_t), stream),
               "could not clear CUDA NEP graph offset zero");
    inclusive_scan(graph.neighbor_counts, graph.row_offsets + 1, n, context);
    std::int64_t pairs = 0;
    check_cuda(cudaMemcpyAsync(&pairs, graph.row_offsets + n, sizeof(pairs), cudaMemcpyDeviceToHost, stream),
               "could not download CUDA NEP pair count");
    context.synchronize();
    if (pairs < 0) {
        throw std::runtime_error("CUDA NEP pair count is negative");
    }
    if (pairs > kMaxNepPairs) {
        throw CudaOutOfMemory("CUDA NEP neighbor list storage is too large");
    }
    reserve_pair_storage(graph, pairs);
    if (pairs > 0) {
        launch_checked("CUDA NEP neighbor fill failed", build_nep_neighbors_kernel<true>, blocks, threads, stream, n,
                       search, static_cast<const std::int64_t*>(graph.row_offsets), std::int64_t{0},
                       graph.neighbor_counts, graph.neighbors, graph.vectors, graph.squared_distances);
    }
    graph.pair_count = pairs;
}

}  // namespace velloquarin::cuda
