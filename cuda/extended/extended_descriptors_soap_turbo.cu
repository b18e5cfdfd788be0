// Host driver of "SOAPTurbo": the dpa graph without self pairs, the fifteen
// table uploads, output and workspace sizes, and the one kernel.
#include "cuda/core/checked_sizes.h"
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
    upload_int_array(t.species, s.species.data(), s.species.size(), stream, "could not upload SOAPTurbo species");
    upload_int_array(t.alpha_max, s.alpha_max.data(), s.alpha_max.size(), stream,
                     "could not upload SOAPTurbo alpha_max");
    upload_int_array(t.channel_offsets, s.channel_offsets.data(), s.channel_offsets.size(), stream,
                     "could not upload SOAPTurbo channel offsets");
    upload_int_array(t.central_allowed, s.central_allowed.data(), s.central_allowed.size(), stream,
                     "could not upload SOAPTurbo central mask");
    upload_double_array(t.sigma_r, s.sigma_r.data(), s.sigma_r.size(), stream,
                        "could not upload SOAPTurbo radial widths");
    upload_double_array(t.sigma_r_scaling, s.sigma_r_scaling.data(), s.sigma_r_scaling.size(), stream,
                        "could not upload SOAPTurbo radial scaling");
    upload_double_array(t.sigma_t, s.sigma_t.data(), s.sigma_t.size(), stream,
                        "could not upload SOAPTurbo angular widths");
    upload_double_array(t.sigma_t_scaling, s.sigma_t_scaling.data(), s.sigma_t_scaling.size(), stream,
                        "could not upload SOAPTurbo angular scaling");
    upload_double_array(t.amplitude_scaling, s.amplitude_scaling.data(), s.amplitude_scaling.size(), stream,
                        "could not upload SOAPTurbo amplitudes");
    upload_double_array(t.central_weight, s.central_weight.data(), s.central_weight.size(), stream,
                        "could not upload SOAPTurbo center weights");
    upload_double_array(t.basis_transforms, s.basis_transforms.data(), s.basis_transforms.size(), stream,
                        "could not upload SOAPTurbo radial transforms");
    upload_double_array(t.gaussian_columns, s.gaussian_columns.data(), s.gaussian_columns.size(), stream,
                        "could not upload SOAPTurbo Gaussian column");
    upload_double_array(t.compression_offsets, s.compression_offsets.data(), s.compression_offsets.size(), stream,
                        "could not upload SOAPTurbo compression offsets");
    upload_double_array(t.compression_sources, s.compression_sources.data(), s.compression_sources.size(), stream,
                        "could not upload SOAPTurbo compression sources");
    upload_double_array(t.compression_factors, s.compression_factors.data(), s.compression_factors.size(), stream,
                        "could not upload SOAPTurbo compression factors");
}

}  // namespace

void run_soap_turbo(CudaContext& context, const DeviceBatch& batch, NeighborGraph& graph, const StructureBatch& host,
                    const SoapTurboSettings& settings, SoapTurboDeviceTables& tables) {
    build_neighbor_graph(graph, context, batch, host, settings.rcut_hard, /*image_tie_break=*/true,
                         /*float32_vectors=*/false, /*include_self=*/false, /*wrap_positions=*/true,
                         /*inclusive_cutoff=*/true, GraphOrdering::dpa);
    upload_tables(context, settings, tables);

    const std::int64_t output_values =
        checked_multiply(host.n_atoms, settings.feature_count, "requested CUDA output buffer is too large");
    double* output = context.ensure_output(static_cast<std::uint64_t>(output_values));
    const std::int64_t workspace = workspace_values(host, settings);
    context.ensure_workspace(static_cast<std::uint64_t>(workspace) * sizeof(double));
    if (output_values == 0) {
        return;
    }
    check_cuda(cudaMemsetAsync(output, 0, static_cast<std::size_t>(output_values) * sizeof(double), context.stream),
               "could not clear SOAPTurbo output");

    const std::int64_t stride = coefficient_stride(settings);
    double* coefficients = static_cast<double*>(context.workspace);
    double* dense = settings.apply_compression ? coefficients + stride * host.n_atoms : nullptr;
    const bool compress = settings.apply_compression;
    with_order<kSoapTurboMaxAngular>(settings.l_max, [&](auto order) {
        SoapTurboCudaParams soap_turbo_cuda_params{};
        soap_turbo_cuda_params.numbers = batch.numbers;
        soap_turbo_cuda_params.row_offsets = graph.row_offsets;
        soap_turbo_cuda_params.neighbors = graph.neighbors;
        soap_turbo_cuda_params.images = graph.images;
        soap_turbo_cuda_params.vectors = graph.vectors;
        soap_turbo_cuda_params.squared_distances = graph.squared_distances;
        soap_turbo_cuda_params.species = tables.species.get<std::int32_t>();
        soap_turbo_cuda_params.species_count = static_cast<int>(settings.species.size());
        soap_turbo_cuda_params.alpha_max = tables.alpha_max.get<std::int32_t>();
        soap_turbo_cuda_params.channel_offsets = tables.channel_offsets.get<std::int32_t>();
        soap_turbo_cuda_params.central_allowed = tables.central_allowed.get<std::int32_t>();
        soap_turbo_cuda_params.sigma_r = tables.sigma_r.get<double>();
        soap_turbo_cuda_params.sigma_r_scaling = tables.sigma_r_scaling.get<double>();
        soap_turbo_cuda_params.sigma_t = tables.sigma_t.get<double>();
        soap_turbo_cuda_params.sigma_t_scaling = tables.sigma_t_scaling.get<double>();
        soap_turbo_cuda_params.amplitude_scaling = tables.amplitude_scaling.get<double>();
        soap_turbo_cuda_params.central_weight = tables.central_weight.get<double>();
        soap_turbo_cuda_params.transforms = tables.basis_transforms.get<double>();
        soap_turbo_cuda_params.gaussian_columns = tables.gaussian_columns.get<double>();
        soap_turbo_cuda_params.poly3gauss = settings.poly3gauss ? 1 : 0;
        soap_turbo_cuda_params.l_max = settings.l_max;
        soap_turbo_cuda_params.rc = settings.rcut_hard;
        soap_turbo_cuda_params.rs = settings.rcut_soft;
        soap_turbo_cuda_params.nf = settings.nf;
        soap_turbo_cuda_params.radial_enhancement = settings.radial_enhancement;
        soap_turbo_cuda_params.n = settings.channel_count();
        soap_turbo_cuda_params.packed_count = settings.packed_count;
        soap_turbo_cuda_params.dense_count = settings.dense_feature_count;
        soap_turbo_cuda_params.feature_count = settings.feature_count;
        soap_turbo_cuda_params.compression_offsets =
            compress ? tables.compression_offsets.get<const std::int64_t>() : nullptr;
        soap_turbo_cuda_params.compression_sources = tables.compression_sources.get<const std::int64_t>();
        soap_turbo_cuda_params.compression_factors = tables.compression_factors.get<double>();
        soap_turbo_cuda_params.stride = stride;
        soap_turbo_cuda_params.n_atoms = host.n_atoms;
        soap_turbo_cuda_params.workspace = coefficients;
        soap_turbo_cuda_params.dense = dense;
        soap_turbo_cuda_params.output = output;
        launch_checked("SOAPTurbo CUDA kernel launch failed", soap_turbo_cuda_kernel<decltype(order)::value>,
                       dim3(blocks_for(host.n_atoms, kSoapTurboThreads)), dim3(kSoapTurboThreads), context.stream,
                       soap_turbo_cuda_params);
    });
}

}  // namespace velloquarin::cuda
