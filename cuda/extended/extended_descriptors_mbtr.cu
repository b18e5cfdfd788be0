// Host driver of the MBTR family: sizes, the output, the atom types, the dpa
// graph for pair geometries, then one launch of mbtr_kernel for local rows, or
// for global rows the species counts, then per pass of structures the chunks'
// partial rows and their ordered sums, and the l2 norms.
#include "cuda/extended/extended_descriptors_mbtr.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "cuda/core/cell_volume.cuh"
#include "cuda/core/checked_sizes.h"
#include "cuda/core/cleared_output.h"
#include "cuda/core/device_allocation.h"
#include "cuda/core/lattice_reduction.h"
#include "cuda/core/launch.h"
#include "cuda/extended/extended_descriptors_mbtr_kernels.cuh"
#include "cuda/extended/neighbor_pair_bound.h"

namespace velloquarin::cuda {

namespace {

constexpr const char* kMbtrTooLarge = "CUDA MBTR descriptor is too large for index types";

std::int64_t checked_product(std::int64_t a, std::int64_t b) { return cuda::checked_multiply(a, b, kMbtrTooLarge); }

// Position of each atom's number in the species list, -1 when unlisted.
std::vector<std::int32_t> mbtr_atom_types(const StructureBatch& host, const std::vector<std::int32_t>& species) {
    std::vector<std::int32_t> types(static_cast<std::size_t>(host.n_atoms));
    const int species_count = static_cast<int>(species.size());
    for (std::int64_t a = 0; a < host.n_atoms; ++a) {
        types[static_cast<std::size_t>(a)] = species_index(species.data(), species_count, host.numbers[a]);
    }
    return types;
}

// Stage 1's partial rows of one pass take at most this many bytes: 17,576
// atoms of one-atom chunks for rows of up to 477 values, small beside a
// 4 GiB device. A batch beyond it is taken in more passes.
constexpr std::int64_t kMbtrPartialBytesCap = std::int64_t{64} << 20;
constexpr const char* kMbtrWorkspaceTooLarge = "requested CUDA workspace is too large";

std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

// Partial rows within the cap; at least one: a row wider than the cap is a
// pass's own.
std::int64_t partial_rows_within_cap(std::int64_t feature_count) {
    const std::int64_t row_bytes =
        checked_multiply<std::int64_t>(feature_count, sizeof(double), kMbtrWorkspaceTooLarge);
    return std::max<std::int64_t>(1, kMbtrPartialBytesCap / row_bytes);
}

// The chunks of a structure of `atoms` atoms: one per atom while the cap holds
// their partial rows, else as few as it holds, but each of at most
// `centres_per_thread` atoms.
std::int64_t structure_chunk_count(std::int64_t atoms, std::int64_t rows_within_cap, std::int64_t centres_per_thread) {
    if (atoms == 0) {
        return 0;
    }
    // At least one centre: the graph's longest row was checked for it.
    return ceil_div(atoms, std::max<std::int64_t>(1, std::min(ceil_div(atoms, rows_within_cap), centres_per_thread)));
}

constexpr const char* kMbtrLaunchFailed = "CUDA MBTR kernel launch failed";

// Each structure's longest graph row, counted on the device: one wait.
std::vector<std::int32_t> structure_longest_rows(CudaContext& context, const DeviceBatch& batch,
                                                 const NeighborGraph& graph, const StructureBatch& host,
                                                 MbtrState& state) {
    const char* message = "could not clear CUDA MBTR row lengths";
    state.longest_rows.ensure(host.n_structures, GrowthMessages{message, message, nullptr});
    check_cuda(cudaMemsetAsync(state.longest_rows.get(), 0,
                               static_cast<std::size_t>(host.n_structures) * sizeof(std::int32_t), context.stream),
               message);
    launch_checked(kMbtrLaunchFailed, mbtr_longest_rows_kernel, dim3(blocks_for(host.n_atoms, kMbtrThreads)),
                   dim3(kMbtrThreads), context.stream, batch.offsets, host.n_structures, host.n_atoms,
                   graph.row_offsets.get(), state.longest_rows.get());
    std::vector<std::int32_t> longest(static_cast<std::size_t>(host.n_structures));
    const QueuedDownloads queued(context);
    queue_download_into(longest, state.longest_rows.get(), context.stream, "could not download CUDA MBTR row lengths");
    context.synchronize();
    return longest;
}

// Each structure's chunk count, from that structure alone, so that its row
// has the same bits in any batch. A thread walks the triples of its chunk's
// centres: the chunks of a structure hold at most the centres whose longest
// row keeps it within kMaxNeighborPairsPerThread. The structures' own rows
// are counted only where the batch's longest row could ask for smaller
// chunks than the cap; elsewhere both give the same chunks.
std::vector<std::int64_t> mbtr_chunk_counts(CudaContext& context, const DeviceBatch& batch, const NeighborGraph& graph,
                                            const StructureBatch& host, MbtrState& state,
                                            std::int64_t rows_within_cap) {
    const bool triples = mbtr_order(state.settings.geometry) == 3;
    const std::int64_t batch_centres =
        triples ? centres_within_pair_bound(graph.max_row_length) : std::numeric_limits<std::int64_t>::max();
    bool bounded_by_rows = false;
    for (std::int64_t s = 0; s < host.n_structures; ++s) {
        bounded_by_rows |= ceil_div(host.offsets[s + 1] - host.offsets[s], rows_within_cap) > batch_centres;
    }
    const std::vector<std::int32_t> longest =
        bounded_by_rows ? structure_longest_rows(context, batch, graph, host, state) : std::vector<std::int32_t>{};
    std::vector<std::int64_t> counts(static_cast<std::size_t>(host.n_structures));
    for (std::int64_t s = 0; s < host.n_structures; ++s) {
        const std::int64_t centres =
            bounded_by_rows ? centres_within_pair_bound(longest[static_cast<std::size_t>(s)]) : batch_centres;
        counts[static_cast<std::size_t>(s)] =
            structure_chunk_count(host.offsets[s + 1] - host.offsets[s], rows_within_cap, centres);
    }
    return counts;
}

// The ordered sums of the chunks' partial rows per structure, in runs of
// this many chunks.
constexpr std::int64_t kMbtrChunksPerRun = 64;
// The row's values of the l2 norm are summed in runs of this many columns.
constexpr std::int64_t kMbtrNormColumnsPerRun = 64;

// Consecutive structures whose chunks' partial rows are computed and summed
// together, and where their chunk offsets (from 0) and their sums' offsets
// tables start in the uploaded tables.
struct MbtrPass {
    std::int64_t first_structure = 0;
    std::int64_t structure_count = 0;
    std::int64_t chunk_count = 0;
    OrderedSumPlan sums;
    std::size_t chunk_table = 0;
    std::size_t sum_tables = 0;
};

// What the host hands the device for the global rows, alive until the
// download: the passes' tables and the valle_oganov cell volumes.
struct MbtrHostTables {
    std::vector<std::int64_t> offsets;
    std::vector<double> volumes;
};

// The passes over the batch, each of the partial rows of the cap or of the
// structure with the most, and their tables appended to `tables`. A pass
// sums whole structures, so it changes no bits.
std::vector<MbtrPass> mbtr_passes(const std::vector<std::int64_t>& chunk_counts, std::int64_t rows_within_cap,
                                  std::vector<std::int64_t>& tables) {
    const std::int64_t rows_per_pass =
        std::max(rows_within_cap, *std::max_element(chunk_counts.begin(), chunk_counts.end()));
    const auto structures = static_cast<std::int64_t>(chunk_counts.size());
    std::vector<MbtrPass> passes;
    for (std::int64_t s = 0; s < structures;) {
        MbtrPass pass;
        pass.first_structure = s;
        pass.chunk_table = tables.size();
        tables.push_back(0);
        for (; s < structures && pass.chunk_count + chunk_counts[static_cast<std::size_t>(s)] <= rows_per_pass; ++s) {
            pass.chunk_count += chunk_counts[static_cast<std::size_t>(s)];
            tables.push_back(pass.chunk_count);
            ++pass.structure_count;
        }
        pass.sums = plan_ordered_sums(tables.data() + pass.chunk_table, pass.structure_count, kMbtrChunksPerRun);
        pass.sum_tables = tables.size();
        const std::vector<std::int64_t> sum_tables = ordered_sum_tables(pass.sums);
        tables.insert(tables.end(), sum_tables.begin(), sum_tables.end());
        passes.push_back(std::move(pass));
    }
    return passes;
}

// The valle_oganov factors of pair and triple rows read per-structure
// species counts, up to the species the normalisation counts.
bool counts_species(const MbtrSettings& settings) {
    return settings.normalization == mbtr_valle_oganov && mbtr_order(settings.geometry) != 1 &&
           settings.species.size() <= static_cast<std::size_t>(kMbtrMaxCountedSpecies);
}

// |det| of a structure's cell in a reduced basis of its lattice where one is
// sound (reduced_lattice_frame, the graphs' rule): the determinant of skewed
// rows cancels, 2.9 % off for a 4-atom crystal given with max |U| 1.9e6. A
// cell that reduces to itself keeps its given rows' volume bit for bit.
double mbtr_cell_volume(const double* cell) {
    LatticeFrame lattice;
    const bool reduced = reduced_lattice_frame(cell, lattice) && !is_identity_change(lattice.change);
    return cell_volume(reduced ? lattice.rows : cell);
}

std::vector<double> mbtr_cell_volumes(const StructureBatch& host) {
    std::vector<double> volumes(static_cast<std::size_t>(host.n_structures));
    for (std::int64_t s = 0; s < host.n_structures; ++s) {
        volumes[static_cast<std::size_t>(s)] = mbtr_cell_volume(host.cells + 9 * s);
    }
    return volumes;
}

// Where the global rows' workspace holds what: the partial rows of a pass's
// chunks and of their sums, the partial and whole squared norms of l2, the
// species counts and cell volumes, then the offsets tables.
struct MbtrWorkspaceLayout {
    std::int64_t partial_values = 0;
    std::int64_t sum_values = 0;
    std::int64_t square_values = 0;
    std::int64_t norm_values = 0;
    std::int64_t count_values = 0;
    std::int64_t volume_values = 0;
};

MbtrWorkspaceLayout mbtr_workspace_layout(const StructureBatch& host, const MbtrSettings& settings,
                                          const std::vector<MbtrPass>& passes, const OrderedSumPlan& squares,
                                          std::int64_t feature_count) {
    MbtrWorkspaceLayout layout;
    for (const MbtrPass& pass : passes) {
        layout.partial_values =
            std::max(layout.partial_values, checked_multiply(pass.chunk_count, feature_count, kMbtrWorkspaceTooLarge));
        layout.sum_values = std::max(layout.sum_values, ordered_sum_partial_values(pass.sums, feature_count));
    }
    if (settings.normalization == mbtr_l2) {
        layout.square_values = ordered_sum_partial_values(squares, 1);
        layout.norm_values = host.n_structures;
    }
    if (counts_species(settings)) {
        layout.count_values = checked_multiply<std::int64_t>(
            host.n_structures, static_cast<std::int64_t>(settings.species.size()), kMbtrWorkspaceTooLarge);
        layout.volume_values = host.n_structures;
    }
    return layout;
}

// The global rows' regions of the workspace, each null when not used.
struct MbtrWorkspace {
    double* partials;
    double* sum_partials;
    double* square_partials;
    double* squared_norms;
    double* species_counts;
    double* volumes;
    std::int64_t* tables;
};

// The global rows' workspace, the species counts cleared, and the tables and
// volumes in one upload each from `tables`, which must outlive the copies.
MbtrWorkspace place_global_rows(CudaContext& context, const StructureBatch& host, const MbtrSettings& settings,
                                const std::vector<MbtrPass>& passes, const OrderedSumPlan& squares,
                                const MbtrHostTables& tables, std::int64_t feature_count) {
    const MbtrWorkspaceLayout layout = mbtr_workspace_layout(host, settings, passes, squares, feature_count);
    std::int64_t words = 0;
    for (const std::int64_t values :
         {layout.partial_values, layout.sum_values, layout.square_values, layout.norm_values, layout.count_values,
          layout.volume_values, static_cast<std::int64_t>(tables.offsets.size())}) {
        words = checked_add(words, values, kMbtrWorkspaceTooLarge);
    }
    auto* workspace = static_cast<double*>(context.ensure_workspace(
        static_cast<std::uint64_t>(checked_multiply<std::int64_t>(words, sizeof(double), kMbtrWorkspaceTooLarge))));
    MbtrWorkspace placed{};
    placed.partials = workspace;
    placed.sum_partials = placed.partials + layout.partial_values;
    placed.square_partials = placed.sum_partials + layout.sum_values;
    placed.squared_norms = placed.square_partials + layout.square_values;
    double* species_counts = placed.squared_norms + layout.norm_values;
    double* volumes = species_counts + layout.count_values;
    placed.tables = static_cast<std::int64_t*>(static_cast<void*>(volumes + layout.volume_values));
    if (layout.count_values > 0) {
        placed.species_counts = species_counts;
        placed.volumes = volumes;
        check_cuda(cudaMemsetAsync(species_counts, 0, static_cast<std::size_t>(layout.count_values) * sizeof(double),
                                   context.stream),
                   "could not clear CUDA MBTR species counts");
        check_cuda(cudaMemcpyAsync(volumes, tables.volumes.data(), tables.volumes.size() * sizeof(double),
                                   cudaMemcpyHostToDevice, context.stream),
                   "could not upload MBTR cell volumes");
    }
    check_cuda(cudaMemcpyAsync(placed.tables, tables.offsets.data(), tables.offsets.size() * sizeof(std::int64_t),
                               cudaMemcpyHostToDevice, context.stream),
               "could not upload MBTR chunk offsets");
    return placed;
}

// The parameters of one pass: its structures' offsets, volumes, counts and
// rows, its chunks and their partial rows.
MbtrParams pass_params(const MbtrParams& params, const MbtrPass& pass, const MbtrWorkspace& workspace) {
    MbtrParams own = params;
    const std::int64_t first = pass.first_structure;
    own.atom_offsets = params.atom_offsets + first;
    own.volumes = params.volumes != nullptr ? params.volumes + first : nullptr;
    own.species_counts =
        params.species_counts != nullptr ? params.species_counts + first * params.species_count : nullptr;
    own.out = params.out + first * params.feature_count;
    own.n_structures = pass.structure_count;
    own.chunk_offsets = workspace.tables + pass.chunk_table;
    own.chunk_count = pass.chunk_count;
    own.partials = workspace.partials;
    return own;
}

// One pass: the chunks' partial rows, their ordered sums with the n_atoms or
// valle_oganov normalisation into the pass's rows.
void launch_pass(CudaContext& context, const MbtrSettings& settings, const MbtrPass& pass,
                 const MbtrWorkspace& workspace, const MbtrParams& params) {
    MbtrParams own = pass_params(params, pass, workspace);
    const std::int64_t partial_threads = pass.chunk_count * mbtr_block_count(settings);
    if (partial_threads > 0) {
        launch_checked(kMbtrLaunchFailed, mbtr_chunk_partials_kernel, dim3(blocks_for(partial_threads, kMbtrThreads)),
                       dim3(kMbtrThreads), context.stream, own);
    }
    const OrderedSumBuffers buffers =
        ordered_sum_buffers(pass.sums, workspace.tables + pass.sum_tables, workspace.sum_partials, own.feature_count);
    own.row_sums = launch_ordered_sums(context, pass.sums, buffers, SegmentOffsets{own.chunk_offsets, 0}, own.partials,
                                       own.feature_count, /*squares=*/false, kMbtrLaunchFailed);
    launch_checked(kMbtrLaunchFailed, mbtr_chunk_sums_kernel,
                   dim3(blocks_for(pass.structure_count * own.feature_count, kMbtrThreads)), dim3(kMbtrThreads),
                   context.stream, own);
}

// Global rows: the chunks from each structure alone, the passes, the
// workspace, the species counts when counted, each pass's partial rows and
// sums, then l2: the rows' squared norms and the division.
void launch_global_rows(CudaContext& context, const DeviceBatch& batch, const NeighborGraph& graph,
                        const StructureBatch& host, MbtrState& state, MbtrHostTables& tables, MbtrParams& params) {
    const MbtrSettings& settings = state.settings;
    const std::int64_t rows_within_cap = partial_rows_within_cap(params.feature_count);
    const std::vector<MbtrPass> passes = mbtr_passes(
        mbtr_chunk_counts(context, batch, graph, host, state, rows_within_cap), rows_within_cap, tables.offsets);
    OrderedSumPlan squares;
    if (settings.normalization == mbtr_l2) {
        squares = plan_uniform_ordered_sums(params.feature_count, host.n_structures, kMbtrNormColumnsPerRun);
    }
    if (counts_species(settings)) {
        tables.volumes = mbtr_cell_volumes(host);
    }
    const MbtrWorkspace workspace =
        place_global_rows(context, host, settings, passes, squares, tables, params.feature_count);
    params.species_counts = workspace.species_counts;
    params.volumes = workspace.volumes;
    if (params.species_counts != nullptr && host.n_atoms > 0) {
        launch_checked(kMbtrLaunchFailed, mbtr_species_count_kernel, dim3(blocks_for(host.n_atoms, kMbtrThreads)),
                       dim3(kMbtrThreads), context.stream, params);
    }
    for (const MbtrPass& pass : passes) {
        launch_pass(context, settings, pass, workspace, params);
    }
    if (settings.normalization == mbtr_l2) {
        const OrderedSumBuffers buffers = ordered_sum_buffers(squares, nullptr, workspace.square_partials, 1);
        OrderedSumStep norms =
            launch_ordered_sums(context, squares, buffers, SegmentOffsets{nullptr, params.feature_count}, params.out, 1,
                                /*squares=*/true, kMbtrLaunchFailed);
        norms.out = workspace.squared_norms;
        launch_ordered_sum_step(context, norms, kMbtrLaunchFailed);
        params.squared_norms = workspace.squared_norms;
        const std::int64_t value_count = host.n_structures * params.feature_count;
        launch_checked(kMbtrLaunchFailed, mbtr_l2_rows_kernel, dim3(blocks_for(value_count, kMbtrThreads)),
                       dim3(kMbtrThreads), context.stream, params);
    }
}

// sqrt(2 pi): sigma times this is the height of a unit-area Gaussian's peak
// over its own.
constexpr double kMbtrSqrtTwoPi = 2.5066282746310002;
// The largest value one contribution may add to a grid point: the l2 norm
// sums the squares of rows of many contributions, within 1.8e308.
constexpr double kMbtrMaxContribution = 1e100;

double mbtr_grid_spacing(const MbtrSettings& settings) {
    return (settings.grid_max - settings.grid_min) / (settings.n - 1);
}

// Why check_mbtr_grid refuses the grid, or null.
const char* mbtr_grid_fault(const MbtrSettings& s) {
    if (!std::isfinite(s.grid_min) || !std::isfinite(s.grid_max) || !(s.grid_max > s.grid_min)) {
        return "CUDA MBTR grid max must be greater than grid min";
    }
    if (!std::isfinite(s.sigma) || !(s.sigma > 0.0)) {
        return "CUDA MBTR grid sigma must be positive";
    }
    // The kernels divide by the spacing and form the cell edges, the tails
    // and the heights from these, each within a sum of their magnitudes.
    const double spacing = mbtr_grid_spacing(s);
    const double reach = kMbtrTailSigmas * s.sigma;
    const bool representable = std::fpclassify(spacing) == FP_NORMAL &&
                               std::isfinite(std::fabs(s.grid_min) + std::fabs(s.grid_max) + reach + reach + spacing) &&
                               (s.normalize_gaussians || std::isfinite(s.sigma * kMbtrSqrtTwoPi));
    return representable ? nullptr : "CUDA MBTR grid is too wide or too fine for float64";
}

// The largest weight of one contribution under the resolved cutoff.
double mbtr_largest_weight(const MbtrSettings& s) {
    const int order = mbtr_order(s.geometry);
    if (order == 1) {
        return 1.0;
    }
    if (s.weighting == mbtr_exp && s.scale < 0.0) {
        // exp(-scale x) grows with x: r of a pair, r1 + r2 + r3 <= 4 r_cut of a triple.
        return std::exp(-s.scale * (order == 3 ? 4.0 : 1.0) * s.r_cut);
    }
    if (s.weighting == mbtr_inverse_square) {
        return 1.0 / (kMbtrMinDistance * kMbtrMinDistance);
    }
    // Unity, exp of a scale >= 0, smooth_cutoff of a sharpness > 0 (s lies in [0, 1]).
    return 1.0;
}

// What set the neighbour radius of a refused call.
const char* mbtr_triples_message(const MbtrSettings& settings) {
    return settings.weighting == mbtr_exp && settings.scale > 0.0
               ? "CUDA MBTR triples are too many for r_cut and the exp threshold"
               : "CUDA MBTR triples are too many for r_cut";
}

}  // namespace

// A degenerate grid would divide by a zero spacing or width.
void check_mbtr_grid(const MbtrSettings& settings) {
    if (const char* fault = mbtr_grid_fault(settings)) {
        throw std::invalid_argument(fault);
    }
}

void check_mbtr_contributions(const MbtrSettings& settings) {
    if (mbtr_grid_fault(settings) != nullptr || !std::isfinite(settings.r_cut)) {
        return;
    }
    // A grid value is a Gaussian's area within one cell over the spacing: at
    // most 1 / spacing, and at most the peak 1 / (sigma sqrt(2 pi)).
    const double height = settings.normalize_gaussians ? 1.0 : settings.sigma * kMbtrSqrtTwoPi;
    const double largest_value =
        height * std::min(1.0 / mbtr_grid_spacing(settings), 1.0 / (settings.sigma * kMbtrSqrtTwoPi));
    if (!(largest_value * mbtr_largest_weight(settings) <= kMbtrMaxContribution)) {
        throw std::invalid_argument("CUDA MBTR grid and weighting give values beyond float64");
    }
}

int mbtr_order(std::int32_t geometry) {
    if (geometry == mbtr_atomic_number) {
        return 1;
    }
    return geometry == mbtr_distance || geometry == mbtr_inverse_distance ? 2 : 3;
}

std::int32_t mbtr_block_count(const MbtrSettings& settings) {
    const std::int64_t s = checked_int32(settings.species.size(), kMbtrTooLarge);
    const std::int64_t pairs = checked_product(s, s + 1) / 2;
    std::int64_t blocks = s;
    switch (mbtr_order(settings.geometry)) {
        case 2:
            blocks = settings.local ? s + 1 : pairs;
            break;
        case 3:
            blocks = settings.local ? checked_product(s + 1, 3 * s + 2) / 2 : checked_product(s, pairs);
            break;
        default:
            break;
    }
    return checked_int32(blocks, kMbtrTooLarge);
}

std::int64_t mbtr_feature_count(const MbtrSettings& settings) {
    return checked_product(mbtr_block_count(settings), settings.n);
}

double resolved_mbtr_cutoff(const MbtrSettings& settings) {
    double r_cut = settings.r_cut;
    if (settings.geometry != mbtr_atomic_number && r_cut <= 0.0) {
        r_cut = settings.grid_max;
    }
    if (settings.weighting == mbtr_exp && settings.scale > 0.0) {
        // The distance (or half the triangle perimeter) where exp(-scale x)
        // falls below the threshold.
        const bool triples = mbtr_order(settings.geometry) == 3;
        const double reach = triples ? 0.5 : 1.0;
        const double threshold_radius = -std::log(settings.threshold) * reach / settings.scale;
        // With a threshold in (0, 1), only the scale can take the radius out
        // of float64's range: one below 2e-308 does at a threshold of 1e-3.
        if (!std::isfinite(threshold_radius) || !(threshold_radius > 0.0)) {
            throw std::invalid_argument("CUDA MBTR exp weighting scale is out of range for its threshold");
        }
        if (triples && !(settings.r_cut_given && settings.r_cut > 0.0)) {
            // The grid of an angle or a cosine is no length: 180 degrees
            // taken as Angstrom made graphs of millions of pairs. No triple
            // whose weight passes the threshold has a leg beyond this radius.
            return threshold_radius;
        }
        r_cut = std::max(r_cut, threshold_radius);
    }
    return r_cut;
}

void build_mbtr_state(MbtrState& state) {
    const MbtrSettings& settings = state.settings;
    MbtrParams& params = state.params;
    params.species_count = checked_int32(settings.species.size(), kMbtrTooLarge);
    params.geometry = settings.geometry;
    params.weighting = settings.weighting;
    params.normalization = settings.normalization;
    params.grid_min = settings.grid_min;
    params.grid_max = settings.grid_max;
    params.sigma = settings.sigma;
    params.n = settings.n;
    params.normalize_gaussians = settings.normalize_gaussians;
    params.scale = settings.scale;
    params.threshold = settings.threshold;
    params.r_cut = settings.r_cut;
    params.sharpness = settings.sharpness;
    params.local = settings.local;
    params.feature_count = mbtr_feature_count(settings);
}

HostValues compute_mbtr_values(CudaContext& context, const DeviceBatch& batch, NeighborGraph& graph,
                               const StructureBatch& host, MbtrState& state) {
    const MbtrSettings& settings = state.settings;
    const std::int64_t rows = settings.local ? host.n_atoms : host.n_structures;
    const std::int64_t feature_count = mbtr_feature_count(settings);
    const std::int64_t value_count = checked_multiply(rows, feature_count, "requested CUDA output buffer is too large");
    // The graph first: a cutoff it refuses (the "r_cut" of "ValleOganov",
    // whose grid ends there, is checked nowhere else) fails before any
    // device work.
    const bool uses_pairs = settings.geometry != mbtr_atomic_number;
    if (uses_pairs) {
        build_neighbor_graph(graph, context, batch, host, settings.r_cut, /*image_tie_break=*/true,
                             /*float32_vectors=*/false, /*include_self=*/false, /*wrap_positions=*/true,
                             /*inclusive_cutoff=*/true, GraphOrdering::dpa);
    }
    // A thread walks every pair of one centre's row, or of its chunk's
    // centres, whose count follows that bound: only one centre alone is
    // refused.
    if (mbtr_order(settings.geometry) == 3) {
        check_neighbor_pairs_per_thread(graph, 1, mbtr_triples_message(settings));
    }
    // Every value of a global row is written by its own thread; local rows
    // are added into.
    double* output = settings.local ? cleared_output(context, value_count, "could not clear CUDA MBTR output")
                                    : context.ensure_output(static_cast<std::uint64_t>(value_count));

    const std::vector<std::int32_t> host_types = mbtr_atom_types(host, settings.species);
    const char* types_message = "could not upload MBTR atom types";
    upload_into(state.atom_types, host_types.data(), host_types.size(), context.stream,
                GrowthMessages{types_message, types_message, nullptr}, types_message);

    // The tables, like the host types, stay alive until the copy below has
    // waited for the stream.
    MbtrHostTables tables;
    if (value_count > 0) {
        MbtrParams mbtr_params = state.params;
        // Without pairs the graph was not built for this call: only the numbers.
        mbtr_params.graph = PairGraphView{};
        mbtr_params.graph.numbers = batch.numbers;
        if (uses_pairs) {
            mbtr_params.graph = pair_graph_view(batch, graph);
        }
        mbtr_params.atom_types = state.atom_types.get();
        mbtr_params.atom_offsets = batch.offsets;
        mbtr_params.n_structures = host.n_structures;
        mbtr_params.n_atoms = host.n_atoms;
        mbtr_params.out = output;
        if (settings.local) {
            launch_checked(kMbtrLaunchFailed, mbtr_kernel, dim3(blocks_for(rows, kMbtrThreads)), dim3(kMbtrThreads),
                           context.stream, mbtr_params);
        } else {
            launch_global_rows(context, batch, graph, host, state, tables, mbtr_params);
        }
    }
    return context.download_output(static_cast<std::uint64_t>(value_count));
}

}  // namespace velloquarin::cuda
