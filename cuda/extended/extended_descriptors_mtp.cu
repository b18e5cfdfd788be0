// Host drivers of the "MTP" evaluators: payload checks, the dpa graph, the
// table uploads of their states, the cleared output and one kernel launch each.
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

// The output (D per atom) and a workspace of `per_atom` float64 values per atom.
double* ensure_mtp_workspace(CudaContext& context, std::int64_t per_atom, std::int64_t n_atoms) {
    const std::int64_t values = checked_multiply(per_atom, n_atoms, kWorkspaceTooLarge);
    return static_cast<double*>(context.ensure_workspace(
        static_cast<std::uint64_t>(checked_multiply<std::int64_t>(values, sizeof(double), kWorkspaceTooLarge))));
}

}  // namespace

void build_mtp_graph(NeighborGraph& graph, CudaContext& context, const DeviceBatch& batch, const StructureBatch& host,
                     double cutoff) {
    build_neighbor_graph(graph, context, batch, host, cutoff, /*image_tie_break=*/true, /*float32_vectors=*/false,
                         /*include_self=*/false, /*wrap_positions=*/true, /*inclusive_cutoff=*/true,
                         GraphOrdering::dpa);
}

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

void build_mlip2_state(CudaContext& context, Mlip2State& state) {
    const Mlip2Payload& p = state.settings;
    Mlip2DeviceTables& tables = state.tables;
    tables.species = upload_device(p.species, context.stream, "could not upload MLIP-2 species");
    tables.coefficients =
        upload_device(p.radial_coefficients, context.stream, "could not upload MLIP-2 radial coefficients");
    tables.basic = upload_device(p.alpha_index_basic, context.stream, "could not upload MLIP-2 basic indices");
    tables.times = upload_device(p.alpha_index_times, context.stream, "could not upload MLIP-2 product indices");
    tables.mapping = upload_device(p.alpha_moment_mapping, context.stream, "could not upload MLIP-2 moment mapping");

    Mtp2CudaParams& kernel = state.kernel;
    kernel.species = tables.species.get();
    kernel.species_count = p.species_count;
    kernel.basis_size = p.radial_basis_size;
    kernel.radial_funcs_count = p.radial_funcs_count;
    kernel.moments_count = p.alpha_moments_count;
    kernel.r_min = p.radial_min_dist;
    kernel.r_max = p.radial_max_dist;
    kernel.scaling = p.scaling;
    kernel.repulsive = p.repulsive;
    kernel.coefficients = tables.coefficients.get();
    kernel.basic = tables.basic.get();
    kernel.basic_count = size_of(p.alpha_index_basic) / 4;
    kernel.times = tables.times.get();
    kernel.times_count = size_of(p.alpha_index_times) / 4;
    kernel.mapping = tables.mapping.get();
    kernel.feature_count = p.feature_count;
}

