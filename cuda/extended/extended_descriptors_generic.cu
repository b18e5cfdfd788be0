// Host driver of the generic moment descriptors: channel tables, checks, the
// dpa graph, the uploads of its state, the cleared output and the one kernel
// launch.
#include <limits>
#include <stdexcept>

#include "cuda/core/checked_sizes.h"
#include "cuda/core/cleared_output.h"
#include "cuda/core/device_allocation.h"
#include "cuda/core/launch.h"
#include "cuda/extended/extended_descriptors_generic.h"
#include "cuda/extended/extended_descriptors_generic_kernels.cuh"

namespace velloquarin::cuda {

namespace {

constexpr const char* kGenericTooLarge = "CUDA generic descriptor is too large for index types";
constexpr const char* kInvalidGeneric = "invalid CUDA generic descriptor parameters";
// Ranks the checks admit; the kernel itself stops at kMaxGenericRank.
constexpr std::int32_t kMaxGenericSettingRank = 20;

// Σ_{k=0..d} 3^k values per channel.
std::int64_t generic_components(std::int32_t max_rank) {
    std::int64_t total = 0;
    std::int64_t size = 1;
    for (std::int32_t k = 0; k <= max_rank; ++k) {
        total += size;
        size *= 3;
    }
    return total;
}

}  // namespace

std::int64_t generic_channel_count(const GenericMomentSettings& settings) {
    // Two int32 factors fit int64; a larger product is refused by the checks
    // as any count above kMaxGenericChannels is.
    const std::int64_t per_species = std::int64_t{settings.radial_funcs_count} * settings.radial_basis_size;
    std::int64_t total = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(settings.species.size()), per_species, &total)) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return total;
}

GenericChannels generic_channels(const GenericMomentSettings& settings) {
    const std::int64_t total = generic_channel_count(settings);
    GenericChannels channels;
    channels.species.reserve(static_cast<std::size_t>(total));
    channels.indices.reserve(static_cast<std::size_t>(total));
    for (std::size_t s = 0; s < settings.species.size(); ++s) {
        for (std::int32_t f = 0; f < settings.radial_funcs_count; ++f) {
            for (std::int32_t k = 0; k < settings.radial_basis_size; ++k) {
                channels.species.push_back(static_cast<std::int32_t>(s));
                channels.indices.push_back(f * settings.radial_basis_size + k);
            }
        }
    }
    return channels;
}

std::int64_t generic_layout_count(std::int64_t channel_count, std::int32_t max_rank) {
    if (channel_count > kMaxGenericChannels) {
        return 0;  // refused by check_generic_settings
    }
    const std::int64_t rank = max_rank < 0 ? 0 : max_rank;
    const std::int64_t pairs = checked_multiply(channel_count, channel_count + 1, kGenericTooLarge) / 2;
    return checked_add(checked_multiply(channel_count, rank / 2 + 1, kGenericTooLarge),
                       checked_multiply(rank + 1, pairs, kGenericTooLarge), kGenericTooLarge);
}

void check_generic_settings(const GenericMomentSettings& settings, std::int64_t channel_count) {
    const bool valid = settings.feature_count > 0 && channel_count >= 1 && channel_count <= kMaxGenericChannels &&
                       settings.max_rank >= 0 && settings.max_rank <= kMaxGenericSettingRank &&
                       !(settings.min_dist < 0.0) && settings.min_dist < settings.max_dist &&
                       // The kernel computes moments up to rank 5 only; a higher
                       // rank would come back as rows of zeros.
                       settings.max_rank <= kMaxGenericRank;
    if (!valid) {
        throw std::invalid_argument(kInvalidGeneric);
    }
}

void build_generic_moment_graph(CudaContext& context, const DeviceBatch& batch, NeighborGraph& graph,
                                const StructureBatch& host, const GenericMomentSettings& settings) {
    build_neighbor_graph(graph, context, batch, host, settings.max_dist, /*image_tie_break=*/true,
                         /*float32_vectors=*/false, /*include_self=*/false, /*wrap_positions=*/true,
                         /*inclusive_cutoff=*/true, GraphOrdering::dpa);
}

void build_generic_moment_state(CudaContext& context, GenericMomentState& state) {
    const GenericMomentSettings& settings = state.settings;
    state.channels = generic_channels(settings);
    GenericMomentDeviceTables& tables = state.tables;
    tables.species = upload_device(settings.species, context.stream, "could not upload generic descriptor species");
    tables.channel_species =
        upload_device(state.channels.species, context.stream, "could not upload generic descriptor channel species");
    tables.channel_indices =
        upload_device(state.channels.indices, context.stream, "could not upload generic descriptor channel indices");

    GenericMomentParams& kernel = state.kernel;
    kernel.species = tables.species.get();
    kernel.species_count = checked_int32(settings.species.size(), kGenericTooLarge);
    kernel.channel_species = tables.channel_species.get();
    kernel.channel_indices = tables.channel_indices.get();
    kernel.channel_count = static_cast<std::int32_t>(generic_channel_count(settings));
    kernel.max_rank = settings.max_rank;
    kernel.r_min = settings.min_dist;
    kernel.r_max = settings.max_dist;
    kernel.feature_count = settings.feature_count;
    kernel.components = generic_components(settings.max_rank);
    kernel.basis_size = settings.radial_basis_size;
}

HostValues compute_generic_moment_values(CudaContext& context, const DeviceBatch& batch, const NeighborGraph& graph,
                                         const StructureBatch& host, const GenericMomentState& state) {
    const GenericMomentParams& fixed = state.kernel;
    const std::int64_t value_count =
        checked_multiply(host.n_atoms, fixed.feature_count, "requested CUDA output buffer is too large");
    double* output = cleared_output(context, value_count, "could not clear generic CUDA descriptor output");
    const std::int64_t workspace_values = checked_multiply(
        checked_multiply(std::int64_t{fixed.channel_count}, fixed.components, "requested CUDA workspace is too large"),
        host.n_atoms, "requested CUDA workspace is too large");
    auto* workspace = static_cast<double*>(context.ensure_workspace(static_cast<std::uint64_t>(
        checked_multiply<std::int64_t>(workspace_values, sizeof(double), "requested CUDA workspace is too large"))));

    if (value_count > 0) {
        GenericMomentParams generic_moment_params = fixed;
        generic_moment_params.graph = pair_graph_view(batch, graph);
        generic_moment_params.n_atoms = host.n_atoms;
        generic_moment_params.workspace = workspace;
        generic_moment_params.out = output;
        launch_checked("generic CUDA descriptor kernel launch failed", generic_moment_kernel,
                       dim3(blocks_for(host.n_atoms, kGenericThreads)), dim3(kGenericThreads), context.stream,
                       generic_moment_params);
    }
    return context.download_output(static_cast<std::uint64_t>(value_count));
}

}  // namespace velloquarin::cuda
