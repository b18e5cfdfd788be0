// Host side of the local descriptors: option checks and feature counts, the
// radial tables, one workspace request, the uploads and the three launches.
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

// One basis per angular channel l = 0 ... Le, built anew for every call.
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
    for (GtoRadialBasis& basis : set.bases) {
        basis.set_density_width(density_width);
    }
    set.density_width = density_width;
    return set;
}

// What the edge basis reads of the bases, concatenated channel after
// channel: (l, n) at l * N + n, (l, n, k) at (l * N + n) * N + k.
struct RadialTables {
    std::vector<double> constants;           // exponents b_n
    std::vector<double> gamma_ratios;        // Gamma(A) / Gamma(B)
    std::vector<double> log_betas;           // log(a + b_n), n only: b_n is the same in every channel
    std::vector<double> orthonormalization;  // W
    std::vector<double> powers;              // density powers (a + b_n)^-A
    std::vector<double> series_reciprocals;  // per l, kHypergeometricMaxTerms
    std::vector<double> asymptotic_factors;  // per (l, n), kAsymptoticTerms
};

RadialTables radial_tables(const LocalRadialBasisSet& set) {
    GtoChannelTables channels;
    RadialTables tables;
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

// Byte offsets of the workspace pieces, in their order.
struct WorkspaceLayout {
    std::uint64_t species = 0;
    std::uint64_t constants = 0;
    std::uint64_t gamma_ratios = 0;
    std::uint64_t log_betas = 0;
    std::uint64_t orthonormalization = 0;
    std::uint64_t powers = 0;
    std::uint64_t series_reciprocals = 0;
    std::uint64_t asymptotic_factors = 0;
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

std::uint64_t after_table(std::uint64_t offset, const std::vector<double>& table) {
    return after_piece(offset, table.size(), sizeof(double));
}

WorkspaceLayout workspace_layout(const LocalSizes& sizes, const RadialTables& tables, std::uint64_t edge_count) {
    WorkspaceLayout layout;
    layout.constants = after_piece(layout.species, sizes.species_count, sizeof(std::int32_t));
    layout.gamma_ratios = after_table(layout.constants, tables.constants);
    layout.log_betas = after_table(layout.gamma_ratios, tables.gamma_ratios);
    layout.orthonormalization = after_table(layout.log_betas, tables.log_betas);
    layout.powers = after_table(layout.orthonormalization, tables.orthonormalization);
    layout.series_reciprocals = after_table(layout.powers, tables.powers);
    layout.asymptotic_factors = after_table(layout.series_reciprocals, tables.series_reciprocals);
    layout.edge_rows = after_table(layout.asymptotic_factors, tables.asymptotic_factors);
    layout.edge_species = after_piece(
        layout.edge_rows, checked_multiply(edge_count, static_cast<std::uint64_t>(sizes.row_width)), sizeof(double));
    layout.coefficients = after_piece(layout.edge_species, edge_count, sizeof(std::int32_t));
    layout.total_bytes = after_piece(layout.coefficients, sizes.coefficient_count, sizeof(double));
    return layout;
}

// Device pointers into the workspace.
struct WorkspacePieces {
    std::int32_t* species = nullptr;
    double* constants = nullptr;
    double* gamma_ratios = nullptr;
    double* log_betas = nullptr;
    double* orthonormalization = nullptr;
    double* powers = nullptr;
    double* series_reciprocals = nullptr;
    double* asymptotic_factors = nullptr;
    double* edge_rows = nullptr;
    std::int32_t* edge_species = nullptr;
    double* coefficients = nullptr;
};

WorkspacePieces cut_workspace(void* workspace, const WorkspaceLayout& layout) {
    char* base = static_cast<char*>(workspace);
    const auto doubles = [base](std::uint64_t offset) { return reinterpret_cast<double*>(base + offset); };
    WorkspacePieces pieces;
    pieces.species = reinterpret_cast<std::int32_t*>(base + layout.species);
    pieces.constants = doubles(layout.constants);
    pieces.gamma_ratios = doubles(layout.gamma_ratios);
    pieces.log_betas = doubles(layout.log_betas);
    pieces.orthonormalization = doubles(layout.orthonormalization);
    pieces.powers = doubles(layout.powers);
    pieces.series_reciprocals = doubles(layout.series_reciprocals);
    pieces.asymptotic_factors = doubles(layout.asymptotic_factors);
    pieces.edge_rows = doubles(layout.edge_rows);
    pieces.edge_species = reinterpret_cast<std::int32_t*>(base + layout.edge_species);
    pieces.coefficients = doubles(layout.coefficients);
    return pieces;
}

template <class T>
void upload_table(T* device, const std::vector<T>& host, cudaStream_t stream, const char* message) {
    if (host.empty()) {
        return;
    }
    check_cuda(cudaMemcpyAsync(device, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice, stream), message);
}

void upload_tables(const WorkspacePieces& pieces, const std::vector<std::int32_t>& species, const RadialTables& tables,
                   cudaStream_t stream) {
    upload_table(pieces.species, species, stream, "could not upload CUDA species");
    upload_table(pieces.constants, tables.constants, stream, "could not upload CUDA radial constants");
    upload_table(pieces.gamma_ratios, tables.gamma_ratios, stream, "could not upload CUDA radial gamma ratios");
    upload_table(pieces.log_betas, tables.log_betas, stream, "could not upload CUDA radial exponent logarithms");
    upload_table(pieces.orthonormalization, tables.orthonormalization, stream,
                 "could not upload CUDA radial orthonormalization");
    upload_table(pieces.powers, tables.powers, stream, "could not upload CUDA radial powers");
    upload_table(pieces.series_reciprocals, tables.series_reciprocals, stream,
                 "could not upload CUDA radial series factors");
    upload_table(pieces.asymptotic_factors, tables.asymptotic_factors, stream,
                 "could not upload CUDA radial asymptotic factors");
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
struct LocalPlan {
    LocalSizes sizes;
    LocalRadialBasisSet basis_set;
};

LocalPlan plan_local_call(const std::vector<std::int32_t>& species, double cutoff, double density_width, int max_radial,
                          int max_angular, int kind, std::int64_t n_atoms) {
    check_local_arguments(species, max_radial, max_angular, kind);
    // An absurd order is refused before anything is sized by it.
    check_radial_count(static_cast<std::int64_t>(max_radial) + 1);
    LocalPlan plan;
    plan.sizes = local_sizes(species.size(), max_radial, max_angular, kind, n_atoms);
    plan.basis_set = build_radial_basis_set(max_radial, plan.sizes.effective_max_angular, cutoff, density_width);
    return plan;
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
        plan_local_call(options.species, options.cutoff, options.density_width, options.max_radial, options.max_angular,
                        kind, n_atoms);
        throw;
    }
}

std::vector<double> compute_local_descriptors(CudaContext& context, const DeviceBatch& batch,
                                              const NeighborGraph& graph, const std::vector<std::int32_t>& species,
                                              double cutoff, double density_width, int max_radial, int max_angular,
                                              int kind) {
    const LocalPlan plan =
        plan_local_call(species, cutoff, density_width, max_radial, max_angular, kind, batch.n_atoms);
    const LocalSizes& sizes = plan.sizes;
    const RadialTables tables = radial_tables(plan.basis_set);

    const auto edge_count = static_cast<std::uint64_t>(graph.pair_count);
    const WorkspaceLayout layout = workspace_layout(sizes, tables, edge_count);
    const WorkspacePieces pieces = cut_workspace(context.ensure_workspace(layout.total_bytes), layout);
    upload_tables(pieces, species, tables, context.stream);
    double* output = context.ensure_output(sizes.output_count);
    if (sizes.coefficient_count == 0) {
        return {};
    }

    if (edge_count > 0) {
        const ComputeEdgeBasisParams arguments{pair_graph_view(batch, graph),
                                               pieces.species,
                                               sizes.species_count,
                                               cutoff,
                                               density_width,
                                               sizes.radial_count,
                                               edge_count,
                                               pieces.edge_rows,
                                               pieces.edge_species,
                                               pieces.constants,
                                               pieces.gamma_ratios,
                                               pieces.log_betas,
                                               pieces.orthonormalization,
                                               pieces.powers,
                                               pieces.series_reciprocals,
                                               pieces.asymptotic_factors};
        launch_edge_basis(sizes.effective_max_angular, context.stream, arguments);
    }

    ComputeCoefficientsParams compute_coefficients_params{};
    compute_coefficients_params.row_offsets = graph.row_offsets;
    compute_coefficients_params.edge_species = pieces.edge_species;
    compute_coefficients_params.radial_count = sizes.radial_count;
    compute_coefficients_params.effective_max_angular = sizes.effective_max_angular;
    compute_coefficients_params.coefficients_per_atom = sizes.coefficients_per_atom;
    compute_coefficients_params.row_width = sizes.row_width;
    compute_coefficients_params.coefficient_count = sizes.coefficient_count;
    compute_coefficients_params.coefficients = pieces.coefficients;
    compute_coefficients_params.edge_rows = pieces.edge_rows;
    launch_checked("CUDA spherical coefficient kernel launch failed", compute_coefficients,
                   dim3(blocks_for(static_cast<std::int64_t>(sizes.coefficient_count), kLocalThreads)),
                   dim3(kLocalThreads), context.stream, compute_coefficients_params);

    check_cuda(cudaMemsetAsync(output, 0, sizes.output_count * sizeof(double), context.stream),
               "could not clear CUDA descriptor output");
    if (sizes.value_count > 0) {
        AssembleFeaturesParams assemble_features_params{};
        assemble_features_params.numbers = batch.numbers;
        assemble_features_params.species = pieces.species;
        assemble_features_params.species_count = sizes.species_count;
        assemble_features_params.radial_count = sizes.radial_count;
        assemble_features_params.max_angular = static_cast<std::int32_t>(max_angular);
        assemble_features_params.effective_max_angular = sizes.effective_max_angular;
        assemble_features_params.kind = static_cast<std::int32_t>(kind);
        assemble_features_params.coefficients_per_atom = sizes.coefficients_per_atom;
        assemble_features_params.feature_count = sizes.feature_count;
        assemble_features_params.block_width = sizes.block_width;
        assemble_features_params.value_count = sizes.value_count;
        assemble_features_params.coefficients = pieces.coefficients;
        assemble_features_params.output = output;
        launch_checked("CUDA local descriptor kernel launch failed", assemble_features,
                       dim3(blocks_for(static_cast<std::int64_t>(sizes.value_count), kLocalThreads)),
                       dim3(kLocalThreads), context.stream, assemble_features_params);
    }
    return context.download_output(sizes.output_count);
}

}  // namespace velloquarin::cuda
