// Host driver of the MBTR family: sizes, the output, the atom types, the dpa
// graph for pair geometries, then one launch of mbtr_kernel for local rows, or
// for global rows the species counts, the chunks' partial rows, their ordered
// sums and the l2 norms.
#include "cuda/extended/extended_descriptors_mbtr.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "cuda/core/checked_sizes.h"
#include "cuda/core/cleared_output.h"
#include "cuda/core/device_allocation.h"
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

// Stage 1's partial rows take at most this many bytes: a chunk of one atom
// for rows of up to 477 values on 17,576 atoms, small beside a 4 GiB device.
constexpr std::int64_t kMbtrPartialBytesCap = std::int64_t{64} << 20;
constexpr const char* kMbtrWorkspaceTooLarge = "requested CUDA workspace is too large";

// Chunks of consecutive atoms of one structure, each with its own partial
// row.
struct MbtrChunks {
    std::int64_t atoms_per_chunk = 1;
    std::int64_t count = 0;
    // Each structure's first chunk, n_structures + 1 entries; empty at one
    // atom per chunk, where the atom offsets are the chunk offsets.
    std::vector<std::int64_t> offsets;
};

std::int64_t chunk_count(const StructureBatch& host, std::int64_t atoms_per_chunk) {
    std::int64_t chunks = 0;
    for (std::int64_t s = 0; s < host.n_structures; ++s) {
        chunks += (host.offsets[s + 1] - host.offsets[s] + atoms_per_chunk - 1) / atoms_per_chunk;
    }
    return chunks;
}

// One atom per chunk when the partial rows fit the cap, else the smallest
// chunk with which they do; a whole structure per chunk when none does.
MbtrChunks mbtr_chunks(const StructureBatch& host, std::int64_t feature_count) {
    MbtrChunks chunks;
    const std::int64_t max_chunks =
        kMbtrPartialBytesCap / checked_multiply<std::int64_t>(feature_count, sizeof(double), kMbtrWorkspaceTooLarge);
    chunks.count = host.n_atoms;
    if (host.n_atoms <= max_chunks) {
        return chunks;
    }
    std::int64_t largest = 1;
    for (std::int64_t s = 0; s < host.n_structures; ++s) {
        largest = std::max(largest, host.offsets[s + 1] - host.offsets[s]);
    }
    // The chunk count only falls as chunks grow: chunks of `fits` atoms fit
    // the cap (or are whole structures), chunks of `too_small` do not.
    std::int64_t too_small = 1;
    std::int64_t fits = largest;
    while (too_small + 1 < fits) {
        const std::int64_t middle = too_small + (fits - too_small) / 2;
        if (chunk_count(host, middle) <= max_chunks) {
            fits = middle;
        } else {
            too_small = middle;
        }
    }
    chunks.atoms_per_chunk = fits;
    chunks.count = chunk_count(host, fits);
    chunks.offsets.resize(static_cast<std::size_t>(host.n_structures + 1));
    chunks.offsets[0] = 0;
    for (std::int64_t s = 0; s < host.n_structures; ++s) {
        chunks.offsets[static_cast<std::size_t>(s + 1)] =
            chunks.offsets[static_cast<std::size_t>(s)] + (host.offsets[s + 1] - host.offsets[s] + fits - 1) / fits;
    }
    return chunks;
}

// The ordered sums of the chunks' partial rows per structure, in runs of
// this many chunks.
constexpr std::int64_t kMbtrChunksPerRun = 64;
// The row's values of the l2 norm are summed in runs of this many columns.
constexpr std::int64_t kMbtrNormColumnsPerRun = 64;

// The ordered sums of the global rows: of the chunks' partial rows, and of
// the squares of the rows' values for l2.
struct MbtrRowSums {
    OrderedSumPlan rows;
    OrderedSumPlan squares;
};

MbtrRowSums mbtr_row_sums(const StructureBatch& host, const MbtrSettings& settings, const MbtrChunks& chunks,
                          std::int64_t feature_count) {
    MbtrRowSums sums;
    sums.rows = chunks.offsets.empty() ? plan_ordered_sums(host.offsets, host.n_structures, kMbtrChunksPerRun)
                                       : plan_ordered_sums(chunks.offsets.data(), host.n_structures, kMbtrChunksPerRun);
    if (settings.normalization == mbtr_l2) {
        sums.squares = plan_uniform_ordered_sums(feature_count, host.n_structures, kMbtrNormColumnsPerRun);
    }
    return sums;
}

// The valle_oganov factors of pair and triple rows read per-structure
// species counts, up to the species the normalisation counts.
bool counts_species(const MbtrSettings& settings) {
    return settings.normalization == mbtr_valle_oganov && mbtr_order(settings.geometry) != 1 &&
           settings.species.size() <= static_cast<std::size_t>(kMbtrMaxCountedSpecies);
}

