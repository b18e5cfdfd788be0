// Host driver of the MBTR family: sizes, the output, the atom types, the dpa
// graph for pair geometries, then one launch of mbtr_kernel for local rows, or
// for global rows the species counts, the chunks' partial rows and their sums.
#include "cuda/extended/extended_descriptors_mbtr.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "cuda/core/checked_sizes.h"
#include "cuda/core/cleared_output.h"
#include "cuda/core/device_allocation.h"
#include "cuda/core/launch.h"
#include "cuda/extended/extended_descriptors_mbtr_kernels.cuh"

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
// row, and the groups of chunks summed first on large structures.
struct MbtrChunks {
    std::int64_t atoms_per_chunk = 1;
    std::int64_t count = 0;
    // Each structure's first chunk, n_structures + 1 entries; empty at one
    // atom per chunk, where the atom offsets are the chunk offsets.
    std::vector<std::int64_t> offsets;
    // Each structure's first group, n_structures + 1 entries; empty when no
    // structure has more chunks than one group holds.
    std::vector<std::int64_t> group_offsets;
    std::int64_t group_count = 0;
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

// Chunks of structure s.
std::int64_t structure_chunks(const StructureBatch& host, const MbtrChunks& chunks, std::int64_t s) {
    if (chunks.offsets.empty()) {
        return host.offsets[s + 1] - host.offsets[s];
    }
    return chunks.offsets[static_cast<std::size_t>(s + 1)] - chunks.offsets[static_cast<std::size_t>(s)];
}

// Groups of chunks once some structure has more chunks than one group holds.
void group_mbtr_chunks(const StructureBatch& host, MbtrChunks& chunks) {
    std::int64_t most = 0;
    for (std::int64_t s = 0; s < host.n_structures; ++s) {
        most = std::max(most, structure_chunks(host, chunks, s));
    }
    if (most <= kMbtrChunksPerGroup) {
        return;
    }
    chunks.group_offsets.resize(static_cast<std::size_t>(host.n_structures + 1));
    chunks.group_offsets[0] = 0;
    for (std::int64_t s = 0; s < host.n_structures; ++s) {
        const std::int64_t groups = (structure_chunks(host, chunks, s) + kMbtrChunksPerGroup - 1) / kMbtrChunksPerGroup;
        chunks.group_offsets[static_cast<std::size_t>(s + 1)] =
            chunks.group_offsets[static_cast<std::size_t>(s)] + groups;
    }
    chunks.group_count = chunks.group_offsets.back();
}

// The valle_oganov factors of pair and triple rows read per-structure
// species counts, up to the species the normalisation counts.
bool counts_species(const MbtrSettings& settings) {
    return settings.normalization == mbtr_valle_oganov && mbtr_order(settings.geometry) != 1 &&
           settings.species.size() <= static_cast<std::size_t>(kMbtrMaxCountedSpecies);
}

constexpr const char* kMbtrLaunchFailed = "CUDA MBTR kernel launch failed";

// The global rows' workspace: the chunks' partial rows, the group sums when
// grouped, the species counts (cleared), then the chunk and group offsets
// that the atom offsets cannot stand for, in one upload from `tables`, which
// must outlive the copy.
void place_global_rows(CudaContext& context, const DeviceBatch& batch, const StructureBatch& host,
                       const MbtrSettings& settings, const MbtrChunks& chunks, std::vector<std::int64_t>& tables,
                       MbtrParams& params) {
    const std::int64_t partial_values = checked_multiply(chunks.count, params.feature_count, kMbtrWorkspaceTooLarge);
    const std::int64_t group_values =
        checked_multiply(chunks.group_count, params.feature_count, kMbtrWorkspaceTooLarge);
    const std::int64_t count_values =
        counts_species(settings)
            ? checked_multiply<std::int64_t>(host.n_structures, params.species_count, kMbtrWorkspaceTooLarge)
            : 0;
    tables = chunks.offsets;
    tables.insert(tables.end(), chunks.group_offsets.begin(), chunks.group_offsets.end());
    std::int64_t words = checked_add(partial_values, group_values, kMbtrWorkspaceTooLarge);
    words = checked_add(words, count_values, kMbtrWorkspaceTooLarge);
    words = checked_add(words, static_cast<std::int64_t>(tables.size()), kMbtrWorkspaceTooLarge);
    auto* workspace = static_cast<double*>(context.ensure_workspace(
        static_cast<std::uint64_t>(checked_multiply<std::int64_t>(words, sizeof(double), kMbtrWorkspaceTooLarge))));
    params.partials = workspace;
    params.group_partials = group_values > 0 ? workspace + partial_values : nullptr;
    params.species_counts = count_values > 0 ? workspace + partial_values + group_values : nullptr;
    if (count_values > 0) {
        check_cuda(cudaMemsetAsync(params.species_counts, 0, static_cast<std::size_t>(count_values) * sizeof(double),
                                   context.stream),
                   "could not clear CUDA MBTR species counts");
    }
    auto* device_tables =
        static_cast<std::int64_t*>(static_cast<void*>(workspace + partial_values + group_values + count_values));
    if (!tables.empty()) {
        check_cuda(cudaMemcpyAsync(device_tables, tables.data(), tables.size() * sizeof(std::int64_t),
                                   cudaMemcpyHostToDevice, context.stream),
                   "could not upload MBTR chunk offsets");
    }
    params.chunk_offsets = chunks.offsets.empty() ? batch.offsets : device_tables;
    params.group_offsets = chunks.group_offsets.empty() ? nullptr : device_tables + chunks.offsets.size();
    params.atoms_per_chunk = chunks.atoms_per_chunk;
    params.chunk_count = chunks.count;
    params.group_count = chunks.group_count;
}

// Global rows: the workspace, the species counts when counted, the chunks'
// partial rows, their sums with the n_atoms or valle_oganov normalisation,
// then l2.
void launch_global_rows(CudaContext& context, const DeviceBatch& batch, const StructureBatch& host,
                        const MbtrSettings& settings, const MbtrChunks& chunks, std::vector<std::int64_t>& tables,
                        MbtrParams& params) {
    place_global_rows(context, batch, host, settings, chunks, tables, params);
    if (params.species_counts != nullptr && host.n_atoms > 0) {
        launch_checked(kMbtrLaunchFailed, mbtr_species_count_kernel, dim3(blocks_for(host.n_atoms, kMbtrThreads)),
                       dim3(kMbtrThreads), context.stream, params);
    }
    const std::int64_t partial_threads = chunks.count * mbtr_block_count(settings);
    if (partial_threads > 0) {
        launch_checked(kMbtrLaunchFailed, mbtr_chunk_partials_kernel, dim3(blocks_for(partial_threads, kMbtrThreads)),
                       dim3(kMbtrThreads), context.stream, params);
    }
    if (params.group_count > 0) {
        launch_checked(kMbtrLaunchFailed, mbtr_group_sums_kernel,
                       dim3(blocks_for(params.group_count * params.feature_count, kMbtrThreads)), dim3(kMbtrThreads),
                       context.stream, params);
    }
    const std::int64_t value_count = host.n_structures * params.feature_count;
    launch_checked(kMbtrLaunchFailed, mbtr_chunk_sums_kernel, dim3(blocks_for(value_count, kMbtrThreads)),
                   dim3(kMbtrThreads), context.stream, params);
    if (settings.normalization == mbtr_l2) {
        launch_checked(kMbtrLaunchFailed, mbtr_l2_rows_kernel, dim3(blocks_for(host.n_structures, kMbtrThreads)),
                       dim3(kMbtrThreads), context.stream, params);
    }
}

}  // namespace

