// Host driver of the basic extended descriptors: the steps of each descriptor
// in issue order (checks, graph, output, uploads, launch); the handler
// downloads what they leave in the output buffer.
#include "cuda/extended/extended_descriptors_basic.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "cuda/core/checked_sizes.h"
#include "cuda/core/cleared_output.h"
#include "cuda/core/launch.h"
#include "cuda/core/order_dispatch.h"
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

// The first four radial tables of the local descriptors, channel after
// channel; the density powers are computed by the pair kernel itself.
using PairRadialTables = GtoChannelTables;

PairRadialTables pair_radial_tables(int radial_count, double cutoff, int max_angular) {
    PairRadialTables tables;
    for (int l = 0; l <= max_angular; ++l) {
        append_channel_tables(tables, GtoRadialBasis(radial_count, cutoff, l));
    }
    return tables;
}

// The device copies of the tables, freed on every exit.
struct PairRadialDeviceTables {
    DeviceAllocation<double> constants;
    DeviceAllocation<double> gamma_values;
    DeviceAllocation<double> gamma_denominators;
    DeviceAllocation<double> orthonormalization;
};

void upload_pair_tables(PairRadialDeviceTables& device, const PairRadialTables& tables, cudaStream_t stream) {
    device.constants = upload_device(tables.constants, stream, "could not upload CUDA pair radial constants");
    device.gamma_values = upload_device(tables.gamma_values, stream, "could not upload CUDA pair radial gamma values");
    device.gamma_denominators =
        upload_device(tables.gamma_denominators, stream, "could not upload CUDA pair radial denominators");
    device.orthonormalization =
        upload_device(tables.orthonormalization, stream, "could not upload CUDA pair radial orthonormalization");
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
}

}  // namespace

BasicDescriptorShape run_atomic_composition(CudaContext& context, const DeviceBatch& batch,
                                            const std::vector<std::int32_t>& species, bool per_system) {
    check_species(species);
    const std::int32_t species_count = kernel_int(static_cast<std::int64_t>(species.size()));
    const BasicDescriptorShape shape{per_system ? batch.n_structures : batch.n_atoms, species_count};
    double* output = cleared_output(context, checked_multiply(shape.rows, shape.features),
                                    "could not clear CUDA atomic composition output");
    const DeviceAllocation<std::int32_t> device_species =
        upload_device(species, context.stream, "could not upload CUDA composition species");
    if (shape.rows > 0) {
        launch_checked("CUDA atomic composition kernel launch failed", atomic_composition_kernel,
                       dim3(blocks_for(shape.rows, kBasicThreads)), dim3(kBasicThreads), context.stream, batch.numbers,
                       batch.offsets, batch.n_structures, batch.n_atoms, device_species.get(), species_count,
                       per_system, output);
    }
    return shape;
}

BasicDescriptorShape run_sorted_distances(CudaContext& context, const DeviceBatch& batch, NeighborGraph& graph,
                                          const StructureBatch& host, const std::vector<std::int32_t>& species,
                                          double cutoff, int max_neighbors, bool separate) {
    check_species(species);
    if (max_neighbors <= 0) {
        throw std::invalid_argument("max_neighbors must be positive");
    }
    build_neighbor_graph(graph, context, batch, host, cutoff, /*image_tie_break=*/true, /*float32_vectors=*/false,
                         /*include_self=*/false, /*wrap_positions=*/true, /*inclusive_cutoff=*/true,
                         GraphOrdering::dpa);
    const std::int32_t species_count = kernel_int(static_cast<std::int64_t>(species.size()));
    const BasicDescriptorShape shape{batch.n_atoms,
                                     separate ? checked_multiply(max_neighbors, species_count) : max_neighbors};
    double* output = cleared_output(context, checked_multiply(shape.rows, shape.features),
                                    "could not clear CUDA sorted distance output");
    const DeviceAllocation<std::int32_t> device_species =
        upload_device(species, context.stream, "could not upload CUDA sorted distance species");
    if (batch.n_atoms > 0) {
        SortedDistancesParams sorted_distances_params{};
        sorted_distances_params.graph = pair_graph_view(batch, graph);
        sorted_distances_params.species = device_species.get();
        sorted_distances_params.species_count = species_count;
        sorted_distances_params.max_neighbors = static_cast<std::int32_t>(max_neighbors);
        sorted_distances_params.separate = separate;
        sorted_distances_params.cutoff = cutoff;
        sorted_distances_params.n_atoms = batch.n_atoms;
        sorted_distances_params.out = output;
        launch_checked("CUDA sorted distance kernel launch failed", sorted_distances_kernel,
                       dim3(blocks_for(batch.n_atoms, kBasicThreads)), dim3(kBasicThreads), context.stream,
                       sorted_distances_params);
    }
    return shape;
}

PairExpansionOutput run_spherical_expansion_by_pair(CudaContext& context, const DeviceBatch& batch,
                                                    NeighborGraph& graph, const StructureBatch& host, double cutoff,
                                                    double density_width, int max_radial, int max_angular) {
    check_pair_settings(cutoff, density_width, max_radial, max_angular);
    build_neighbor_graph(graph, context, batch, host, cutoff, /*image_tie_break=*/true, /*float32_vectors=*/false,
                         /*include_self=*/true, /*wrap_positions=*/false, /*inclusive_cutoff=*/false,
                         GraphOrdering::canonical);
    const std::int64_t radial_count = static_cast<std::int64_t>(max_radial) + 1;
    // An absurd max_radial is refused before the output is sized by it.
    check_radial_count(radial_count);
    const std::int64_t channels = static_cast<std::int64_t>(max_angular) + 1;
    PairExpansionOutput result;
    result.shape = {graph.pair_count, kernel_int(checked_multiply(channels * channels, radial_count))};
    double* output =
        context.ensure_output(static_cast<std::uint64_t>(checked_multiply(result.shape.rows, result.shape.features)));

    const PairRadialTables tables = pair_radial_tables(static_cast<int>(radial_count), cutoff, max_angular);
    const std::int64_t pair_count = graph.pair_count;
    if (pair_count > 0) {
        const std::int64_t record_values = checked_multiply(pair_count, kPairRecordWidth);
        // Their size in bytes is checked as well, as every allocation's is.
        static_cast<void>(checked_multiply(record_values, static_cast<std::int64_t>(sizeof(double))));
        const char* records_message = "could not allocate CUDA pair records";
        result.records.ensure(record_values, GrowthMessages{records_message, records_message, nullptr});
    }
    PairRadialDeviceTables device_tables;
    upload_pair_tables(device_tables, tables, context.stream);
    if (pair_count > 0) {
        const SphericalPairParams arguments{pair_graph_view(batch, graph),
                                            batch.n_atoms,
                                            cutoff,
                                            density_width,
                                            static_cast<std::int32_t>(radial_count),
                                            static_cast<std::int32_t>(max_angular),
                                            device_tables.constants.get(),
                                            device_tables.gamma_values.get(),
                                            device_tables.gamma_denominators.get(),
                                            device_tables.orthonormalization.get(),
                                            result.records.get(),
                                            output};
        launch_spherical_pair_kernel(max_angular, pair_count, context.stream, arguments);
    }
    return result;
}

}  // namespace velloquarin::cuda
