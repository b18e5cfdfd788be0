// Host side of the local descriptors: option checks and feature counts, the
// radial tables a backend keeps, one workspace request per call and the
// three launches.
#include "cuda/local/local_descriptors.h"

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "cuda/core/checked_sizes.h"
#include "cuda/core/launch.h"
#include "cuda/core/result_width.h"
#include "cuda/graph/neighbor_graph.h"
#include "cuda/local/gto_radial_basis.h"
#include "cuda/local/local_descriptors_kernels.cuh"

namespace velloquarin::cuda {

namespace {

// Every workspace piece starts at a multiple of this many bytes.
constexpr std::uint64_t kWorkspaceAlignment = 8;
constexpr const char* kTooLarge = "CUDA local descriptor is too large for index types";

std::int64_t checked_multiply(std::int64_t a, std::int64_t b) { return cuda::checked_multiply(a, b, kTooLarge); }
std::uint64_t checked_multiply(std::uint64_t a, std::uint64_t b) { return cuda::checked_multiply(a, b, kTooLarge); }
std::uint64_t checked_add(std::uint64_t a, std::uint64_t b) { return cuda::checked_add(a, b, kTooLarge); }
std::int32_t kernel_index(std::int64_t value) { return cuda::checked_int32(value, kTooLarge); }

// The row width F: S*S*N for the radial spectrum, S*P*L1*N^2 for the power
// spectrum (P = S(S+1)/2 species pairs), S*S*N*L1^2 for the expansion; int64,
// overflow refused.
std::int64_t count_features(std::int64_t species_count, std::int64_t radial_count, std::int64_t channels,
                            LocalDescriptorKind kind) {
    const std::int64_t per_species = checked_multiply(species_count, radial_count);
    if (kind == kRadialSpectrumKind) {
        return checked_multiply(species_count, per_species);
    }
    if (kind == kPowerSpectrumKind) {
        const std::int64_t pairs = checked_multiply(species_count, species_count + 1) / 2;
        const std::int64_t pair_block = checked_multiply(checked_multiply(channels, radial_count), radial_count);
        return checked_multiply(checked_multiply(species_count, pairs), pair_block);
    }
    return checked_multiply(checked_multiply(species_count, per_species), checked_multiply(channels, channels));
}

// The sizes of one call; the int32 ones travel to the kernels.
struct LocalSizes {
    std::int32_t species_count = 0;          // S
    std::int32_t radial_count = 0;           // N
    std::int32_t effective_max_angular = 0;  // Le
    std::int32_t feature_count = 0;          // F
    std::int32_t block_width = 0;            // B = F / S
    std::int32_t coefficients_per_atom = 0;  // S * N * (Le + 1)^2
    std::int32_t row_width = 0;              // (Le + 1) * (N + Le + 1)
    std::uint64_t coefficient_count = 0;     // K = n_atoms * coefficients per atom
    std::uint64_t value_count = 0;           // T = n_atoms * B
    std::uint64_t output_count = 0;          // n_atoms * F
};

LocalSizes local_sizes(std::size_t species_count, int max_radial, int max_angular, int kind, std::int64_t n_atoms) {
    LocalSizes sizes;
    sizes.species_count = kernel_index(static_cast<std::int64_t>(species_count));
    const std::int64_t radial_count = static_cast<std::int64_t>(max_radial) + 1;
    sizes.radial_count = kernel_index(radial_count);
    sizes.effective_max_angular = kind == kRadialSpectrumKind ? 0 : max_angular;
    const std::int64_t channels = static_cast<std::int64_t>(sizes.effective_max_angular) + 1;
    const std::int64_t features = count_features(sizes.species_count, radial_count, max_angular + 1, kind);
    sizes.feature_count = kernel_index(features);
    sizes.block_width = kernel_index(features / sizes.species_count);
    sizes.coefficients_per_atom =
        kernel_index(checked_multiply(checked_multiply(sizes.species_count, radial_count), channels * channels));
    sizes.row_width = kernel_index(checked_multiply(channels, radial_count + channels));
    const auto atoms = static_cast<std::uint64_t>(n_atoms);
    sizes.coefficient_count = checked_multiply(atoms, static_cast<std::uint64_t>(sizes.coefficients_per_atom));
    sizes.value_count = checked_multiply(atoms, static_cast<std::uint64_t>(sizes.block_width));
    sizes.output_count = checked_multiply(atoms, static_cast<std::uint64_t>(sizes.feature_count));
    return sizes;
}

// One basis per angular channel l = 0 ... Le.
struct LocalRadialBasisSet {
    std::int32_t max_radial = 0;
    std::int32_t effective_max_angular = 0;
    double cutoff = 0.0;
    std::vector<GtoRadialBasis> bases;
    double density_width = 0.0;
};

LocalRadialBasisSet build_radial_basis_set(int max_radial, int effective_max_angular, double cutoff,
                                           double density_width) {
    LocalRadialBasisSet set;
    set.max_radial = max_radial;
    set.effective_max_angular = effective_max_angular;
    set.cutoff = cutoff;
    set.bases.reserve(effective_max_angular + 1);
    for (int l = 0; l <= effective_max_angular; ++l) {
        set.bases.emplace_back(max_radial + 1, cutoff, l);
    }
    // After the bases, which name a cutoff they cannot hold themselves.
    check_density_width(density_width, cutoff, max_radial + 1, effective_max_angular, "local descriptor");
    for (GtoRadialBasis& basis : set.bases) {
        basis.set_density_width(density_width);
    }
    set.density_width = density_width;
    return set;
}

LocalRadialTables radial_tables(const LocalRadialBasisSet& set) {
    GtoChannelTables channels;
    LocalRadialTables tables;
    const int radial_count = set.max_radial + 1;
    const double a = 1.0 / (set.density_width * set.density_width + set.density_width * set.density_width);
    for (const GtoRadialBasis& basis : set.bases) {
        append_channel_tables(channels, basis);
        const int l = basis.angular_order;
        for (int n = 0; n < radial_count; ++n) {
            tables.gamma_ratios.push_back(basis.gamma_values[n] / basis.gamma_denominator);
            for (int k = 1; k <= kAsymptoticTerms; ++k) {
                tables.asymptotic_factors.push_back(asymptotic_term_factor(n, l, k));
            }
        }
        for (int k = 1; k <= kHypergeometricMaxTerms; ++k) {
            tables.series_reciprocals.push_back(hypergeometric_term_reciprocal(l, k));
        }
        tables.powers.insert(tables.powers.end(), basis.density_powers.begin(), basis.density_powers.end());
    }
    for (int n = 0; n < radial_count; ++n) {
        tables.log_betas.push_back(std::log(a + set.bases.front().exponents[n]));
    }
    tables.constants = std::move(channels.constants);
    tables.orthonormalization = std::move(channels.orthonormalization);
    return tables;
}

std::int32_t effective_max_angular(const LocalSettings& settings) {
    return settings.kind == kRadialSpectrumKind ? 0 : settings.options.max_angular;
}

// The bases of the settings and their tables; throws the bases' errors.
LocalRadialTables local_radial_tables(const LocalSettings& settings) {
    const LocalDescriptorOptions& options = settings.options;
    return radial_tables(build_radial_basis_set(options.max_radial, effective_max_angular(settings), options.cutoff,
                                                options.density_width));
}

// Byte offsets of the workspace pieces of a call, in their order.
struct WorkspaceLayout {
    std::uint64_t edge_rows = 0;
    std::uint64_t edge_species = 0;
    std::uint64_t coefficients = 0;
    std::uint64_t total_bytes = 0;
};

// Offset of the piece after one of `count` elements of `element_bytes` at `offset`.
std::uint64_t after_piece(std::uint64_t offset, std::uint64_t count, std::uint64_t element_bytes) {
    const std::uint64_t end = checked_add(offset, checked_multiply(count, element_bytes));
    return checked_add(end, kWorkspaceAlignment - 1) / kWorkspaceAlignment * kWorkspaceAlignment;
}

WorkspaceLayout workspace_layout(const LocalSizes& sizes, std::uint64_t edge_count) {
    WorkspaceLayout layout;
    layout.edge_species = after_piece(
        layout.edge_rows, checked_multiply(edge_count, static_cast<std::uint64_t>(sizes.row_width)), sizeof(double));
    layout.coefficients = after_piece(layout.edge_species, edge_count, sizeof(std::int32_t));
    layout.total_bytes = after_piece(layout.coefficients, sizes.coefficient_count, sizeof(double));
    return layout;
}

// Device pointers into the workspace.
struct WorkspacePieces {
    double* edge_rows = nullptr;
    std::int32_t* edge_species = nullptr;
    double* coefficients = nullptr;
};

WorkspacePieces cut_workspace(void* workspace, const WorkspaceLayout& layout) {
    char* base = static_cast<char*>(workspace);
    WorkspacePieces pieces;
    pieces.edge_rows = reinterpret_cast<double*>(base + layout.edge_rows);
    pieces.edge_species = reinterpret_cast<std::int32_t*>(base + layout.edge_species);
    pieces.coefficients = reinterpret_cast<double*>(base + layout.coefficients);
    return pieces;
}

void upload_tables(LocalDeviceTables& device, const std::vector<std::int32_t>& species, const LocalRadialTables& tables,
                   cudaStream_t stream) {
    device.species = upload_device(species, stream, "could not upload CUDA species");
    device.constants = upload_device(tables.constants, stream, "could not upload CUDA radial constants");
    device.gamma_ratios = upload_device(tables.gamma_ratios, stream, "could not upload CUDA radial gamma ratios");
    device.log_betas = upload_device(tables.log_betas, stream, "could not upload CUDA radial exponent logarithms");
    device.orthonormalization =
        upload_device(tables.orthonormalization, stream, "could not upload CUDA radial orthonormalization");
    device.powers = upload_device(tables.powers, stream, "could not upload CUDA radial powers");
    device.series_reciprocals =
        upload_device(tables.series_reciprocals, stream, "could not upload CUDA radial series factors");
    device.asymptotic_factors =
        upload_device(tables.asymptotic_factors, stream, "could not upload CUDA radial asymptotic factors");
}

constexpr const char* kEdgeBasisFailed = "CUDA edge basis kernel launch failed";

template <int L>
void launch_edge_basis_order(cudaStream_t stream, const ComputeEdgeBasisParams& a) {
    launch_checked(kEdgeBasisFailed, compute_edge_basis<L>,
                   dim3(blocks_for(static_cast<std::int64_t>(a.edge_count), kLocalThreads)), dim3(kLocalThreads),
                   stream, a);
}

using EdgeBasisLauncher = void (*)(cudaStream_t, const ComputeEdgeBasisParams&);

// Orders 2 ... 31; 0 and 1 are launched by the driver itself.
constexpr int kFirstTabledOrder = 2;

template <int... Orders>
constexpr auto edge_basis_launchers(std::integer_sequence<int, Orders...>) {
    return std::array<EdgeBasisLauncher, sizeof...(Orders)>{&launch_edge_basis_order<Orders + kFirstTabledOrder>...};
}

constexpr auto kEdgeBasisLaunchers =
    edge_basis_launchers(std::make_integer_sequence<int, kMaxLocalAngularOrder - kFirstTabledOrder + 1>());

void launch_compute_edge_basis(int order, cudaStream_t stream, const ComputeEdgeBasisParams& arguments) {
    if (order < kFirstTabledOrder || order > kMaxLocalAngularOrder) {
        throw std::invalid_argument("unsupported CUDA angular order");
    }
    kEdgeBasisLaunchers[order - kFirstTabledOrder](stream, arguments);
}

void launch_edge_basis(int order, cudaStream_t stream, const ComputeEdgeBasisParams& arguments) {
    if (order == 0) {
        launch_edge_basis_order<0>(stream, arguments);
    } else if (order == 1) {
        launch_edge_basis_order<1>(stream, arguments);
    } else {
        launch_compute_edge_basis(order, stream, arguments);
    }
}

void check_local_arguments(const std::vector<std::int32_t>& species, int max_radial, int max_angular, int kind) {
    if (static_cast<unsigned int>(max_angular) > static_cast<unsigned int>(kMaxLocalAngularOrder)) {
        throw std::invalid_argument("CUDA local descriptors support max_angular up to 31");
    }
    if (species.empty()) {
        throw std::invalid_argument("species must not be empty");
    }
    if (max_radial < 0) {
        throw std::invalid_argument("max_radial must be non-negative");
    }
    if (kind != kSphericalExpansionKind && kind != kRadialSpectrumKind && kind != kPowerSpectrumKind) {
        throw std::invalid_argument("unsupported CUDA local descriptor kind");
    }
}

// The host checks and sizes of a call, in the order the call makes them.
LocalSizes plan_local_call(const LocalSettings& settings, std::int64_t n_atoms) {
    const LocalDescriptorOptions& options = settings.options;
    check_local_arguments(options.species, options.max_radial, options.max_angular, settings.kind);
    // An absurd order is refused before anything is sized by it.
    check_radial_count(static_cast<std::int64_t>(options.max_radial) + 1);
    return local_sizes(options.species.size(), options.max_radial, options.max_angular, settings.kind, n_atoms);
}

// The parameter fields the settings fix; the rest are the call's.
void fill_state_parameters(LocalState& state, const LocalSizes& sizes) {
    const LocalDescriptorOptions& options = state.settings.options;
    const LocalDeviceTables& tables = state.tables;
    ComputeEdgeBasisParams& edge_basis = state.edge_basis;
    edge_basis.species = tables.species;
    edge_basis.species_count = sizes.species_count;
    edge_basis.cutoff = options.cutoff;
    edge_basis.density_width = options.density_width;
    edge_basis.radial_count = sizes.radial_count;
    edge_basis.radial_constants = tables.constants;
    edge_basis.gamma_ratios = tables.gamma_ratios;
    edge_basis.log_betas = tables.log_betas;
    edge_basis.orthonormalization = tables.orthonormalization;
    edge_basis.powers = tables.powers;
    edge_basis.series_reciprocals = tables.series_reciprocals;
    edge_basis.asymptotic_factors = tables.asymptotic_factors;

    ComputeCoefficientsParams& coefficients = state.coefficients;
    coefficients.radial_count = sizes.radial_count;
    coefficients.effective_max_angular = sizes.effective_max_angular;
    coefficients.coefficients_per_atom = sizes.coefficients_per_atom;
    coefficients.row_width = sizes.row_width;

    AssembleFeaturesParams& assemble = state.assemble;
    assemble.species = tables.species;
    assemble.species_count = sizes.species_count;
    assemble.radial_count = sizes.radial_count;
    assemble.max_angular = options.max_angular;
    assemble.effective_max_angular = sizes.effective_max_angular;
    assemble.kind = state.settings.kind;
    assemble.coefficients_per_atom = sizes.coefficients_per_atom;
    assemble.feature_count = sizes.feature_count;
    assemble.block_width = sizes.block_width;
}

}  // namespace

LocalDescriptorKind local_descriptor_kind(const std::string& name) {
    if (name == "SoapRadialSpectrum") {
        return kRadialSpectrumKind;
    }
    if (name == "SoapPowerSpectrum") {
        return kPowerSpectrumKind;
    }
    return kSphericalExpansionKind;
}

void LocalDescriptorOptions::validate() const {
    const bool valid = std::isfinite(cutoff) && cutoff > 0.0 && std::isfinite(density_width) && density_width > 0.0 &&
                       max_radial >= 0 && max_angular >= 0;
    if (!valid) {
        throw std::invalid_argument("invalid local descriptor descriptor parameters");
    }
}

std::int64_t LocalDescriptorOptions::feature_count(LocalDescriptorKind kind) const {
    if (species.empty()) {
        throw std::invalid_argument("species must not be empty");
    }
    if (max_radial < 0 || max_angular < 0) {
        throw std::invalid_argument("local descriptor orders must be non-negative");
    }
    return count_features(static_cast<std::int64_t>(species.size()), static_cast<std::int64_t>(max_radial) + 1,
                          static_cast<std::int64_t>(max_angular) + 1, kind);
}

std::int64_t local_descriptor_feature_count(const LocalDescriptorOptions& options, LocalDescriptorKind kind) {
    options.validate();
    if (options.species.empty()) {
        throw std::invalid_argument("species must not be empty");
    }
    return options.feature_count(kind);
}

void check_local_result_width(const LocalDescriptorOptions& options, LocalDescriptorKind kind, std::int64_t features,
                              std::int64_t n_atoms) {
    try {
        check_result_width(n_atoms, features);
    } catch (const CudaOutOfMemory&) {
        // What the call would refuse first keeps its own error.
        const LocalSettings settings{options, kind};
        check_local_call(settings, n_atoms);
        (void)local_radial_tables(settings);
        throw;
    }
}

bool same_local_settings(const LocalSettings& a, const LocalSettings& b) {
    const LocalDescriptorOptions& x = a.options;
    const LocalDescriptorOptions& y = b.options;
    // The widths are checked finite and positive, where equal means equal bits.
    return a.kind == b.kind && x.species == y.species && x.cutoff == y.cutoff && x.density_width == y.density_width &&
           x.max_radial == y.max_radial && x.max_angular == y.max_angular;
}

void check_local_call(const LocalSettings& settings, std::int64_t n_atoms) {
    (void)plan_local_call(settings, n_atoms);
    // The family has validated the options by now; a direct caller gets the
    // same message for a width or cutoff that would make every row NaN.
    settings.options.validate();
}

void build_local_state(CudaContext& context, LocalState& state) {
    const LocalSizes sizes = plan_local_call(state.settings, 0);
    state.host_tables = local_radial_tables(state.settings);
    upload_tables(state.tables, state.settings.options.species, state.host_tables, context.stream);
    fill_state_parameters(state, sizes);
}

HostValues compute_local_descriptors(CudaContext& context, const DeviceBatch& batch, const NeighborGraph& graph,
                                     const LocalState& state) {
    const LocalSizes sizes = plan_local_call(state.settings, batch.n_atoms);
    const auto edge_count = static_cast<std::uint64_t>(graph.pair_count);
    const WorkspaceLayout layout = workspace_layout(sizes, edge_count);
    const WorkspacePieces pieces = cut_workspace(context.ensure_workspace(layout.total_bytes), layout);
    double* output = context.ensure_output(sizes.output_count);
    if (sizes.coefficient_count == 0) {
        return {};
    }

    if (edge_count > 0) {
        ComputeEdgeBasisParams edge_basis = state.edge_basis;
        edge_basis.graph = pair_graph_view(batch, graph);
        edge_basis.edge_count = edge_count;
        edge_basis.rows = pieces.edge_rows;
        edge_basis.edge_species = pieces.edge_species;
        launch_edge_basis(sizes.effective_max_angular, context.stream, edge_basis);
    }

    ComputeCoefficientsParams coefficients = state.coefficients;
    coefficients.row_offsets = graph.row_offsets;
    coefficients.edge_species = pieces.edge_species;
    coefficients.coefficient_count = sizes.coefficient_count;
    coefficients.coefficients = pieces.coefficients;
    coefficients.edge_rows = pieces.edge_rows;
    launch_checked("CUDA spherical coefficient kernel launch failed", compute_coefficients,
                   dim3(blocks_for(static_cast<std::int64_t>(sizes.coefficient_count), kLocalThreads)),
                   dim3(kLocalThreads), context.stream, coefficients);

    check_cuda(cudaMemsetAsync(output, 0, sizes.output_count * sizeof(double), context.stream),
               "could not clear CUDA descriptor output");
    if (sizes.value_count > 0) {
        AssembleFeaturesParams assemble = state.assemble;
        assemble.numbers = batch.numbers;
        assemble.value_count = sizes.value_count;
        assemble.coefficients = pieces.coefficients;
        assemble.output = output;
        launch_checked("CUDA local descriptor kernel launch failed", assemble_features,
                       dim3(blocks_for(static_cast<std::int64_t>(sizes.value_count), kLocalThreads)),
                       dim3(kLocalThreads), context.stream, assemble);
    }
    return context.download_output(sizes.output_count);
}

HostValues compute_local_descriptors(CudaContext& context, const DeviceBatch& batch, const NeighborGraph& graph,
                                     const std::vector<std::int32_t>& species, double cutoff, double density_width,
                                     int max_radial, int max_angular, int kind) {
    LocalState state;
    state.settings.options.species = species;
    state.settings.options.cutoff = cutoff;
    state.settings.options.density_width = density_width;
    state.settings.options.max_radial = max_radial;
    state.settings.options.max_angular = max_angular;
    state.settings.kind = kind;
    check_local_call(state.settings, batch.n_atoms);
    build_local_state(context, state);
    return compute_local_descriptors(context, batch, graph, state);
}

}  // namespace velloquarin::cuda
