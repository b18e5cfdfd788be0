// Host driver of "ACSF": sizes, the dpa graph, the cleared output, the
// parameter uploads and the one kernel launch.
#include "cuda/core/device_allocation.h"
#include "cuda/core/checked_sizes.h"
#include "cuda/core/cleared_output.h"
#include "cuda/core/launch.h"
#include "cuda/extended/extended_descriptors_acsf.h"
#include "cuda/extended/extended_descriptors_acsf_kernels.cuh"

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

std::vector<double> compute_acsf_values(CudaContext& context, const DeviceBatch& batch, NeighborGraph& graph,
                                        const StructureBatch& host, const AcsfSettings& settings) {
    const std::int64_t feature_count = acsf_feature_count(settings);
    build_neighbor_graph(graph, context, batch, host, settings.cutoff, /*image_tie_break=*/true,
                         /*float32_vectors=*/false, /*include_self=*/false, /*wrap_positions=*/true,
                         /*inclusive_cutoff=*/true, GraphOrdering::dpa);

    const std::int64_t value_count =
        checked_multiply(host.n_atoms, feature_count, "requested CUDA output buffer is too large");
    double* output = cleared_output(context, value_count, "could not clear CUDA ACSF output");

    const DeviceAllocation<std::int32_t> species =
        upload_device(settings.species, context.stream, "could not upload ACSF species");
    const DeviceAllocation<double> g2 =
        upload_device(settings.g2, context.stream, "could not upload ACSF G2 parameters");
    const DeviceAllocation<double> g3 =
        upload_device(settings.g3, context.stream, "could not upload ACSF G3 parameters");
    const DeviceAllocation<double> g4 =
        upload_device(settings.g4, context.stream, "could not upload ACSF G4 parameters");
    const DeviceAllocation<double> g5 =
        upload_device(settings.g5, context.stream, "could not upload ACSF G5 parameters");

    if (host.n_atoms > 0) {
        AcsfParams acsf_params{};
        acsf_params.graph = pair_graph_view(batch, graph);
        acsf_params.species = species.get();
        acsf_params.species_count = kernel_count(settings.species.size());
        acsf_params.cutoff = settings.cutoff;
        acsf_params.g2 = g2.get();
        acsf_params.g2_count = set_count(settings.g2, 2);
        acsf_params.g3 = g3.get();
        acsf_params.g3_count = set_count(settings.g3, 1);
        acsf_params.g4 = g4.get();
        acsf_params.g4_count = set_count(settings.g4, 3);
        acsf_params.g5 = g5.get();
        acsf_params.g5_count = set_count(settings.g5, 3);
        acsf_params.n_atoms = host.n_atoms;
        acsf_params.out = output;
        launch_checked("CUDA ACSF kernel launch failed", acsf_kernel, dim3(blocks_for(host.n_atoms, kAcsfThreads)),
                       dim3(kAcsfThreads), context.stream, acsf_params);
    }
    // The copy synchronizes the stream, so the uploads' host tables and
    // device arrays outlive the kernel's reads.
    return context.download_output(static_cast<std::uint64_t>(value_count));
}

}  // namespace velloquarin::cuda