constexpr const char* kMbtrLaunchFailed = "CUDA MBTR kernel launch failed";

// Where the global rows' workspace holds what: the chunks' partial rows,
// the partial rows of their sums, the partial and whole squared norms of
// l2, the species counts, then the offsets tables.
struct MbtrWorkspaceLayout {
    std::int64_t partial_values = 0;
    std::int64_t sum_values = 0;
    std::int64_t square_values = 0;
    std::int64_t norm_values = 0;
    std::int64_t count_values = 0;
};

MbtrWorkspaceLayout mbtr_workspace_layout(const StructureBatch& host, const MbtrSettings& settings,
                                          const MbtrChunks& chunks, const MbtrRowSums& sums,
                                          std::int64_t feature_count) {
    MbtrWorkspaceLayout layout;
    layout.partial_values = checked_multiply(chunks.count, feature_count, kMbtrWorkspaceTooLarge);
    layout.sum_values = ordered_sum_partial_values(sums.rows, feature_count);
    if (settings.normalization == mbtr_l2) {
        layout.square_values = ordered_sum_partial_values(sums.squares, 1);
        layout.norm_values = host.n_structures;
    }
    if (counts_species(settings)) {
        layout.count_values = checked_multiply<std::int64_t>(
            host.n_structures, static_cast<std::int64_t>(settings.species.size()), kMbtrWorkspaceTooLarge);
    }
    return layout;
}

// The global rows' workspace, the species counts cleared, and the chunk
// and run offsets that the atom offsets cannot stand for, in one upload from
// `tables`, which must outlive the copy. Returns where the squared norms go.
double* place_global_rows(CudaContext& context, const DeviceBatch& batch, const StructureBatch& host,
                          const MbtrSettings& settings, const MbtrChunks& chunks, const MbtrRowSums& sums,
                          std::vector<std::int64_t>& tables, MbtrParams& params, OrderedSumBuffers& row_buffers,
                          OrderedSumBuffers& square_buffers) {
    const MbtrWorkspaceLayout layout = mbtr_workspace_layout(host, settings, chunks, sums, params.feature_count);
    tables = chunks.offsets;
    const std::vector<std::int64_t> sum_tables = ordered_sum_tables(sums.rows);
    tables.insert(tables.end(), sum_tables.begin(), sum_tables.end());
    std::int64_t words = 0;
    for (const std::int64_t values :
         {layout.partial_values, layout.sum_values, layout.square_values, layout.norm_values, layout.count_values,
          static_cast<std::int64_t>(tables.size())}) {
        words = checked_add(words, values, kMbtrWorkspaceTooLarge);
    }
    auto* workspace = static_cast<double*>(context.ensure_workspace(
        static_cast<std::uint64_t>(checked_multiply<std::int64_t>(words, sizeof(double), kMbtrWorkspaceTooLarge))));
    double* sum_partials = workspace + layout.partial_values;
    double* square_partials = sum_partials + layout.sum_values;
    double* squared_norms = square_partials + layout.square_values;
    double* species_counts = squared_norms + layout.norm_values;
    auto* device_tables = static_cast<std::int64_t*>(static_cast<void*>(species_counts + layout.count_values));
    params.partials = workspace;
    params.species_counts = layout.count_values > 0 ? species_counts : nullptr;
    if (layout.count_values > 0) {
        check_cuda(cudaMemsetAsync(species_counts, 0, static_cast<std::size_t>(layout.count_values) * sizeof(double),
                                   context.stream),
                   "could not clear CUDA MBTR species counts");
    }
    if (!tables.empty()) {
        check_cuda(cudaMemcpyAsync(device_tables, tables.data(), tables.size() * sizeof(std::int64_t),
                                   cudaMemcpyHostToDevice, context.stream),
                   "could not upload MBTR chunk offsets");
    }
    params.chunk_offsets = chunks.offsets.empty() ? batch.offsets : device_tables;
    params.atoms_per_chunk = chunks.atoms_per_chunk;
    params.chunk_count = chunks.count;
    row_buffers =
        ordered_sum_buffers(sums.rows, device_tables + chunks.offsets.size(), sum_partials, params.feature_count);
    square_buffers = ordered_sum_buffers(sums.squares, nullptr, square_partials, 1);
    return squared_norms;
}

