// Host driver of the basic extended descriptors: the steps of each descriptor
// in issue order (checks, graph, output, the uploads of its state, launch);
// the handler downloads what they leave in the output buffer.
#include "cuda/extended/extended_descriptors_basic.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "cuda/core/checked_sizes.h"
#include "cuda/core/cleared_output.h"
#include "cuda/core/launch.h"
#include "cuda/core/order_dispatch.h"
#include "cuda/core/result_width.h"
#include "cuda/extended/extended_descriptors_basic_kernels.cuh"
#include "cuda/local/gto_radial_basis.h"

namespace velloquarin::cuda {

namespace {

// Highest angular order with a kernel instance (the harmonics scratch is
// fixed per instance, and 31 is the local descriptors' limit as well).
constexpr int kMaxPairAngularOrder = 31;
// Doubles of one pair record: centre, neighbour, image a, b, c.
constexpr std::int64_t kPairRecordWidth = 5;
constexpr const char* kTooLarge = "CUDA basic descriptor is too large for index types";

std::int64_t checked_multiply(std::int64_t a, std::int64_t b) { return cuda::checked_multiply(a, b, kTooLarge); }
std::int32_t kernel_int(std::int64_t value) { return cuda::checked_int32(value, kTooLarge); }

void check_species(const std::vector<std::int32_t>& species) {
    if (species.empty()) {
        throw std::invalid_argument("species must not be empty");
    }
}

GtoChannelTables pair_radial_tables(int radial_count, double cutoff, int max_angular) {
    GtoChannelTables tables;
    for (int l = 0; l <= max_angular; ++l) {
        append_channel_tables(tables, GtoRadialBasis(radial_count, cutoff, l));
    }
    return tables;
}

template <int L>
void launch_spherical_pair_order(cudaStream_t stream, std::int64_t pair_count, const SphericalPairParams& a) {
    launch_checked("CUDA spherical pair kernel launch failed", spherical_pair_kernel<L>,
                   dim3(blocks_for(pair_count, kBasicThreads)), dim3(kBasicThreads), stream, a);
}

void launch_spherical_pair_kernel(int max_angular, std::int64_t pair_count, cudaStream_t stream,
                                  const SphericalPairParams& arguments) {
    if (max_angular < 0 || max_angular > kMaxPairAngularOrder) {
        throw std::invalid_argument("CUDA pair descriptor max_angular is too large");
    }
    with_order<kMaxPairAngularOrder>(max_angular, [&](auto order) {
        launch_spherical_pair_order<decltype(order)::value>(stream, pair_count, arguments);
    });
}

void check_pair_settings(double cutoff, double density_width, int max_radial, int max_angular) {
    if (max_radial < 0 || max_angular < 0 || max_angular > kMaxPairAngularOrder) {
        throw std::invalid_argument("invalid CUDA spherical pair orders");
    }
    // A width that is not finite would turn every value into NaN; a cutoff
    // that is not a number is left to the graph builder, which names it.
    if (!(density_width > 0.0) || !std::isfinite(density_width) || cutoff <= 0.0) {
        throw std::invalid_argument("invalid CUDA spherical pair parameters");
    }
    // An absurd max_radial is refused before anything is sized by it.
    check_radial_count(static_cast<std::int64_t>(max_radial) + 1);
}

}  // namespace

BasicDescriptorShape prepare_atomic_composition(CudaContext& context, const DeviceBatch& batch,
                                                const AtomicCompositionSettings& settings) {
    check_species(settings.species);
    const std::int32_t species_count = kernel_int(static_cast<std::int64_t>(settings.species.size()));
    const BasicDescriptorShape shape{settings.per_system ? batch.n_structures : batch.n_atoms, species_count};
    check_result_width(shape.rows, shape.features);
    cleared_output(context, checked_multiply(shape.rows, shape.features),
                   "could not clear CUDA atomic composition output");
    return shape;
}

void build_atomic_composition_state(CudaContext& context, AtomicCompositionState& state) {
    state.species = upload_device(state.settings.species, context.stream, "could not upload CUDA composition species");
}

void launch_atomic_composition(CudaContext& context, const DeviceBatch& batch, const AtomicCompositionState& state) {
    // Rows without atoms stay as cleared.
    if (batch.n_atoms > 0) {
        launch_checked("CUDA atomic composition kernel launch failed", atomic_composition_kernel,
                       dim3(blocks_for(batch.n_atoms, kBasicThreads)), dim3(kBasicThreads), context.stream,
                       batch.numbers, batch.offsets, batch.n_structures, batch.n_atoms, state.species.get(),
                       static_cast<std::int32_t>(state.settings.species.size()), state.settings.per_system,
                       context.output);
    }
}

BasicDescriptorShape prepare_sorted_distances(CudaContext& context, const DeviceBatch& batch, NeighborGraph& graph,
                                              const StructureBatch& host, const SortedDistancesSettings& settings) {
    check_species(settings.species);
    if (settings.max_neighbors <= 0) {
        throw std::invalid_argument("max_neighbors must be positive");
    }
    const std::int32_t species_count = kernel_int(static_cast<std::int64_t>(settings.species.size()));
    const BasicDescriptorShape shape{batch.n_atoms, settings.separate
                                                        ? checked_multiply(settings.max_neighbors, species_count)
                                                        : settings.max_neighbors};
    check_result_width(shape.rows, shape.features);
    build_neighbor_graph(graph, context, batch, host, settings.cutoff, /*image_tie_break=*/true,
                         /*float32_vectors=*/false, /*include_self=*/false, /*wrap_positions=*/true,
                         /*inclusive_cutoff=*/true, GraphOrdering::dpa);
    cleared_output(context, checked_multiply(shape.rows, shape.features),
                   "could not clear CUDA sorted distance output");
    return shape;
}

void build_sorted_distances_state(CudaContext& context, SortedDistancesState& state) {
    const SortedDistancesSettings& settings = state.settings;
    state.species = upload_device(settings.species, context.stream, "could not upload CUDA sorted distance species");
    SortedDistancesParams& params = state.params;
    params.species = state.species.get();
    params.species_count = static_cast<std::int32_t>(settings.species.size());
    params.max_neighbors = static_cast<std::int32_t>(settings.max_neighbors);
    params.separate = settings.separate;
    params.cutoff = settings.cutoff;
}

void launch_sorted_distances(CudaContext& context, const DeviceBatch& batch, const NeighborGraph& graph,
                             const SortedDistancesState& state) {
    if (batch.n_atoms > 0) {
        SortedDistancesParams sorted_distances_params = state.params;
        sorted_distances_params.graph = pair_graph_view(batch, graph);
        sorted_distances_params.n_atoms = batch.n_atoms;
        sorted_distances_params.out = context.output;
        launch_checked("CUDA sorted distance kernel launch failed", sorted_distances_kernel,
                       dim3(blocks_for(batch.n_atoms, kBasicThreads)), dim3(kBasicThreads), context.stream,
                       sorted_distances_params);
    }
}

void check_spherical_expansion_by_pair(const PairExpansionSettings& settings) {
    check_pair_settings(settings.cutoff, settings.density_width, settings.max_radial, settings.max_angular);
}

BasicDescriptorShape prepare_spherical_expansion_by_pair(CudaContext& context, const DeviceBatch& batch,
                                                         NeighborGraph& graph, const StructureBatch& host,
                                                         const PairExpansionSettings& settings) {
    build_neighbor_graph(graph, context, batch, host, settings.cutoff, /*image_tie_break=*/true,
                         /*float32_vectors=*/false, /*include_self=*/true, /*wrap_positions=*/false,
                         /*inclusive_cutoff=*/false, GraphOrdering::canonical, GraphLabels::returned);
    const std::int64_t radial_count = static_cast<std::int64_t>(settings.max_radial) + 1;
    const std::int64_t channels = static_cast<std::int64_t>(settings.max_angular) + 1;
    const BasicDescriptorShape shape{graph.pair_count, kernel_int(checked_multiply(channels * channels, radial_count))};
    context.ensure_output(static_cast<std::uint64_t>(checked_multiply(shape.rows, shape.features)));
    return shape;
}

void build_pair_expansion_state(CudaContext& context, PairExpansionState& state) {
    const PairExpansionSettings& settings = state.settings;
    const std::int32_t radial_count = settings.max_radial + 1;
    state.host_tables = pair_radial_tables(radial_count, settings.cutoff, settings.max_angular);
    // After the bases, which name a cutoff they cannot hold themselves.
    check_density_width(settings.density_width, settings.cutoff, radial_count, settings.max_angular,
                        "CUDA spherical pair");
    const GtoChannelTables& tables = state.host_tables;
    const cudaStream_t stream = context.stream;
    state.radial_constants = upload_device(tables.constants, stream, "could not upload CUDA pair radial constants");
    state.gamma_values = upload_device(tables.gamma_values, stream, "could not upload CUDA pair radial gamma values");
    state.gamma_denominators =
        upload_device(tables.gamma_denominators, stream, "could not upload CUDA pair radial denominators");
    state.orthonormalization =
        upload_device(tables.orthonormalization, stream, "could not upload CUDA pair radial orthonormalization");

    SphericalPairParams& params = state.params;
    params.cutoff = settings.cutoff;
    params.density_width = settings.density_width;
    params.radial_count = radial_count;
    params.max_angular = settings.max_angular;
    params.radial_constants = state.radial_constants.get();
    params.gamma_values = state.gamma_values.get();
    params.gamma_denominators = state.gamma_denominators.get();
    params.orthonormalization = state.orthonormalization.get();
}

void launch_spherical_expansion_by_pair(CudaContext& context, const DeviceBatch& batch, const NeighborGraph& graph,
                                        PairExpansionState& state) {
    const std::int64_t pair_count = graph.pair_count;
    if (pair_count < 1) {
        return;
    }
    const std::int64_t record_values = checked_multiply(pair_count, kPairRecordWidth);
    // Their size in bytes is checked as well, as every allocation's is.
    static_cast<void>(checked_multiply(record_values, static_cast<std::int64_t>(sizeof(double))));
    const char* records_message = "could not allocate CUDA pair records";
    state.records.ensure(record_values, GrowthMessages{records_message, records_message, nullptr});
    SphericalPairParams arguments = state.params;
    arguments.graph = pair_graph_view(batch, graph);
    arguments.n_atoms = batch.n_atoms;
    arguments.records = state.records.get();
    arguments.out = context.output;
    launch_spherical_pair_kernel(state.settings.max_angular, pair_count, context.stream, arguments);
}

PairExpansionDownload download_spherical_expansion_by_pair(CudaContext& context, const NeighborGraph& graph,
                                                           const StructureBatch& host, const PairExpansionState& state,
                                                           const BasicDescriptorShape& shape) {
    PairExpansionDownload download;
    download.records.resize(static_cast<std::size_t>(shape.rows * kPairRecordWidth));
    if (host.n_atoms > 0) {
        download.graph_offsets.resize(static_cast<std::size_t>(host.n_atoms + 1));
    }
    const QueuedDownloads queued(context);
    // Queued ahead of the values, whose copy waits for the stream once for all three.
    queue_download_into(download.records, state.records.get(), context.stream, "could not download CUDA pair records");
    queue_download_into(download.graph_offsets, graph.row_offsets.get(), context.stream,
                        "could not download CUDA pair graph offsets");
    download.values = context.download_output(static_cast<std::uint64_t>(shape.rows * shape.features));
    return download;
}

}  // namespace velloquarin::cuda