HostValues compute_mlip2_values(CudaContext& context, const DeviceBatch& batch, const NeighborGraph& graph,
                                const StructureBatch& host, const Mlip2State& state) {
    const Mlip2Payload& p = state.settings;
    const std::int64_t value_count = checked_multiply(p.feature_count, host.n_atoms, kOutputTooLarge);
    double* output = cleared_output(context, value_count, "could not clear MLIP-2 MTP output");
    double* workspace = ensure_mtp_workspace(context, p.alpha_moments_count, host.n_atoms);
    if (value_count > 0) {
        Mtp2CudaParams mtp2_cuda_params = state.kernel;
        mtp2_cuda_params.graph = pair_graph_view(batch, graph);
        mtp2_cuda_params.n_atoms = host.n_atoms;
        mtp2_cuda_params.workspace = workspace;
        mtp2_cuda_params.out = output;
        launch_checked("MLIP-2 MTP CUDA kernel launch failed", mtp2_cuda_kernel,
                       dim3(blocks_for(host.n_atoms, kMtpThreads)), dim3(kMtpThreads), context.stream,
                       mtp2_cuda_params);
    }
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

void build_mlip4_state(CudaContext& context, Mlip4State& state) {
    const Mlip4Payload& p = state.settings;
    Mlip4DeviceTables& tables = state.tables;
    const cudaStream_t stream = context.stream;
    tables.species = upload_device(p.species, stream, "could not upload MLIP-4 species");
    tables.parameters = upload_device(p.model_parameters, stream, "could not upload MLIP-4 radial parameters");
    tables.recurrence = upload_device(p.radial_recursive, stream, "could not upload MLIP-4 radial recurrence");
    tables.damped = upload_device(p.radial_vdw_params, stream, "could not upload MLIP-4 damped radial parameters");
    tables.moments = upload_device(p.moments, stream, "could not upload MLIP-4 moments");
    tables.kinds = upload_device(p.eval_kinds, stream, "could not upload MLIP-4 evaluator kinds");
    tables.linear_ids = upload_device(p.eval_linear_ids, stream, "could not upload MLIP-4 linear evaluator ids");
    tables.linear_coefficients =
        upload_device(p.eval_linear_coefficients, stream, "could not upload MLIP-4 linear evaluator coefficients");
    tables.product_offsets =
        upload_device(p.eval_product_offsets, stream, "could not upload MLIP-4 product evaluator offsets");
    tables.product_left =
        upload_device(p.eval_product_left, stream, "could not upload MLIP-4 product evaluator left ids");
    tables.product_right =
        upload_device(p.eval_product_right, stream, "could not upload MLIP-4 product evaluator right ids");
    tables.product_coefficients =
        upload_device(p.eval_product_coefficients, stream, "could not upload MLIP-4 product evaluator coefficients");
    tables.output_ids = upload_device(p.scalar_output_ids, stream, "could not upload MLIP-4 scalar output ids");

    Mtp4CudaParams& kernel = state.kernel;
    kernel.species = tables.species.get();
    kernel.species_count = static_cast<std::int32_t>(p.species.size());
    kernel.radial_kind = p.radial_kind;
    kernel.basis_size = p.radial_basis_size;
    kernel.radial_funcs_count = p.radial_funcs_count;
    kernel.r_min = p.radial_min_dist;
    kernel.r_max = p.radial_max_dist;
    kernel.maxdist_sq = p.radial_maxdist_sq;
    kernel.maxdist_sq_minus_eps = p.radial_maxdist_sq_minus_eps;
    kernel.exp_ratio = p.radial_exp_ratio;
    kernel.zeroth = p.radial_zeroth;
    kernel.recurrence = tables.recurrence.get();
    kernel.damped = tables.damped.get();
    kernel.parameters = tables.parameters.get();
    kernel.radial_scaling = p.radial_scaling;
    kernel.moment_rows = tables.moments.get();
    kernel.moment_count = size_of(p.moments) / 4;
    kernel.kinds = tables.kinds.get();
    kernel.linear_ids = tables.linear_ids.get();
    kernel.linear_coefficients = tables.linear_coefficients.get();
    kernel.slot_count = size_of(p.eval_kinds);
    kernel.product_offsets = tables.product_offsets.get();
    kernel.product_left = tables.product_left.get();
    kernel.product_right = tables.product_right.get();
    kernel.product_coefficients = tables.product_coefficients.get();
    kernel.output_ids = tables.output_ids.get();
    kernel.feature_count = p.feature_count;
}

HostValues compute_mlip4_values(CudaContext& context, const DeviceBatch& batch, const NeighborGraph& graph,
                                const StructureBatch& host, const Mlip4State& state) {
    const Mlip4Payload& p = state.settings;
    const std::int64_t value_count = checked_multiply(p.feature_count, host.n_atoms, kOutputTooLarge);
    double* output = cleared_output(context, value_count, "could not clear MLIP-4 MTP output");
    double* workspace = ensure_mtp_workspace(context, state.kernel.slot_count, host.n_atoms);
    if (value_count > 0) {
        Mtp4CudaParams mtp4_cuda_params = state.kernel;
        mtp4_cuda_params.graph = pair_graph_view(batch, graph);
        mtp4_cuda_params.n_atoms = host.n_atoms;
        mtp4_cuda_params.workspace = workspace;
        mtp4_cuda_params.out = output;
        launch_checked("MLIP-4 MTP CUDA kernel launch failed", mtp4_cuda_kernel,
                       dim3(blocks_for(host.n_atoms, kMtpThreads)), dim3(kMtpThreads), context.stream,
                       mtp4_cuda_params);
    }
    return context.download_output(static_cast<std::uint64_t>(value_count));
}

}  // namespace velloquarin::cuda