// A degenerate grid would divide by a zero spacing or width.
void check_mbtr_grid(const MbtrSettings& settings) {
    if (!std::isfinite(settings.grid_min) || !std::isfinite(settings.grid_max) ||
        !(settings.grid_max > settings.grid_min)) {
        throw std::invalid_argument("CUDA MBTR grid max must be greater than grid min");
    }
    if (!std::isfinite(settings.sigma) || !(settings.sigma > 0.0)) {
        throw std::invalid_argument("CUDA MBTR grid sigma must be positive");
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
    // Every value of a global row is written by its own thread; local rows
    // are added into.
    double* output = settings.local ? cleared_output(context, value_count, "could not clear CUDA MBTR output")
                                    : context.ensure_output(static_cast<std::uint64_t>(value_count));

    const std::vector<std::int32_t> host_types = mbtr_atom_types(host, settings.species);
    const char* types_message = "could not upload MBTR atom types";
    upload_into(state.atom_types, host_types.data(), host_types.size(), context.stream,
                GrowthMessages{types_message, types_message, nullptr}, types_message);

    const bool uses_pairs = settings.geometry != mbtr_atomic_number;
    if (uses_pairs) {
        build_neighbor_graph(graph, context, batch, host, settings.r_cut, /*image_tie_break=*/true,
                             /*float32_vectors=*/false, /*include_self=*/false, /*wrap_positions=*/true,
                             /*inclusive_cutoff=*/true, GraphOrdering::dpa);
    }
    // The grid of "ValleOganov" ends at its "r_cut", so a bad one reports
    // the graph's own error first; the other sources were checked on reading.
    check_mbtr_grid(settings);

    // The chunk and group offsets, like the host types, stay alive until the
    // copy below has waited for the stream.
    MbtrChunks chunks;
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
            chunks = mbtr_chunks(host, feature_count);
            group_mbtr_chunks(host, chunks);
            launch_global_rows(context, batch, host, settings, chunks, tables, mbtr_params);
        }
    }
    return context.download_output(static_cast<std::uint64_t>(value_count));
}

}  // namespace velloquarin::cuda
