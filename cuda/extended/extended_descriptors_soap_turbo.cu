// Host driver of "SOAPTurbo": the dpa graph without self pairs, the fifteen
// table uploads of its state, output and workspace sizes, and the one kernel.
#include "cuda/core/checked_sizes.h"
#include "cuda/core/cleared_output.h"
#include "cuda/core/launch.h"
#include "cuda/core/order_dispatch.h"
#include "cuda/extended/extended_descriptors_soap_turbo.h"
#include "cuda/extended/extended_descriptors_soap_turbo_kernels.cuh"

namespace velloquarin::cuda {

namespace {

constexpr const char* kWorkspaceTooLarge = "SOAPTurbo CUDA workspace is too large";
// 2^61 - 1 elements: the byte size 8 W still fits a signed 64-bit count.
constexpr std::int64_t kMaxWorkspaceValues = (std::int64_t{1} << 61) - 1;

std::int64_t coefficient_stride(const SoapTurboSettings& settings) {
    return 2 * settings.packed_count * settings.channel_count();
}

// Coefficient rows, then the dense power spectra when the map is applied.
std::int64_t workspace_values(const StructureBatch& host, const SoapTurboSettings& settings) {
    std::int64_t per_atom = coefficient_stride(settings);
    if (settings.apply_compression) {
        per_atom = checked_add(per_atom, settings.dense_feature_count, kWorkspaceTooLarge);
    }
    const std::int64_t total = checked_multiply(per_atom, host.n_atoms, kWorkspaceTooLarge);
    if (total > kMaxWorkspaceValues) {
        throw CudaOutOfMemory(kWorkspaceTooLarge);
    }
    return total;
}

void upload_tables(CudaContext& context, const SoapTurboSettings& s, SoapTurboDeviceTables& t) {
    cudaStream_t stream = context.stream;
    t.species = upload_device(s.species, stream, "could not upload SOAPTurbo species");
    t.alpha_max = upload_device(s.alpha_max, stream, "could not upload SOAPTurbo alpha_max");
    t.channel_offsets = upload_device(s.channel_offsets, stream, "could not upload SOAPTurbo channel offsets");
    t.central_allowed = upload_device(s.central_allowed, stream, "could not upload SOAPTurbo central mask");
    t.sigma_r = upload_device(s.sigma_r, stream, "could not upload SOAPTurbo radial widths");
    t.sigma_r_scaling = upload_device(s.sigma_r_scaling, stream, "could not upload SOAPTurbo radial scaling");
    t.sigma_t = upload_device(s.sigma_t, stream, "could not upload SOAPTurbo angular widths");
    t.sigma_t_scaling = upload_device(s.sigma_t_scaling, stream, "could not upload SOAPTurbo angular scaling");
    t.amplitude_scaling = upload_device(s.amplitude_scaling, stream, "could not upload SOAPTurbo amplitudes");
    t.central_weight = upload_device(s.central_weight, stream, "could not upload SOAPTurbo center weights");
    t.basis_transforms = upload_device(s.basis_transforms, stream, "could not upload SOAPTurbo radial transforms");
    t.gaussian_columns = upload_device(s.gaussian_columns, stream, "could not upload SOAPTurbo Gaussian column");
    t.compression_offsets =
        upload_device(s.compression_offsets, stream, "could not upload SOAPTurbo compression offsets");
    t.compression_sources =
        upload_device(s.compression_sources, stream, "could not upload SOAPTurbo compression sources");
    t.compression_factors =
        upload_device(s.compression_factors, stream, "could not upload SOAPTurbo compression factors");
}

}  // namespace

void build_soap_turbo_graph(CudaContext& context, const DeviceBatch& batch, NeighborGraph& graph,
                            const StructureBatch& host, const SoapTurboSettings& settings) {
    build_neighbor_graph(graph, context, batch, host, settings.rcut_hard, /*image_tie_break=*/true,
                         /*float32_vectors=*/false, /*include_self=*/false, /*wrap_positions=*/true,
                         /*inclusive_cutoff=*/true, GraphOrdering::dpa);
}

void build_soap_turbo_state(CudaContext& context, SoapTurboState& state) {
    const SoapTurboSettings& settings = state.settings;
    const SoapTurboDeviceTables& tables = state.tables;
    upload_tables(context, settings, state.tables);

    SoapTurboCudaParams& kernel = state.kernel;
    kernel.species = tables.species.get();
    kernel.species_count = static_cast<int>(settings.species.size());
    kernel.alpha_max = tables.alpha_max.get();
    kernel.channel_offsets = tables.channel_offsets.get();
    kernel.central_allowed = tables.central_allowed.get();
    kernel.sigma_r = tables.sigma_r.get();
    kernel.sigma_r_scaling = tables.sigma_r_scaling.get();
    kernel.sigma_t = tables.sigma_t.get();
    kernel.sigma_t_scaling = tables.sigma_t_scaling.get();
    kernel.amplitude_scaling = tables.amplitude_scaling.get();
    kernel.central_weight = tables.central_weight.get();
    kernel.transforms = tables.basis_transforms.get();
    kernel.gaussian_columns = tables.gaussian_columns.get();
    kernel.poly3gauss = settings.poly3gauss ? 1 : 0;
    kernel.l_max = settings.l_max;
    kernel.rc = settings.rcut_hard;
    kernel.rs = settings.rcut_soft;
    kernel.nf = settings.nf;
    kernel.radial_enhancement = settings.radial_enhancement;
    kernel.n = settings.channel_count();
    kernel.packed_count = settings.packed_count;
    kernel.dense_count = settings.dense_feature_count;
    kernel.feature_count = settings.feature_count;
    kernel.compression_offsets = settings.apply_compression ? tables.compression_offsets.get() : nullptr;
    kernel.compression_sources = tables.compression_sources.get();
    kernel.compression_factors = tables.compression_factors.get();
    kernel.stride = coefficient_stride(settings);
}

void run_soap_turbo(CudaContext& context, const DeviceBatch& batch, const NeighborGraph& graph,
                    const StructureBatch& host, const SoapTurboState& state) {
    const SoapTurboSettings& settings = state.settings;
    const std::int64_t output_values =
        checked_multiply(host.n_atoms, settings.feature_count, "requested CUDA output buffer is too large");
    double* output = cleared_output(context, output_values, "could not clear SOAPTurbo output");
    const std::int64_t workspace = workspace_values(host, settings);
    context.ensure_workspace(static_cast<std::uint64_t>(workspace) * sizeof(double));
    if (output_values == 0) {
        return;
    }

    double* coefficients = static_cast<double*>(context.workspace);
    with_order<kSoapTurboMaxAngular>(settings.l_max, [&](auto order) {
        SoapTurboCudaParams soap_turbo_cuda_params = state.kernel;
        soap_turbo_cuda_params.graph = pair_graph_view(batch, graph);
        soap_turbo_cuda_params.n_atoms = host.n_atoms;
        soap_turbo_cuda_params.workspace = coefficients;
        soap_turbo_cuda_params.dense =
            settings.apply_compression ? coefficients + state.kernel.stride * host.n_atoms : nullptr;
        soap_turbo_cuda_params.output = output;
        launch_checked("SOAPTurbo CUDA kernel launch failed", soap_turbo_cuda_kernel<decltype(order)::value>,
                       dim3(blocks_for(host.n_atoms, kSoapTurboThreads)), dim3(kSoapTurboThreads), context.stream,
                       soap_turbo_cuda_params);
    });
}

}  // namespace velloquarin::cuda
