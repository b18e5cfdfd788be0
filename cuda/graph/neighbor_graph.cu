// Host drivers of the distance-sorted and canonical neighbor graphs: checks,
// the host pass over the structures, then the device pipeline.
#include "cuda/graph/neighbor_graph.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "cuda/core/device_algorithms.h"
#include "cuda/core/launch.h"
#include "cuda/graph/neighbor_graph_kernels.cuh"

namespace velloquarin::cuda {

namespace {

// Counts and indices of the graph kernels are int32.
constexpr std::int64_t kInt32Max = 2147483647;
// 2^64 / 3 rounded down: three components per pair must stay countable.
constexpr std::int64_t kMaxPairCount = 6148914691236517205;
// Cells with a smaller |determinant| are treated as singular.
constexpr double kSingularDeterminant = 1e-12;
// Keeps the extreme entries strictly inside the canonical grid.
constexpr double kGridMargin = 1e-10;

constexpr const char* kGraphReleaseMessage = "could not release the CUDA neighbor graph";
constexpr const char* kGraphAllocateMessage = "could not allocate the CUDA neighbor graph";
constexpr const char* kGraphUploadMessage = "could not upload the CUDA neighbor graph";
constexpr const char* kWorkspaceReleaseMessage = "could not release CUDA neighbor workspace";
constexpr const char* kWorkspaceAllocateMessage = "could not allocate CUDA neighbor workspace";

// ---------------------------------------------------------------------------
// Grow-only buffers

// An oversized graph buffer is refused like a failed allocation.
constexpr GrowthMessages kGraphGrowth{kGraphReleaseMessage, kGraphAllocateMessage, nullptr};
constexpr GrowthMessages kWorkspaceGrowth{kWorkspaceReleaseMessage, kWorkspaceAllocateMessage, nullptr};

template <class T>
void clear_device(const DeviceAllocation<T>& buffer, std::int64_t count, cudaStream_t stream, const char* message) {
    check_cuda(cudaMemsetAsync(buffer.get(), 0, static_cast<std::size_t>(count) * sizeof(T), stream), message);
}

// The value is valid once the stream has been synchronised.
template <class T>
void queue_download(T& value, const std::common_type_t<T>* source, cudaStream_t stream, const char* message) {
    check_cuda(cudaMemcpyAsync(&value, source, sizeof(T), cudaMemcpyDeviceToHost, stream), message);
}

// ---------------------------------------------------------------------------
// Argument checks and the host pass

void check_batch_shapes(const DeviceBatch& device_batch, const StructureBatch& batch) {
    const bool counts_match = batch.n_structures == device_batch.n_structures &&
                              batch.n_atoms == device_batch.n_atoms && batch.n_structures >= 0 && batch.n_atoms >= 0;
    // The host pass reads every array below, so each must be there and the
    // offsets must partition the atoms.
    const bool arrays_present = batch.offsets != nullptr &&
                                (batch.n_structures == 0 || (batch.cells != nullptr && batch.pbc != nullptr)) &&
                                (batch.n_atoms == 0 || batch.positions != nullptr);
    if (!counts_match || !arrays_present || !offsets_partition_atoms(batch)) {
        throw std::invalid_argument("CUDA DPA host and device batches have different shapes");
    }
}

void check_cutoff(double cutoff) {
    if (!std::isfinite(cutoff) || !(cutoff > 0.0)) {
        throw std::invalid_argument("CUDA DPA graph cutoff must be positive");
    }
}

void check_index_types(const StructureBatch& batch) {
    if (batch.n_structures > kInt32Max || batch.n_atoms > kInt32Max) {
        throw CudaOutOfMemory("CUDA DPA batch is too large for graph index types");
    }
}

enum class Periodicity { none, full };

Periodicity structure_periodicity(const StructureBatch& batch, std::int64_t s) {
    const std::int32_t* flags = batch.pbc + 3 * s;
    if (flags[0] == 1 && flags[1] == 1 && flags[2] == 1) {
        return Periodicity::full;
    }
    if (flags[0] == 0 && flags[1] == 0 && flags[2] == 0) {
        return Periodicity::none;
    }
    throw std::invalid_argument("CUDA DPA supports all-zero or all-one pbc per structure");
}

// Per axis, the spread max f_d - min f_d of the structure's fractional coordinates.
void fractional_spread(const StructureBatch& batch, std::int64_t s, const double* inverse, double* spread) {
    double low[3] = {0.0, 0.0, 0.0};
    double high[3] = {0.0, 0.0, 0.0};
    for (std::int64_t atom = batch.offsets[s]; atom < batch.offsets[s + 1]; ++atom) {
        const double* p = batch.positions + 3 * atom;
        for (int d = 0; d < 3; ++d) {
            const double f = p[0] * inverse[d] + p[1] * inverse[3 + d] + p[2] * inverse[6 + d];
            const bool first = atom == batch.offsets[s];
            low[d] = first ? f : std::min(low[d], f);
            high[d] = first ? f : std::max(high[d], f);
        }
    }
    for (int d = 0; d < 3; ++d) {
        spread[d] = high[d] - low[d];
    }
}

// Image ranges of a periodic structure. The plane spacing alone only bounds
// the images for positions inside the cell; when the positions are searched
// as given (not wrapped), atoms spread over more than one cell need the extra
// images, so the spread of the fractional coordinates widens the range.
void periodic_image_ranges(const StructureBatch& batch, std::int64_t s, double cutoff, const double* inverse,
                           bool positions_unwrapped, std::int32_t* ranges) {
    double spread[3] = {0.0, 0.0, 0.0};
    if (positions_unwrapped) {
        fractional_spread(batch, s, inverse, spread);
    }
    std::int64_t image_count = 1;
    for (int d = 0; d < 3; ++d) {
        const double reciprocal =
            std::sqrt(inverse[d] * inverse[d] + inverse[3 + d] * inverse[3 + d] + inverse[6 + d] * inverse[6 + d]);
        const double reach = cutoff * reciprocal + std::max(1.0, spread[d]);
        if (!std::isfinite(reach) || reach < 0.0 || reach > static_cast<double>(kInt32Max)) {
            throw std::invalid_argument("CUDA DPA periodic image range is too large");
        }
        const std::int64_t range = static_cast<std::int64_t>(std::floor(reach));
        const std::int64_t width = 2 * range + 1;
        if (kInt32Max / width < image_count) {
            throw CudaOutOfMemory("CUDA DPA periodic image count is too large");
        }
        image_count *= width;
        ranges[d] = static_cast<std::int32_t>(range);
    }
}

// Cartesian grid of cells at least one cutoff wide that holds every entry of
// the structure.
void canonical_cell_grid(const StructureBatch& batch, std::int64_t s, double cutoff, const std::int32_t* ranges,
                         double* lower, double* edge, std::int32_t* cells) {
    const std::int64_t first = batch.offsets[s];
    const std::int64_t last = batch.offsets[s + 1];
    if (first == last) {
        for (int d = 0; d < 3; ++d) {
            lower[d] = 0.0;
            edge[d] = cutoff;
            cells[d] = 1;
        }
        return;
    }
    const double* cell = batch.cells + 9 * s;
    for (int d = 0; d < 3; ++d) {
        double low = batch.positions[3 * first + d];
        double high = low;
        for (std::int64_t atom = first + 1; atom < last; ++atom) {
            low = std::min(low, batch.positions[3 * atom + d]);
            high = std::max(high, batch.positions[3 * atom + d]);
        }
        const double extent =
            std::fabs(cell[d]) * ranges[0] + std::fabs(cell[3 + d]) * ranges[1] + std::fabs(cell[6 + d]) * ranges[2];
        lower[d] = low - extent - kGridMargin;
        const double length = (high + extent + kGridMargin) - lower[d];
        const double quotient = length / cutoff;
        if (!std::isfinite(quotient) || quotient > static_cast<double>(kInt32Max)) {
            throw std::invalid_argument("CUDA canonical graph dimensions are too large");
        }
        cells[d] = std::max<std::int32_t>(1, static_cast<std::int32_t>(quotient));
        edge[d] = std::max(length / cells[d], cutoff);
    }
}

// A wrapped position is the cell's combination with fractions in [0, 1],
// rounded a few times; this much of the cell's size covers the rounding.
constexpr double kWrappedBoundsMargin = 1e-9;

// Per axis, bounds of the positions the distance-sorted search bins: the
// cell's parallelepiped when they are wrapped into it, else the positions as
// given (coordinates that are not finite left out: they make no pair).
void dpa_position_bounds(const StructureBatch& batch, std::int64_t s, bool wrapped, double* low, double* high) {
    if (wrapped) {
        const double* cell = batch.cells + 9 * s;
        for (int d = 0; d < 3; ++d) {
            double size = 0.0;
            low[d] = 0.0;
            high[d] = 0.0;
            for (int k = 0; k < 3; ++k) {
                const double v = cell[3 * k + d];
                low[d] += std::min(0.0, v);
                high[d] += std::max(0.0, v);
                size += std::fabs(v);
            }
            low[d] -= kWrappedBoundsMargin * size;
            high[d] += kWrappedBoundsMargin * size;
        }
        return;
    }
    for (int d = 0; d < 3; ++d) {
        low[d] = std::numeric_limits<double>::infinity();
        high[d] = -std::numeric_limits<double>::infinity();
    }
    for (std::int64_t atom = batch.offsets[s]; atom < batch.offsets[s + 1]; ++atom) {
        for (int d = 0; d < 3; ++d) {
            const double x = batch.positions[3 * atom + d];
            if (!std::isfinite(x)) {
                continue;
            }
            low[d] = std::min(low[d], x);
            high[d] = std::max(high[d], x);
        }
    }
    for (int d = 0; d < 3; ++d) {
        if (low[d] > high[d]) {
            low[d] = high[d] = 0.0;
        }
    }
}

// Cells of at least one cutoff along each axis of the bounds (at most
// kMaxDpaAxisCells along one axis). When there are no more cells than atoms
// (or one), each cell is a bucket of its own; otherwise the cells are hashed
// into the largest power of two of buckets not above the atom count, so that
// a sparse structure (a far outlier, say) keeps cells of one cutoff without
// more buckets than atoms. Returns the bucket count.
std::int64_t dpa_grid_cells(const double* low, const double* high, double cutoff, std::int64_t atoms, double* edge,
                            std::int32_t* cells) {
    const std::int64_t limit = std::max<std::int64_t>(atoms, 1);
    std::int64_t product = 1;
    for (int d = 0; d < 3; ++d) {
        const double quotient = (high[d] - low[d]) / cutoff;
        const double count = std::isfinite(quotient) && quotient >= 1.0
                                 ? std::min(std::floor(quotient), static_cast<double>(kMaxDpaAxisCells))
                                 : 1.0;
        cells[d] = static_cast<std::int32_t>(count);
        edge[d] = std::max((high[d] - low[d]) / count, cutoff);
        product *= cells[d];  // below 2^60
    }
    if (product <= limit) {
        return product;
    }
    std::int64_t buckets = 1;
    while (2 * buckets <= limit) {
        buckets *= 2;
    }
    return buckets;
}

// What the host pass gives the device pipelines, per structure.
struct StructurePlan {
    std::vector<std::int32_t> image_ranges;  // 3 each
    std::vector<double> inverse_cells;       // 9 each
    std::vector<double> grid_lower;          // 3 each
    std::vector<double> grid_edge;           // 3 each
    std::vector<std::int32_t> grid_cells;    // 3 each
    std::vector<double> grid_upper;          // 3 each, distance-sorted only
    std::vector<std::int64_t> grid_buckets;  // 1 each, distance-sorted only
};

StructurePlan plan_structures(const StructureBatch& batch, double cutoff, bool canonical, bool wrap_positions) {
    const std::int64_t structures = batch.n_structures;
    StructurePlan plan;
    plan.image_ranges.assign(3 * structures, 0);
    plan.inverse_cells.assign(9 * structures, 0.0);
    plan.grid_lower.assign(3 * structures, 0.0);
    plan.grid_edge.assign(3 * structures, 0.0);
    plan.grid_cells.assign(3 * structures, 0);
    if (!canonical) {
        plan.grid_upper.assign(3 * structures, 0.0);
        plan.grid_buckets.assign(structures, 0);
    }
    for (std::int64_t s = 0; s < structures; ++s) {
        std::int32_t* ranges = plan.image_ranges.data() + 3 * s;
        double* inverse = plan.inverse_cells.data() + 9 * s;
        const bool periodic = structure_periodicity(batch, s) == Periodicity::full;
        if (periodic) {
            if (!invert3x3(batch.cells + 9 * s, inverse)) {
                throw std::invalid_argument("cannot build a CUDA DPA graph from a singular cell");
            }
            periodic_image_ranges(batch, s, cutoff, inverse, !wrap_positions, ranges);
        } else {
            inverse[0] = inverse[4] = inverse[8] = 1.0;
        }
        double* lower = plan.grid_lower.data() + 3 * s;
        double* edge = plan.grid_edge.data() + 3 * s;
        std::int32_t* cells = plan.grid_cells.data() + 3 * s;
        if (canonical) {
            canonical_cell_grid(batch, s, cutoff, ranges, lower, edge, cells);
        } else {
            double* upper = plan.grid_upper.data() + 3 * s;
            dpa_position_bounds(batch, s, periodic && wrap_positions, lower, upper);
            plan.grid_buckets[s] =
                dpa_grid_cells(lower, upper, cutoff, batch.offsets[s + 1] - batch.offsets[s], edge, cells);
        }
    }
    return plan;
}

// ---------------------------------------------------------------------------
// Distance-sorted device pipeline

struct DpaOptions {
    double cutoff;
    double cutoff_squared;
    bool image_tie_break;
    bool float32_vectors;
    bool include_self;
    bool wrap_positions;
    bool inclusive_cutoff;
};

void check_pair_count(std::int64_t pairs, bool overflow, const char* overflow_message, const char* negative_message,
                      const char* storage_message) {
    if (overflow) {
        throw CudaOutOfMemory(overflow_message);
    }
    if (pairs < 0) {
        throw std::runtime_error(negative_message);
    }
    if (pairs > kMaxPairCount) {
        throw CudaOutOfMemory(storage_message);
    }
}

void reserve_pair_arrays(NeighborGraph& graph, std::int64_t pairs) {
    reserve_graph_buffer(graph.neighbors, pairs);
    reserve_graph_buffer(graph.images, 3 * pairs);
    reserve_graph_buffer(graph.vectors, 3 * pairs);
    reserve_graph_buffer(graph.squared_distances, pairs);
}

// Buckets of the distance-sorted search, structure after structure; a
// structure without atoms has none. At most one bucket per atom in all, so the
// count fits int32.
struct DpaCellLayout {
    std::vector<std::int32_t> cell_offsets;      // structures + 1
    std::vector<std::int32_t> grid_descriptors;  // 4 each: cells along x, y, z and the buckets
    std::int64_t cell_count = 0;
};

DpaCellLayout plan_dpa_cells(const StructureBatch& batch, const StructurePlan& plan) {
    const std::int64_t structures = batch.n_structures;
    DpaCellLayout layout;
    layout.cell_offsets.assign(structures + 1, 0);
    layout.grid_descriptors.assign(4 * structures, 0);
    std::int64_t cells = 0;
    for (std::int64_t s = 0; s < structures; ++s) {
        const std::int32_t* axis_cells = plan.grid_cells.data() + 3 * s;
        const std::int64_t structure_buckets = batch.offsets[s + 1] > batch.offsets[s] ? plan.grid_buckets[s] : 0;
        for (int d = 0; d < 3; ++d) {
            layout.grid_descriptors[4 * s + d] = axis_cells[d];
        }
        layout.grid_descriptors[4 * s + 3] = static_cast<std::int32_t>(structure_buckets);
        cells += structure_buckets;
        layout.cell_offsets[s + 1] = static_cast<std::int32_t>(cells);
    }
    layout.cell_count = cells;
    return layout;
}

// Bins the normalised positions: cell starts and the atoms cell by cell, each
// cell's atoms in ascending order.
void bin_dpa_atoms(NeighborGraph& graph, CudaContext& context, const StructurePlan& plan, const DpaCellLayout& layout,
                   std::int64_t n, const CellGrid& grid) {
    const std::int64_t structures = static_cast<std::int64_t>(layout.cell_offsets.size()) - 1;
    const std::int64_t h = layout.cell_count;
    cudaStream_t stream = context.stream;
    upload_graph_buffer(graph.grid_lower, plan.grid_lower.data(), 3 * structures, stream);
    upload_graph_buffer(graph.grid_upper, plan.grid_upper.data(), 3 * structures, stream);
    upload_graph_buffer(graph.grid_edge, plan.grid_edge.data(), 3 * structures, stream);
    upload_graph_buffer(graph.grid_descriptors, layout.grid_descriptors.data(), 4 * structures, stream);
    upload_graph_buffer(graph.cell_offsets, layout.cell_offsets.data(), structures + 1, stream);
    clear_device(graph.cell_counts, h, stream, "could not clear CUDA DPA graph cell counts");
    launch_checked("CUDA DPA graph cell assignment failed", bin_dpa_atoms_kernel, dim3(blocks_for(n, kGraphThreads)),
                   dim3(kGraphThreads), stream, n, static_cast<const double*>(graph.normalized_positions),
                   static_cast<const std::int32_t*>(graph.structure_of_atom), grid, graph.cell_keys, graph.item_cells,
                   graph.cell_counts);
    exclusive_scan(graph.cell_counts, graph.cell_starts, h, context);
    // n <= 2^31 - 1 was checked with the arguments.
    const std::int32_t last_start = static_cast<std::int32_t>(n);
    check_cuda(cudaMemcpyAsync(graph.cell_starts + h, &last_start, sizeof(last_start), cudaMemcpyHostToDevice, stream),
               "could not upload final CUDA DPA graph cell offset");
    sequence(graph.sort_values, n, context);
    copy(graph.item_cells, graph.sort_keys, n, context);
    stable_sort_by_key(graph.sort_keys, graph.sort_values, n, context);
    context.synchronize();
}

void build_dpa_graph(NeighborGraph& graph, CudaContext& context, const DeviceBatch& device_batch,
                     const StructureBatch& batch, const StructurePlan& plan, const DpaOptions& options) {
    const std::int64_t n = batch.n_atoms;
    const std::int64_t structures = batch.n_structures;
    const DpaCellLayout layout = plan_dpa_cells(batch, plan);
    cudaStream_t stream = context.stream;
    // Reported as a plain runtime error, unlike the canonical builder's check.
    select_device_plainly(context.device, "could not select the CUDA device for DPA graph construction");

    reserve_graph_buffer(graph.structure_of_atom, n);
    reserve_graph_buffer(graph.normalized_positions, 3 * n);
    reserve_graph_buffer(graph.image_ranges, 3 * structures);
    reserve_graph_buffer(graph.inverse_cells, 9 * structures);
    reserve_graph_buffer(graph.grid_lower, 3 * structures);
    reserve_graph_buffer(graph.grid_upper, 3 * structures);
    reserve_graph_buffer(graph.grid_edge, 3 * structures);
    reserve_graph_buffer(graph.grid_descriptors, 4 * structures);
    reserve_graph_buffer(graph.cell_offsets, structures + 1);
    reserve_graph_buffer(graph.cell_counts, layout.cell_count);
    reserve_graph_buffer(graph.cell_starts, layout.cell_count + 1);
    reserve_graph_buffer(graph.item_cells, n);
    reserve_graph_buffer(graph.cell_keys, n);
    reserve_graph_buffer(graph.sort_keys, n);
    reserve_graph_buffer(graph.sort_values, n);
    reserve_graph_buffer(graph.neighbor_counts, n);
    reserve_graph_buffer(graph.overflow_flag, 1);
    reserve_graph_buffer(graph.row_offsets, n + 1);
    upload_graph_buffer(graph.image_ranges, plan.image_ranges.data(), 3 * structures, stream);
    upload_graph_buffer(graph.inverse_cells, plan.inverse_cells.data(), 9 * structures, stream);
    clear_device(graph.overflow_flag, 1, stream, "could not clear CUDA DPA graph overflow");

    const unsigned int atom_blocks = blocks_for(n, kGraphThreads);
    launch_checked("CUDA DPA structure mapping failed", assign_dpa_structures_kernel, dim3(atom_blocks),
                   dim3(kGraphThreads), stream, n, static_cast<int>(structures),
                   static_cast<const std::int64_t*>(device_batch.offsets), graph.structure_of_atom);
    launch_checked("CUDA DPA position normalization failed", normalize_dpa_positions_kernel, dim3(atom_blocks),
                   dim3(kGraphThreads), stream, n, options.wrap_positions,
                   static_cast<const double*>(device_batch.positions), static_cast<const double*>(device_batch.cells),
                   static_cast<const std::int32_t*>(device_batch.pbc), static_cast<const double*>(graph.inverse_cells),
                   static_cast<const std::int32_t*>(graph.structure_of_atom), graph.normalized_positions);
    const CellGrid grid{graph.grid_lower, graph.grid_edge, graph.grid_descriptors, graph.cell_offsets};
    bin_dpa_atoms(graph, context, plan, layout, n, grid);

    const DpaSearch search{graph.normalized_positions,
                           device_batch.cells,
                           device_batch.pbc,
                           graph.structure_of_atom,
                           graph.image_ranges,
                           grid,
                           graph.grid_upper,
                           graph.cell_starts,
                           graph.sort_values,
                           graph.cell_keys,
                           options.cutoff,
                           options.cutoff_squared,
                           options.include_self,
                           options.inclusive_cutoff};
    launch_checked("CUDA DPA graph neighbor count failed", count_dpa_neighbors_kernel, dim3(atom_blocks),
                   dim3(kGraphThreads), stream, n, search, graph.neighbor_counts, graph.overflow_flag);

    clear_device(graph.row_offsets, 1, stream, "could not clear CUDA DPA graph offset zero");
    inclusive_scan(graph.neighbor_counts, graph.row_offsets + 1, n, context);
    std::int32_t longest_row = 0;  // read after the synchronisation below
    maximum(graph.neighbor_counts, n, 0, &longest_row, context);

    std::int64_t pairs = 0;
    std::int32_t overflow = 0;
    queue_download(pairs, graph.row_offsets + n, stream, "could not download CUDA DPA graph pair count");
    queue_download(overflow, graph.overflow_flag, stream, "could not download CUDA DPA graph overflow");
    context.synchronize();
    check_pair_count(pairs, overflow != 0, "CUDA DPA graph neighbor count exceeds int32 capacity",
                     "CUDA DPA graph pair count is negative", "CUDA DPA graph storage is too large");

    reserve_pair_arrays(graph, pairs);
    if (pairs > 0) {
        launch_checked("CUDA DPA graph neighbor fill failed", fill_dpa_neighbors_kernel, dim3(atom_blocks),
                       dim3(kGraphThreads), stream, n, search, options.float32_vectors,
                       static_cast<const std::int64_t*>(graph.row_offsets), graph.neighbors, graph.images,
                       graph.vectors, graph.squared_distances);
    }
    launch_checked("CUDA DPA graph ordering failed", sort_dpa_neighbors_kernel, dim3(atom_blocks), dim3(kGraphThreads),
                   stream, n, options.image_tie_break, static_cast<const std::int64_t*>(graph.row_offsets),
                   graph.neighbors, graph.images, graph.vectors, graph.squared_distances);

    graph.pair_count = pairs;
    graph.max_row_length = longest_row;
}

// ---------------------------------------------------------------------------
// Canonical host pass

// Entry and cell layout of a canonical build.
struct CanonicalPlan {
    std::vector<std::int64_t> entry_offsets;      // structures + 1
    std::vector<std::int32_t> cell_offsets;       // structures + 1
    std::vector<std::int32_t> grid_descriptors;   // 4 each
    std::vector<std::int32_t> structure_of_atom;  // 1 per atom
    std::int64_t entry_count = 0;
    std::int64_t cell_count = 0;
};

CanonicalPlan plan_canonical_graph(const StructureBatch& batch, const std::vector<std::int32_t>& image_ranges,
                                   const std::vector<std::int32_t>& grid_cells) {
    const std::int64_t structures = batch.n_structures;
    CanonicalPlan plan;
    plan.entry_offsets.assign(structures + 1, 0);
    plan.cell_offsets.assign(structures + 1, 0);
    plan.grid_descriptors.assign(4 * structures, 0);
    plan.structure_of_atom.assign(batch.n_atoms, 0);
    std::uint64_t entries = 0;
    std::uint64_t cells = 0;
    for (std::int64_t s = 0; s < structures; ++s) {
        const std::int32_t* ranges = image_ranges.data() + 3 * s;
        std::uint64_t images = 1;
        for (int d = 0; d < 3; ++d) {
            images *= 2 * static_cast<std::uint64_t>(ranges[d]) + 1;
        }
        const std::uint64_t atoms = static_cast<std::uint64_t>(batch.offsets[s + 1] - batch.offsets[s]);
        if (atoms != 0 && images > std::numeric_limits<std::uint64_t>::max() / atoms) {
            throw CudaOutOfMemory("CUDA canonical graph image expansion is too large");
        }
        const std::uint64_t structure_entries = images * atoms;
        if (structure_entries > static_cast<std::uint64_t>(kInt32Max) - entries) {
            throw CudaOutOfMemory("CUDA canonical graph is too large");
        }
        entries += structure_entries;

        const std::int32_t* axis_cells = grid_cells.data() + 3 * s;
        std::uint64_t structure_cells = 1;
        for (int d = 0; d < 3; ++d) {
            const std::uint64_t along = static_cast<std::uint64_t>(axis_cells[d]);
            // Each factor is below 2^31, so an exceeded bound is caught before the product can wrap.
            structure_cells =
                structure_cells > static_cast<std::uint64_t>(kInt32Max) ? structure_cells : structure_cells * along;
        }
        if (structure_cells == 0 || structure_cells > static_cast<std::uint64_t>(kInt32Max) ||
            structure_cells > static_cast<std::uint64_t>(kInt32Max) - cells) {
            throw CudaOutOfMemory("CUDA canonical graph cell-list index space is too large");
        }
        cells += structure_cells;

        plan.entry_offsets[s + 1] = static_cast<std::int64_t>(entries);
        plan.cell_offsets[s + 1] = static_cast<std::int32_t>(cells);
        for (int d = 0; d < 3; ++d) {
            plan.grid_descriptors[4 * s + d] = axis_cells[d];
        }
        plan.grid_descriptors[4 * s + 3] = static_cast<std::int32_t>(structure_cells);
        for (std::int64_t atom = batch.offsets[s]; atom < batch.offsets[s + 1]; ++atom) {
            plan.structure_of_atom[atom] = static_cast<std::int32_t>(s);
        }
    }
    plan.entry_count = static_cast<std::int64_t>(entries);
    plan.cell_count = static_cast<std::int64_t>(cells);
    return plan;
}

}  // namespace

// ---------------------------------------------------------------------------
// Public helpers

template <class Element>
void upload_graph_buffer(DeviceAllocation<Element>& buffer, const Element* host, std::int64_t count,
                         cudaStream_t stream) {
    upload_into(buffer, host, count, stream, kGraphGrowth, kGraphUploadMessage);
}

template <class Element>
void reserve_graph_buffer(DeviceAllocation<Element>& buffer, std::int64_t count) {
    buffer.ensure(count, kWorkspaceGrowth);
}

template void upload_graph_buffer(DeviceAllocation<std::int32_t>&, const std::int32_t*, std::int64_t, cudaStream_t);
template void upload_graph_buffer(DeviceAllocation<std::int64_t>&, const std::int64_t*, std::int64_t, cudaStream_t);
template void upload_graph_buffer(DeviceAllocation<double>&, const double*, std::int64_t, cudaStream_t);
template void reserve_graph_buffer(DeviceAllocation<std::int32_t>&, std::int64_t);
template void reserve_graph_buffer(DeviceAllocation<std::int64_t>&, std::int64_t);
template void reserve_graph_buffer(DeviceAllocation<double>&, std::int64_t);

bool invert3x3(const double* m, double* inverse) {
    const double det =
        m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[6] * m[5]) + m[2] * (m[3] * m[7] - m[6] * m[4]);
    if (!std::isfinite(det) || std::fabs(det) <= kSingularDeterminant) {
        return false;
    }
    const double scale = 1.0 / det;
    const double adjugate[9] = {
        m[4] * m[8] - m[5] * m[7], m[2] * m[7] - m[1] * m[8], m[1] * m[5] - m[2] * m[4],
        m[5] * m[6] - m[3] * m[8], m[0] * m[8] - m[2] * m[6], m[2] * m[3] - m[0] * m[5],
        m[3] * m[7] - m[4] * m[6], m[1] * m[6] - m[0] * m[7], m[0] * m[4] - m[1] * m[3],
    };
    for (int k = 0; k < 9; ++k) {
        inverse[k] = adjugate[k] * scale;
    }
    return true;
}

