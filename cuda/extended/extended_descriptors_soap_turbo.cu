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
        launch_checked(
            "SOAPTurbo CUDA kernel launch failed", soap_turbo_cuda_kernel<decltype(order)::value>,
            dim3(blocks_for(host.n_atoms, kSoapTurboThreads)), dim3(kSoapTurboThreads), context.stream, batch.numbers,
            graph.row_offsets, graph.neighbors, graph.images, graph.vectors, graph.squared_distances,
            tables.species.get<std::int32_t>(), static_cast<int>(settings.species.size()),
            tables.alpha_max.get<std::int32_t>(), tables.channel_offsets.get<std::int32_t>(),
            tables.central_allowed.get<std::int32_t>(), tables.sigma_r.get<double>(),
            tables.sigma_r_scaling.get<double>(), tables.sigma_t.get<double>(), tables.sigma_t_scaling.get<double>(),
            tables.amplitude_scaling.get<double>(), tables.central_weight.get<double>(),
            tables.basis_transforms.get<double>(), tables.gaussian_columns.get<double>(), settings.poly3gauss ? 1 : 0,
            settings.l_max, settings.rcut_hard, settings.rcut_soft, settings.nf, settings.radial_enhancement,
            settings.channel_count(), settings.packed_count, settings.dense_feature_count, settings.feature_count,
            compress ? tables.compression_offsets.get<const std::int64_t>() : nullptr,
            tables.compression_sources.get<const std::int64_t>(), tables.compression_factors.get<double>(), stride,
            host.n_atoms, coefficients, dense, output);
    });
}

}  // namespace velloquarin::cuda
