// Host driver of "ACSF": sizes, the dpa graph, the cleared output, the
// parameter uploads of its state and the one kernel launch.
#include "cuda/core/device_allocation.h"
#include "cuda/core/checked_sizes.h"
#include "cuda/core/cleared_output.h"
#include "cuda/core/launch.h"
#include "cuda/extended/extended_descriptors_acsf.h"
#include "cuda/extended/extended_descriptors_acsf_kernels.cuh"
#include "cuda/extended/neighbor_pair_bound.h"

namespace velloquarin::cuda {

namespace {

// The kernel takes the species and set counts as int32.
constexpr const char* kAcsfTooLarge = "CUDA ACSF descriptor is too large for index types";

std::int64_t checked_add(std::int64_t a, std::int64_t b) { return cuda::checked_add(a, b, kAcsfTooLarge); }
std::int32_t kernel_count(std::size_t count) { return cuda::checked_int32(count, kAcsfTooLarge); }

// The number of sets in a flat table of `width` values per set.
std::int32_t set_count(const std::vector<double>& table, std::size_t width) {
    return kernel_count(table.size() / width);
}

}  // namespace

std::int64_t acsf_feature_count(const AcsfSettings& settings) {
    const std::int64_t species = kernel_count(settings.species.size());
    const std::int64_t radial_width = 1 + std::int64_t{set_count(settings.g2, 2)} + set_count(settings.g3, 1);
    const std::int64_t angular_width = std::int64_t{set_count(settings.g4, 3)} + set_count(settings.g5, 3);
    const std::int64_t pairs = checked_multiply(species, species + 1, kAcsfTooLarge) / 2;
    return checked_add(checked_multiply(species, radial_width, kAcsfTooLarge),
                       checked_multiply(angular_width, pairs, kAcsfTooLarge));
}

void prepare_acsf_call(CudaContext& context, const DeviceBatch& batch, NeighborGraph& graph, const StructureBatch& host,
                       const AcsfSettings& settings) {
    const std::int64_t feature_count = acsf_feature_count(settings);
    build_neighbor_graph(graph, context, batch, host, settings.cutoff, /*image_tie_break=*/true,
                         /*float32_vectors=*/false, /*include_self=*/false, /*wrap_positions=*/true,
                         /*inclusive_cutoff=*/true, GraphOrdering::dpa);
    // Only G4 and G5 walk the pairs of a row.
    if (!settings.g4.empty() || !settings.g5.empty()) {
        check_neighbor_pairs_per_thread(graph, 1, "CUDA ACSF triples are too many for r_cut");
    }
    cleared_output(context, checked_multiply(host.n_atoms, feature_count, "requested CUDA output buffer is too large"),
                   "could not clear CUDA ACSF output");
}

void build_acsf_state(CudaContext& context, AcsfState& state) {
    const AcsfSettings& settings = state.settings;
    state.species = upload_device(settings.species, context.stream, "could not upload ACSF species");
    state.g2 = upload_device(settings.g2, context.stream, "could not upload ACSF G2 parameters");
    state.g3 = upload_device(settings.g3, context.stream, "could not upload ACSF G3 parameters");
    state.g4 = upload_device(settings.g4, context.stream, "could not upload ACSF G4 parameters");
    state.g5 = upload_device(settings.g5, context.stream, "could not upload ACSF G5 parameters");

    AcsfParams& params = state.params;
    params.species = state.species.get();
    params.species_count = kernel_count(settings.species.size());
    params.cutoff = settings.cutoff;
    params.g2 = state.g2.get();
    params.g2_count = set_count(settings.g2, 2);
    params.g3 = state.g3.get();
    params.g3_count = set_count(settings.g3, 1);
    params.g4 = state.g4.get();
    params.g4_count = set_count(settings.g4, 3);
    params.g5 = state.g5.get();
    params.g5_count = set_count(settings.g5, 3);
}

HostValues compute_acsf_values(CudaContext& context, const DeviceBatch& batch, const NeighborGraph& graph,
                               const StructureBatch& host, const AcsfState& state) {
    const std::int64_t value_count =
        checked_multiply(host.n_atoms, acsf_feature_count(state.settings), "requested CUDA output buffer is too large");
    if (host.n_atoms > 0) {
        AcsfParams acsf_params = state.params;
        acsf_params.graph = pair_graph_view(batch, graph);
        acsf_params.n_atoms = host.n_atoms;
        acsf_params.out = context.output;
        launch_checked("CUDA ACSF kernel launch failed", acsf_kernel, dim3(blocks_for(host.n_atoms, kAcsfThreads)),
                       dim3(kAcsfThreads), context.stream, acsf_params);
    }
    return context.download_output(static_cast<std::uint64_t>(value_count));
}

}  // namespace velloquarin::cuda