// ---------------------------------------------------------------------------
// NeighborGraph

NeighborGraph::~NeighborGraph() { release(); }

void NeighborGraph::release() {
    row_offsets.release();
    neighbors.release();
    images.release();
    vectors.release();
    squared_distances.release();
    neighbor_counts.release();
    normalized_positions.release();
    image_ranges.release();
    inverse_cells.release();
    grid_lower.release();
    grid_upper.release();
    grid_edge.release();
    entry_offsets.release();
    entry_atoms.release();
    entry_images.release();
    entry_positions.release();
    structure_of_atom.release();
    cell_counts.release();
    cell_starts.release();
    sort_values.release();
    sort_keys.release();
    item_cells.release();
    cell_keys.release();
    overflow_flag.release();
    cell_offsets.release();
    grid_descriptors.release();
    cell_matrices.release();
    inverse_cell_matrices.release();
    pair_count = 0;
    max_row_length = 0;
    fixed_stride = false;
    stride = 0;
}

void NeighborGraph::build_canonical_graph(CudaContext& context, const DeviceBatch& device_batch,
                                          const StructureBatch& batch, double cutoff, bool include_self,
                                          bool inclusive_cutoff, const std::vector<std::int32_t>& host_image_ranges,
                                          const std::vector<double>& host_grid_lower,
                                          const std::vector<double>& host_grid_edge,
                                          const std::vector<std::int32_t>& host_grid_cells) {
    const CanonicalPlan plan = plan_canonical_graph(batch, host_image_ranges, host_grid_cells);
    const std::int64_t n = batch.n_atoms;
    const std::int64_t structures = batch.n_structures;
    const std::int64_t m = plan.entry_count;
    const std::int64_t h = plan.cell_count;
    cudaStream_t stream = context.stream;
    check_cuda(cudaSetDevice(context.device), "could not select the CUDA device for canonical graph construction");

    reserve_graph_buffer(structure_of_atom, n);
    reserve_graph_buffer(entry_offsets, structures + 1);
    reserve_graph_buffer(entry_atoms, m);
    reserve_graph_buffer(entry_images, 3 * m);
    reserve_graph_buffer(entry_positions, 3 * m);
    reserve_graph_buffer(image_ranges, 3 * structures);
    reserve_graph_buffer(grid_lower, 3 * structures);
    reserve_graph_buffer(grid_edge, 3 * structures);
    reserve_graph_buffer(cell_offsets, structures + 1);
    reserve_graph_buffer(grid_descriptors, 4 * structures);
    reserve_graph_buffer(cell_counts, h);
    reserve_graph_buffer(cell_starts, h + 1);
    reserve_graph_buffer(sort_values, m);
    reserve_graph_buffer(sort_keys, m);
    reserve_graph_buffer(item_cells, m);
    reserve_graph_buffer(neighbor_counts, n);
    reserve_graph_buffer(overflow_flag, 1);
    reserve_graph_buffer(row_offsets, n + 1);
    upload_graph_buffer(structure_of_atom, plan.structure_of_atom.data(), n, stream);
    upload_graph_buffer(entry_offsets, plan.entry_offsets.data(), structures + 1, stream);
    upload_graph_buffer(image_ranges, host_image_ranges.data(), 3 * structures, stream);
    upload_graph_buffer(grid_lower, host_grid_lower.data(), 3 * structures, stream);
    upload_graph_buffer(grid_edge, host_grid_edge.data(), 3 * structures, stream);
    upload_graph_buffer(cell_offsets, plan.cell_offsets.data(), structures + 1, stream);
    upload_graph_buffer(grid_descriptors, plan.grid_descriptors.data(), 4 * structures, stream);
    clear_device(cell_counts, h, stream, "could not clear CUDA canonical graph cell counts");
    clear_device(overflow_flag, 1, stream, "could not clear CUDA canonical graph overflow");

    const CellGrid grid{grid_lower, grid_edge, grid_descriptors, cell_offsets};
    const unsigned int entry_blocks = blocks_for(m, kGraphThreads);
    ExpandCanonicalGraphEntriesParams expand_canonical_graph_entries_params{};
    expand_canonical_graph_entries_params.entry_count = m;
    expand_canonical_graph_entries_params.n_structures = static_cast<int>(structures);
    expand_canonical_graph_entries_params.entry_offsets = static_cast<const std::int64_t*>(entry_offsets);
    expand_canonical_graph_entries_params.atom_offsets = static_cast<const std::int64_t*>(device_batch.offsets);
    expand_canonical_graph_entries_params.positions = static_cast<const double*>(device_batch.positions);
    expand_canonical_graph_entries_params.cells = static_cast<const double*>(device_batch.cells);
    expand_canonical_graph_entries_params.pbc = static_cast<const std::int32_t*>(device_batch.pbc);
    expand_canonical_graph_entries_params.image_ranges = static_cast<const std::int32_t*>(image_ranges);
    expand_canonical_graph_entries_params.entry_atoms = entry_atoms;
    expand_canonical_graph_entries_params.entry_images = entry_images;
    expand_canonical_graph_entries_params.entry_positions = entry_positions;
    launch_checked("CUDA canonical graph expansion failed", expand_canonical_graph_entries_kernel, dim3(entry_blocks),
                   dim3(kGraphThreads), stream, expand_canonical_graph_entries_params);
    launch_checked("CUDA canonical graph cell assignment failed", assign_canonical_graph_cells_kernel,
                   dim3(entry_blocks), dim3(kGraphThreads), stream, m, static_cast<int>(structures),
                   static_cast<const std::int64_t*>(entry_offsets), static_cast<const double*>(entry_positions), grid,
                   item_cells, cell_counts);

    exclusive_scan(cell_counts, cell_starts, h, context);
    // m <= 2^31 - 1 was checked by the host pass.
    const std::int32_t last_start = static_cast<std::int32_t>(m);
    check_cuda(cudaMemcpyAsync(cell_starts + h, &last_start, sizeof(last_start), cudaMemcpyHostToDevice, stream),
               "could not upload final CUDA canonical cell offset");

    // Entries cell by cell; the stable sort keeps ascending entry order within a cell.
    sequence(sort_values, m, context);
    copy(item_cells, sort_keys, m, context);
    stable_sort_by_key(sort_keys, sort_values, m, context);
    context.synchronize();

    const CanonicalSearch search{device_batch.positions,
                                 structure_of_atom,
                                 grid,
                                 cell_starts,
                                 sort_values,
                                 entry_atoms,
                                 entry_images,
                                 entry_positions,
                                 cutoff * cutoff,
                                 include_self,
                                 inclusive_cutoff};
    const unsigned int atom_blocks = blocks_for(n, kGraphThreads);
    launch_checked("CUDA canonical graph neighbor count failed", count_canonical_graph_neighbors_kernel,
                   dim3(atom_blocks), dim3(kGraphThreads), stream, n, search, neighbor_counts, overflow_flag);

    clear_device(row_offsets, 1, stream, "could not clear CUDA canonical graph offset zero");
    inclusive_scan(neighbor_counts, row_offsets + 1, n, context);
    std::int32_t longest_row = 0;  // read after the synchronisation below
    maximum(neighbor_counts, n, 0, &longest_row, context);

    std::int64_t pairs = 0;
    std::int32_t overflow = 0;
    queue_download(pairs, row_offsets + n, stream, "could not download CUDA canonical graph pair count");
    queue_download(overflow, overflow_flag, stream, "could not download CUDA canonical graph overflow");
    context.synchronize();
    check_pair_count(pairs, overflow != 0, "CUDA canonical graph neighbor count exceeds int32 capacity",
                     "CUDA canonical graph pair count is negative", "CUDA canonical graph storage is too large");

    reserve_pair_arrays(*this, pairs);
    if (pairs > 0) {
        launch_checked("CUDA canonical graph neighbor fill failed", fill_canonical_graph_neighbors_kernel,
                       dim3(atom_blocks), dim3(kGraphThreads), stream, n, search,
                       static_cast<const std::int64_t*>(row_offsets), neighbors, images, vectors, squared_distances);
    }

    pair_count = pairs;
    max_row_length = longest_row;
    fixed_stride = false;
    stride = 0;
}

