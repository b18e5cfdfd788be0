// Host driver of "ACE": the basis checks, the dpa graph, the table uploads,
// the output and workspace sizes and the one kernel launch.
#include <cmath>
#include <stdexcept>

#include "cuda/core/checked_sizes.h"
#include "cuda/core/cleared_output.h"
#include "cuda/core/launch.h"
#include "cuda/core/order_dispatch.h"
#include "cuda/extended/extended_descriptors_ace.h"
#include "cuda/extended/extended_descriptors_ace_kernels.cuh"

namespace velloquarin::cuda {

namespace {

constexpr const char* kInvalidAceBasis = "invalid ACE CUDA basis payload";
constexpr const char* kAceTooLarge = "requested CUDA output buffer is too large";
// One A value is a complex float64: real part, then imaginary part.
constexpr std::int64_t kAceComplexBytes = 16;

void require(bool condition) {
    if (!condition) {
        throw std::invalid_argument(kInvalidAceBasis);
    }
}

std::int64_t size_of(const std::vector<std::int64_t>& table) { return static_cast<std::int64_t>(table.size()); }

// Every entry indexes [0, limit] of the table it points into.
bool offsets_within(const std::vector<std::int64_t>& offsets, std::int64_t limit) {
    for (const std::int64_t offset : offsets) {
        if (offset < 0 || offset > limit) {
            return false;
        }
    }
    return true;
}

// The checks the basis must pass before any device work, in the order their
// failures are reported.
void check_ace_layout(const AceBasis& basis) {
    const std::size_t n_base = basis.base_species.size();
    const std::size_t radial_count = basis.radial_a.size();
    require(!basis.species.empty());
    require(basis.base_radial.size() == n_base && basis.base_angular.size() == n_base &&
            basis.base_magnetic.size() == n_base);
    require(n_base >= 1);
    require(static_cast<std::int64_t>(n_base) <= kMaxAceBasis);
    require(radial_count >= 1);
    require(basis.radial_b.size() == radial_count && basis.radial_c.size() == radial_count);
    require(basis.center_feature_offsets.size() == basis.species.size() + 1);
    const std::int64_t last_feature = basis.center_feature_offsets.back();
    require(last_feature >= 0 && size_of(basis.feature_term_offsets) == last_feature + 1);
    require(!basis.term_channel_offsets.empty());
    require(basis.term_channel_offsets.back() == static_cast<std::int64_t>(basis.term_channels.size()));
    require(basis.term_channel_offsets.size() == basis.term_coefficients.size() + 1);
    require(basis.feature_count > 0);
    require(basis.max_radial >= 1 && basis.max_radial <= kMaxAceRadial);
    require(basis.max_angular >= 0 && basis.max_angular <= kMaxAceAngular);
    require(basis.rcut > 0.0);
    // Non-finite scalings would turn every value into NaN without a word.
    require(basis.r0 + basis.a > 0.0 && std::isfinite(basis.r0 + basis.a));
    require(basis.p != 0.0 && std::isfinite(basis.p));
}

// What keeps the kernel's reads and writes inside their arrays.
void check_ace_indices(const AceBasis& basis) {
    require(static_cast<std::size_t>(basis.max_radial) <= basis.radial_a.size());
    for (std::size_t b = 0; b < basis.base_angular.size(); ++b) {
        const std::int32_t l = basis.base_angular[b];
        const std::int32_t m = basis.base_magnetic[b];
        require(l >= 0 && l <= basis.max_angular && m >= -l && m <= l);
    }
    const auto n_base = static_cast<std::int32_t>(basis.base_species.size());
    for (const std::int32_t channel : basis.term_channels) {
        require(channel >= 0 && channel < n_base);
    }
    const std::int64_t features = size_of(basis.feature_term_offsets) - 1;
    const std::int64_t terms = static_cast<std::int64_t>(basis.term_coefficients.size());
    require(offsets_within(basis.center_feature_offsets, features));
    require(offsets_within(basis.feature_term_offsets, terms));
    require(offsets_within(basis.term_channel_offsets, static_cast<std::int64_t>(basis.term_channels.size())));
    for (std::size_t t = 0; t + 1 < basis.center_feature_offsets.size(); ++t) {
        require(basis.center_feature_offsets[t + 1] - basis.center_feature_offsets[t] <= basis.feature_count);
    }
}

}  // namespace

void check_ace_basis(const AceBasis& basis) {
    check_ace_layout(basis);
    check_ace_indices(basis);
}

std::int64_t ace_value_count(const StructureBatch& host, const AceBasis& basis) {
    return checked_multiply(host.n_atoms, basis.feature_count, kAceTooLarge);
}

void build_ace_graph(CudaContext& context, const DeviceBatch& batch, NeighborGraph& graph, const StructureBatch& host,
                     const AceBasis& basis) {
    build_neighbor_graph(graph, context, batch, host, basis.rcut, /*image_tie_break=*/true,
                         /*float32_vectors=*/false, /*include_self=*/false, /*wrap_positions=*/true,
                         /*inclusive_cutoff=*/true, GraphOrdering::dpa);
}

void build_ace_state(CudaContext& context, AceState& state) {
    const AceBasis& basis = state.settings;
    AceDeviceTables& tables = state.tables;
    const cudaStream_t stream = context.stream;
    tables.species = upload_device(basis.species, stream, "could not upload ACE species");
    tables.base_species = upload_device(basis.base_species, stream, "could not upload ACE base species");
    tables.base_radial = upload_device(basis.base_radial, stream, "could not upload ACE base radial indices");
    tables.base_angular = upload_device(basis.base_angular, stream, "could not upload ACE base angular indices");
    tables.base_magnetic = upload_device(basis.base_magnetic, stream, "could not upload ACE magnetic indices");
    tables.radial_a = upload_device(basis.radial_a, stream, "could not upload ACE radial recurrence");
    tables.radial_b = upload_device(basis.radial_b, stream, "could not upload ACE radial recurrence offset");
    tables.radial_c = upload_device(basis.radial_c, stream, "could not upload ACE radial recurrence second offset");
    tables.center_feature_offsets =
        upload_device(basis.center_feature_offsets, stream, "could not upload ACE center feature offsets");
    tables.feature_term_offsets =
        upload_device(basis.feature_term_offsets, stream, "could not upload ACE feature term offsets");
    tables.term_channel_offsets =
        upload_device(basis.term_channel_offsets, stream, "could not upload ACE term channel offsets");
    tables.term_channels = upload_device(basis.term_channels, stream, "could not upload ACE term channels");
    tables.term_coefficients = upload_device(basis.term_coefficients, stream, "could not upload ACE term coefficients");

    AceCudaParams& kernel = state.kernel;
    kernel.species = tables.species.get();
    kernel.species_count = checked_int32(basis.species.size(), kAceTooLarge);
    kernel.base_species = tables.base_species.get();
    kernel.base_radial = tables.base_radial.get();
    kernel.base_angular = tables.base_angular.get();
    kernel.magnetic = tables.base_magnetic.get();
    kernel.n_base = static_cast<std::int64_t>(basis.base_species.size());
    kernel.max_radial = basis.max_radial;
    kernel.a = basis.a;
    kernel.p = basis.p;
    kernel.r0 = basis.r0;
    kernel.radial_a = tables.radial_a.get();
    kernel.radial_b = tables.radial_b.get();
    kernel.radial_c = tables.radial_c.get();
    kernel.center_feature_offsets = tables.center_feature_offsets.get();
    kernel.feature_term_offsets = tables.feature_term_offsets.get();
    kernel.term_channel_offsets = tables.term_channel_offsets.get();
    kernel.term_channels = tables.term_channels.get();
    kernel.term_coefficients = tables.term_coefficients.get();
    kernel.feature_count = basis.feature_count;
}

void prepare_ace_buffers(CudaContext& context, const StructureBatch& host, const AceBasis& basis) {
    const std::int64_t value_count = ace_value_count(host, basis);
    const std::int64_t n_base = static_cast<std::int64_t>(basis.base_species.size());
    const std::int64_t workspace_bytes =
        checked_multiply(checked_multiply(n_base, host.n_atoms, kAceTooLarge), kAceComplexBytes, kAceTooLarge);
    cleared_output(context, value_count, "could not clear ACE output");
    context.ensure_workspace(static_cast<std::uint64_t>(workspace_bytes));
}

void launch_ace(CudaContext& context, const DeviceBatch& batch, const NeighborGraph& graph, const StructureBatch& host,
                const AceState& state, const AceEnvelope& envelope) {
    if (host.n_atoms <= 0) {
        return;
    }
    with_order<kMaxAceAngular>(state.settings.max_angular, [&](auto order) {
        AceCudaParams ace_cuda_params = state.kernel;
        ace_cuda_params.graph = pair_graph_view(batch, graph);
        ace_cuda_params.t_left = envelope.t_left;
        ace_cuda_params.t_right = envelope.t_right;
        ace_cuda_params.p_left = envelope.p_left;
        ace_cuda_params.p_right = envelope.p_right;
        ace_cuda_params.n_atoms = host.n_atoms;
        ace_cuda_params.workspace = static_cast<double*>(context.workspace);
        ace_cuda_params.out = context.output;
        launch_checked("ACE CUDA kernel launch failed", ace_cuda_kernel<decltype(order)::value>,
                       dim3(blocks_for(host.n_atoms, kAceThreads)), dim3(kAceThreads), context.stream, ace_cuda_params);
    });
}

}  // namespace velloquarin::cuda
