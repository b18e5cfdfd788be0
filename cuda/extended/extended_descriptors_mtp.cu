// Host drivers of the "MTP" evaluators: payload checks, the dpa graph, the
// table uploads, the cleared output and one kernel launch each.
#include <cmath>
#include <stdexcept>

#include "cuda/core/checked_sizes.h"
#include "cuda/core/cleared_output.h"
#include "cuda/core/device_allocation.h"
#include "cuda/core/launch.h"
#include "cuda/extended/extended_descriptors_mtp.h"
#include "cuda/extended/extended_descriptors_mtp_kernels.cuh"

namespace velloquarin::cuda {

namespace {

constexpr const char* kInvalidMlip2 = "invalid MLIP-2 MTP CUDA evaluator payload";
constexpr const char* kInvalidMlip4 = "invalid MLIP-4 MTP CUDA evaluator payload";
constexpr const char* kOutputTooLarge = "requested CUDA output buffer is too large";
constexpr const char* kWorkspaceTooLarge = "requested CUDA workspace is too large";

void require(bool condition, const char* message) {
    if (!condition) {
        throw std::invalid_argument(message);
    }
}

std::int64_t size_of(const std::vector<std::int32_t>& values) { return static_cast<std::int64_t>(values.size()); }
std::int64_t size_of(const std::vector<double>& values) { return static_cast<std::int64_t>(values.size()); }

bool all_within(const std::vector<std::int32_t>& ids, std::int64_t end) {
    for (const std::int32_t id : ids) {
        if (id < 0 || id >= end) {
            return false;
        }
    }
    return true;
}

void build_mtp_graph(NeighborGraph& graph, CudaContext& context, const DeviceBatch& batch, const StructureBatch& host,
                     double cutoff) {
    build_neighbor_graph(graph, context, batch, host, cutoff, /*image_tie_break=*/true, /*float32_vectors=*/false,
                         /*include_self=*/false, /*wrap_positions=*/true, /*inclusive_cutoff=*/true,
                         GraphOrdering::dpa);
}

// The output (D per atom) and a workspace of `per_atom` float64 values per atom.
double* ensure_mtp_workspace(CudaContext& context, std::int64_t per_atom, std::int64_t n_atoms) {
    const std::int64_t values = checked_multiply(per_atom, n_atoms, kWorkspaceTooLarge);
    return static_cast<double*>(context.ensure_workspace(
        static_cast<std::uint64_t>(checked_multiply<std::int64_t>(values, sizeof(double), kWorkspaceTooLarge))));
}

}  // namespace

void check_mlip2_payload(const Mlip2Payload& p) {
    const std::int64_t species = size_of(p.species);
    require(species > 0, kInvalidMlip2);
    require(p.species_count == species, kInvalidMlip2);
    require(p.radial_basis_size >= 1 && p.radial_basis_size <= kMaxMlip2BasisSize, kInvalidMlip2);
    require(p.radial_funcs_count >= 1 && p.radial_funcs_count <= kMaxMlip2RadialFunctions, kInvalidMlip2);
    require(p.alpha_moments_count > 0, kInvalidMlip2);
    require(p.alpha_index_basic.size() % 4 == 0, kInvalidMlip2);
    require(p.alpha_index_times.size() % 4 == 0, kInvalidMlip2);
    require(p.feature_count == size_of(p.alpha_moment_mapping) + 1, kInvalidMlip2);
    // In 64 bits: S and B F_r are bounded, so the product cannot wrap.
    const std::int64_t coefficient_count = species * species * std::int64_t{p.radial_basis_size} * p.radial_funcs_count;
    require(size_of(p.radial_coefficients) >= coefficient_count, kInvalidMlip2);
    require(!(p.radial_min_dist < 0.0), kInvalidMlip2);
    require(p.radial_min_dist < p.radial_max_dist, kInvalidMlip2);
    require(p.feature_count > 0, kInvalidMlip2);
    // Basic row b writes moment b, and the workspace holds at most
    // kMaxMtpMoments moments per atom.
    require(size_of(p.alpha_index_basic) / 4 <= p.alpha_moments_count, kInvalidMlip2);
    require(p.alpha_moments_count <= kMaxMtpMoments, kInvalidMlip2);
}

std::vector<double> compute_mlip2_values(CudaContext& context, const DeviceBatch& batch, NeighborGraph& graph,
                                         const StructureBatch& host, const Mlip2Payload& p) {
    check_mlip2_payload(p);
    build_mtp_graph(graph, context, batch, host, p.radial_max_dist);

    const DeviceAllocation<std::int32_t> species =
        upload_device(p.species, context.stream, "could not upload MLIP-2 species");
    const DeviceAllocation<double> coefficients =
        upload_device(p.radial_coefficients, context.stream, "could not upload MLIP-2 radial coefficients");
    const DeviceAllocation<std::int32_t> basic =
        upload_device(p.alpha_index_basic, context.stream, "could not upload MLIP-2 basic indices");
    const DeviceAllocation<std::int32_t> times =
        upload_device(p.alpha_index_times, context.stream, "could not upload MLIP-2 product indices");
    const DeviceAllocation<std::int32_t> mapping =
        upload_device(p.alpha_moment_mapping, context.stream, "could not upload MLIP-2 moment mapping");

    const std::int64_t value_count = checked_multiply(p.feature_count, host.n_atoms, kOutputTooLarge);
    double* output = cleared_output(context, value_count, "could not clear MLIP-2 MTP output");
    double* workspace = ensure_mtp_workspace(context, p.alpha_moments_count, host.n_atoms);
    if (value_count > 0) {
        Mtp2CudaParams mtp2_cuda_params{};
        mtp2_cuda_params.graph = pair_graph_view(batch, graph);
        mtp2_cuda_params.species = species.get();
        mtp2_cuda_params.species_count = p.species_count;
        mtp2_cuda_params.basis_size = p.radial_basis_size;
        mtp2_cuda_params.radial_funcs_count = p.radial_funcs_count;
        mtp2_cuda_params.moments_count = p.alpha_moments_count;
        mtp2_cuda_params.r_min = p.radial_min_dist;
        mtp2_cuda_params.r_max = p.radial_max_dist;
        mtp2_cuda_params.scaling = p.scaling;
        mtp2_cuda_params.repulsive = p.repulsive;
        mtp2_cuda_params.coefficients = coefficients.get();
        mtp2_cuda_params.basic = basic.get();
        mtp2_cuda_params.basic_count = size_of(p.alpha_index_basic) / 4;
        mtp2_cuda_params.times = times.get();
        mtp2_cuda_params.times_count = size_of(p.alpha_index_times) / 4;
        mtp2_cuda_params.mapping = mapping.get();
        mtp2_cuda_params.feature_count = p.feature_count;
        mtp2_cuda_params.n_atoms = host.n_atoms;
        mtp2_cuda_params.workspace = workspace;
        mtp2_cuda_params.out = output;
        launch_checked("MLIP-2 MTP CUDA kernel launch failed", mtp2_cuda_kernel,
                       dim3(blocks_for(host.n_atoms, kMtpThreads)), dim3(kMtpThreads), context.stream,
                       mtp2_cuda_params);
    }
    // The copy synchronizes the stream, so the uploads outlive the kernel's reads.
    return context.download_output(static_cast<std::uint64_t>(value_count));
}

void check_mlip4_payload(const Mlip4Payload& p) {
    const std::int64_t species = size_of(p.species);
    const std::int64_t slots = size_of(p.eval_kinds);
    const std::int64_t terms = size_of(p.eval_product_left);
    require(p.model_species_count == species, kInvalidMlip4);
    require(species > 0, kInvalidMlip4);
    require(p.radial_kind >= 0 && p.radial_kind <= 3, kInvalidMlip4);
    require(p.radial_basis_size >= 1 && p.radial_basis_size <= kMaxMlip4BasisSize, kInvalidMlip4);
    require(p.radial_funcs_count >= 1 && p.radial_funcs_count <= kMaxMlip4RadialFunctions, kInvalidMlip4);
    require(std::isfinite(p.radial_min_dist), kInvalidMlip4);
    require(std::isfinite(p.radial_max_dist), kInvalidMlip4);
    require(p.radial_min_dist >= 0.0, kInvalidMlip4);
    require(p.radial_min_dist < p.radial_max_dist, kInvalidMlip4);
    // In 64 bits: n is a list length and B F_r is bounded, so no wrap.
    require(size_of(p.model_parameters) >= std::int64_t{p.radial_basis_size} * p.radial_funcs_count * species * species,
            kInvalidMlip4);
    require(p.moments.size() % 4 == 0 && p.moments.size() >= 4, kInvalidMlip4);
    require(slots >= 1, kInvalidMlip4);
    require(size_of(p.eval_linear_ids) == 3 * slots, kInvalidMlip4);
    require(size_of(p.eval_linear_coefficients) == 3 * slots, kInvalidMlip4);
    require(static_cast<std::int64_t>(p.eval_product_offsets.size()) == slots + 1, kInvalidMlip4);
    require(size_of(p.eval_product_right) == terms, kInvalidMlip4);
    require(size_of(p.eval_product_coefficients) == terms, kInvalidMlip4);
    require(p.eval_product_offsets.back() == terms, kInvalidMlip4);
    require(size_of(p.scalar_output_ids) == p.feature_count, kInvalidMlip4);
    if (p.radial_kind == 0) {
        require(size_of(p.radial_recursive) >= 3 * (std::int64_t{p.radial_basis_size} - 1),
                "MLIP-4 Cinf radial evaluator payload is incomplete");
    }
    if (p.radial_kind == 3) {
        require(size_of(p.radial_vdw_params) >= species + 2, "MLIP-4 damped radial evaluator payload is incomplete");
    }
    require(all_within(p.scalar_output_ids, slots), "MLIP-4 scalar output id is out of range");
    // Tables the kernel indexes must stay inside their arrays: moment row b
    // fills slot b, operands are slots, term ranges lie within the terms.
    require(slots <= kMaxMtpMoments, kInvalidMlip4);
    require(size_of(p.moments) / 4 <= slots, kInvalidMlip4);
    for (const std::int32_t id : p.eval_linear_ids) {
        require(id < slots, kInvalidMlip4);
    }
    require(all_within(p.eval_product_left, slots) && all_within(p.eval_product_right, slots), kInvalidMlip4);
    for (const std::int64_t offset : p.eval_product_offsets) {
        require(offset >= 0 && offset <= terms, kInvalidMlip4);
    }
    // The core-switched recurrence reads triples 1 .. B-2.
    if (p.radial_kind == 2 && p.radial_basis_size >= 3) {
        require(size_of(p.radial_recursive) >= 3 * (std::int64_t{p.radial_basis_size} - 1), kInvalidMlip4);
    }
}

std::vector<double> compute_mlip4_values(CudaContext& context, const DeviceBatch& batch, NeighborGraph& graph,
                                         const StructureBatch& host, const Mlip4Payload& p) {
    check_mlip4_payload(p);
    build_mtp_graph(graph, context, batch, host, p.radial_max_dist);

    const cudaStream_t stream = context.stream;
    const DeviceAllocation<std::int32_t> species = upload_device(p.species, stream, "could not upload MLIP-4 species");
    const DeviceAllocation<double> parameters =
        upload_device(p.model_parameters, stream, "could not upload MLIP-4 radial parameters");
    const DeviceAllocation<double> recurrence =
        upload_device(p.radial_recursive, stream, "could not upload MLIP-4 radial recurrence");
    const DeviceAllocation<double> damped =
        upload_device(p.radial_vdw_params, stream, "could not upload MLIP-4 damped radial parameters");
    const DeviceAllocation<std::int32_t> moments = upload_device(p.moments, stream, "could not upload MLIP-4 moments");
    const DeviceAllocation<std::int32_t> kinds =
        upload_device(p.eval_kinds, stream, "could not upload MLIP-4 evaluator kinds");
    const DeviceAllocation<std::int32_t> linear_ids =
        upload_device(p.eval_linear_ids, stream, "could not upload MLIP-4 linear evaluator ids");
    const DeviceAllocation<double> linear_coefficients =
        upload_device(p.eval_linear_coefficients, stream, "could not upload MLIP-4 linear evaluator coefficients");
    const DeviceAllocation<std::int64_t> product_offsets =
        upload_device(p.eval_product_offsets, stream, "could not upload MLIP-4 product evaluator offsets");
    const DeviceAllocation<std::int32_t> product_left =
        upload_device(p.eval_product_left, stream, "could not upload MLIP-4 product evaluator left ids");
    const DeviceAllocation<std::int32_t> product_right =
        upload_device(p.eval_product_right, stream, "could not upload MLIP-4 product evaluator right ids");
    const DeviceAllocation<double> product_coefficients =
        upload_device(p.eval_product_coefficients, stream, "could not upload MLIP-4 product evaluator coefficients");
    const DeviceAllocation<std::int32_t> output_ids =
        upload_device(p.scalar_output_ids, stream, "could not upload MLIP-4 scalar output ids");

    const std::int64_t slots = size_of(p.eval_kinds);
    const std::int64_t value_count = checked_multiply(p.feature_count, host.n_atoms, kOutputTooLarge);
    double* output = cleared_output(context, value_count, "could not clear MLIP-4 MTP output");
    double* workspace = ensure_mtp_workspace(context, slots, host.n_atoms);
    if (value_count > 0) {
        Mtp4CudaParams mtp4_cuda_params{};
        mtp4_cuda_params.graph = pair_graph_view(batch, graph);
        mtp4_cuda_params.species = species.get();
        mtp4_cuda_params.species_count = static_cast<std::int32_t>(p.species.size());
        mtp4_cuda_params.radial_kind = p.radial_kind;
        mtp4_cuda_params.basis_size = p.radial_basis_size;
        mtp4_cuda_params.radial_funcs_count = p.radial_funcs_count;
        mtp4_cuda_params.r_min = p.radial_min_dist;
        mtp4_cuda_params.r_max = p.radial_max_dist;
        mtp4_cuda_params.maxdist_sq = p.radial_maxdist_sq;
        mtp4_cuda_params.maxdist_sq_minus_eps = p.radial_maxdist_sq_minus_eps;
        mtp4_cuda_params.exp_ratio = p.radial_exp_ratio;
        mtp4_cuda_params.zeroth = p.radial_zeroth;
        mtp4_cuda_params.recurrence = recurrence.get();
        mtp4_cuda_params.damped = damped.get();
        mtp4_cuda_params.parameters = parameters.get();
        mtp4_cuda_params.radial_scaling = p.radial_scaling;
        mtp4_cuda_params.moment_rows = moments.get();
        mtp4_cuda_params.moment_count = size_of(p.moments) / 4;
        mtp4_cuda_params.kinds = kinds.get();
        mtp4_cuda_params.linear_ids = linear_ids.get();
        mtp4_cuda_params.linear_coefficients = linear_coefficients.get();
        mtp4_cuda_params.slot_count = slots;
        mtp4_cuda_params.product_offsets = product_offsets.get();
        mtp4_cuda_params.product_left = product_left.get();
        mtp4_cuda_params.product_right = product_right.get();
        mtp4_cuda_params.product_coefficients = product_coefficients.get();
        mtp4_cuda_params.output_ids = output_ids.get();
        mtp4_cuda_params.feature_count = p.feature_count;
        mtp4_cuda_params.n_atoms = host.n_atoms;
        mtp4_cuda_params.workspace = workspace;
        mtp4_cuda_params.out = output;
        launch_checked("MLIP-4 MTP CUDA kernel launch failed", mtp4_cuda_kernel,
                       dim3(blocks_for(host.n_atoms, kMtpThreads)), dim3(kMtpThreads), stream, mtp4_cuda_params);
    }
    return context.download_output(static_cast<std::uint64_t>(value_count));
}

}  // namespace velloquarin::cuda