// Global rows: the workspace, the species counts when counted, the chunks'
// partial rows, their ordered sums with the n_atoms or valle_oganov
// normalisation, then l2: the rows' squared norms and the division.
void launch_global_rows(CudaContext& context, const DeviceBatch& batch, const StructureBatch& host,
                        const MbtrSettings& settings, const MbtrChunks& chunks, std::vector<std::int64_t>& tables,
                        MbtrParams& params) {
    const MbtrRowSums sums = mbtr_row_sums(host, settings, chunks, params.feature_count);
    OrderedSumBuffers row_buffers;
    OrderedSumBuffers square_buffers;
    double* squared_norms =
        place_global_rows(context, batch, host, settings, chunks, sums, tables, params, row_buffers, square_buffers);
    if (params.species_counts != nullptr && host.n_atoms > 0) {
        launch_checked(kMbtrLaunchFailed, mbtr_species_count_kernel, dim3(blocks_for(host.n_atoms, kMbtrThreads)),
                       dim3(kMbtrThreads), context.stream, params);
    }
    const std::int64_t partial_threads = chunks.count * mbtr_block_count(settings);
    if (partial_threads > 0) {
        launch_checked(kMbtrLaunchFailed, mbtr_chunk_partials_kernel, dim3(blocks_for(partial_threads, kMbtrThreads)),
                       dim3(kMbtrThreads), context.stream, params);
    }
    params.row_sums = launch_ordered_sums(context, sums.rows, row_buffers, SegmentOffsets{params.chunk_offsets, 0},
                                          params.partials, params.feature_count, /*squares=*/false, kMbtrLaunchFailed);
    const std::int64_t value_count = host.n_structures * params.feature_count;
    launch_checked(kMbtrLaunchFailed, mbtr_chunk_sums_kernel, dim3(blocks_for(value_count, kMbtrThreads)),
                   dim3(kMbtrThreads), context.stream, params);
    if (settings.normalization == mbtr_l2) {
        OrderedSumStep norms =
            launch_ordered_sums(context, sums.squares, square_buffers, SegmentOffsets{nullptr, params.feature_count},
                                params.out, 1, /*squares=*/true, kMbtrLaunchFailed);
        norms.out = squared_norms;
        launch_ordered_sum_step(context, norms, kMbtrLaunchFailed);
        params.squared_norms = squared_norms;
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
        if (triples && !(settings.r_cut_given && settings.r_cut > 0.0)) {
            // The grid of an angle or a cosine is no length: 180 degrees
            // taken as Angstrom made graphs of millions of pairs. No triple
            // whose weight passes the threshold has a leg beyond this radius.
            if (!std::isfinite(threshold_radius) || !(threshold_radius > 0.0)) {
                throw std::invalid_argument("CUDA MBTR exp weighting threshold must be between 0 and 1");
            }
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
    // The chunk and run offsets, like the host types, stay alive until the
    // copy below has waited for the stream. A global row's thread walks the
    // triples of its chunk's centres, so the bound counts them.
    MbtrChunks chunks;
    if (!settings.local && value_count > 0) {
        chunks = mbtr_chunks(host, feature_count);
    }
    if (mbtr_order(settings.geometry) == 3) {
        check_neighbor_pairs_per_thread(graph, settings.local ? 1 : chunks.atoms_per_chunk,
                                        mbtr_triples_message(settings));
    }
    // Every value of a global row is written by its own thread; local rows
    // are added into.
    double* output = settings.local ? cleared_output(context, value_count, "could not clear CUDA MBTR output")
                                    : context.ensure_output(static_cast<std::uint64_t>(value_count));

    const std::vector<std::int32_t> host_types = mbtr_atom_types(host, settings.species);
    const char* types_message = "could not upload MBTR atom types";
    upload_into(state.atom_types, host_types.data(), host_types.size(), context.stream,
                GrowthMessages{types_message, types_message, nullptr}, types_message);

    std::vector<std::int64_t> tables;
    if (value_count > 0) {
        MbtrParams mbtr_params = state.params;
        // Without pairs the graph was not built for this call: only the numbers.
        mbtr_params.graph = PairGraphView{};
        mbtr_params.graph.numbers = batch.numbers;
        if (uses_pairs) {
            mbtr_params.graph = pair_graph_view(batch, graph);
        }
        mbtr_params.atom_types = state.atom_types.get();
        mbtr_params.cells = batch.cells;
        mbtr_params.atom_offsets = batch.offsets;
        mbtr_params.n_structures = host.n_structures;
        mbtr_params.n_atoms = host.n_atoms;
        mbtr_params.out = output;
        if (settings.local) {
            launch_checked(kMbtrLaunchFailed, mbtr_kernel, dim3(blocks_for(rows, kMbtrThreads)), dim3(kMbtrThreads),
                           context.stream, mbtr_params);
        } else {
            launch_global_rows(context, batch, host, settings, chunks, tables, mbtr_params);
        }
    }
    return context.download_output(static_cast<std::uint64_t>(value_count));
}

}  // namespace velloquarin::cuda