// ---------------------------------------------------------------------------
// Entry point

void build_neighbor_graph(NeighborGraph& graph, CudaContext& context, const DeviceBatch& device_batch,
                          const StructureBatch& batch, double cutoff, bool image_tie_break, bool float32_vectors,
                          bool include_self, bool wrap_positions, bool inclusive_cutoff, int ordering) {
    check_batch_shapes(device_batch, batch);
    check_cutoff(cutoff);
    check_index_types(batch);
    graph.pair_count = 0;
    graph.max_row_length = 0;
    graph.fixed_stride = false;
    graph.stride = 0;
    if (batch.n_atoms == 0) {
        return;
    }
    const bool canonical = ordering == GraphOrdering::canonical;
    if (canonical && wrap_positions) {
        throw std::invalid_argument("canonical CUDA graph ordering requires unnormalized positions");
    }

    const StructurePlan plan = plan_structures(batch, cutoff, canonical, wrap_positions);
    if (canonical) {
        graph.build_canonical_graph(context, device_batch, batch, cutoff, include_self, inclusive_cutoff,
                                    plan.image_ranges, plan.grid_lower, plan.grid_edge, plan.grid_cells);
        return;
    }
    const DpaOptions options{cutoff,       cutoff * cutoff, image_tie_break, float32_vectors,
                             include_self, wrap_positions,  inclusive_cutoff};
    build_dpa_graph(graph, context, device_batch, batch, plan, options);
}

}  // namespace velloquarin::cuda
