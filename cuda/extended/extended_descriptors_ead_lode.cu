// Host drivers of "EAD" and "LodeSphericalExpansion": checks, sizes, the EAD
// graph, the LODE reciprocal vectors and radial tables, the uploads of their
// states, one launch each and the download.
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "cuda/core/checked_sizes.h"
#include "cuda/core/cleared_output.h"
#include "cuda/core/result_width.h"
#include "cuda/core/device_allocation.h"
#include "cuda/core/launch.h"
#include "cuda/core/order_dispatch.h"
#include "cuda/extended/extended_descriptors_ead_lode.h"
#include "cuda/extended/extended_descriptors_ead_lode_kernels.cuh"
#include "cuda/local/gto_radial_basis.h"

namespace velloquarin::cuda {

namespace {

constexpr const char* kEadTooLarge = "CUDA EAD descriptor is too large for index types";
constexpr const char* kLodeTooLarge = "CUDA LODE descriptor is too large for index types";
constexpr const char* kOutputTooLarge = "requested CUDA output buffer is too large";
constexpr double kTwoPi = 6.283185307179586;
// Cells whose determinant is smaller have no usable reciprocal lattice.
constexpr double kSingularCellDeterminant = 1e-14;
// Candidate lattice points of one structure's reciprocal box: about 2^27
// candidates take seconds on the host and keep up to ~1 GB of vectors.
constexpr double kLodeMaxGridPoints = 134217728.0;

double dot(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

void cross(const double* a, const double* b, double* out) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

double cross_length(const double* a, const double* b) {
    double c[3];
    cross(a, b, c);
    return std::sqrt(dot(c, c));
}

// A positive, finite setting; NaN and infinity would reach an int conversion
// of the reciprocal grid or give NaN rows.
bool positive_finite(double value) { return value > 0.0 && std::isfinite(value); }

// Points along one reciprocal axis: max(1, ceil(length / V* * k_cutoff)).
double axis_count(double face, double reciprocal_volume, double k_cutoff) {
    const double count = std::ceil((face / reciprocal_volume) * k_cutoff);
    if (!std::isfinite(count) || count > static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        throw CudaOutOfMemory("CUDA LODE reciprocal grid is too large");
    }
    return count < 1.0 ? 1.0 : count;
}

LodeRadialTables lode_radial_tables(std::int32_t radial_count, double radius, int max_angular) {
    LodeRadialTables tables;
    for (int l = 0; l <= max_angular; ++l) {
        const GtoRadialBasis basis(radial_count, radius, l);
        if (l == 0) {
            tables.widths = basis.widths;
            tables.prefactors = basis.prefactors;
        }
        append_channel_tables(tables, basis);
    }
    return tables;
}

// A table of the batch, into an array that grows only.
template <class Element>
void upload_batch_table(DeviceAllocation<Element>& target, const std::vector<Element>& host, cudaStream_t stream,
                        const char* message) {
    upload_into(target, host.data(), host.size(), stream, GrowthMessages{message, message, nullptr}, message);
}

void upload_lode_k_tables(CudaContext& context, LodeState& state, LodeKTables k_tables) {
    // The previous call's copies have passed: its download waited for them.
    state.k_tables = std::move(k_tables);
    LodeDeviceTables& tables = state.tables;
    upload_batch_table(tables.k_offsets, state.k_tables.offsets, context.stream, "could not upload LODE k offsets");
    upload_batch_table(tables.k_vectors, state.k_tables.vectors, context.stream, "could not upload LODE k vectors");
    upload_batch_table(tables.k_norms, state.k_tables.norms, context.stream, "could not upload LODE k norms");
}

}  // namespace

// ------------------------------------------------------------------ EAD

void check_ead_settings(const EadSettings& settings) {
    if (settings.max_angular < 0 || settings.max_angular > kEadMaxAngular || settings.cutoff <= 0.0 ||
        settings.eta.empty() || settings.centers.empty()) {
        throw std::invalid_argument("invalid CUDA EAD parameters");
    }
}

std::int64_t ead_feature_count(const EadSettings& settings) {
    const std::int64_t eta = checked_int32(settings.eta.size(), kEadTooLarge);
    const std::int64_t centers = checked_int32(settings.centers.size(), kEadTooLarge);
    return checked_multiply(checked_multiply(centers, std::int64_t{settings.max_angular} + 1, kEadTooLarge), eta,
                            kEadTooLarge);
}

void build_ead_graph(CudaContext& context, const DeviceBatch& batch, NeighborGraph& graph, const StructureBatch& host,
                     const EadSettings& settings) {
    build_neighbor_graph(graph, context, batch, host, settings.cutoff, /*image_tie_break=*/true,
                         /*float32_vectors=*/false, /*include_self=*/false, /*wrap_positions=*/true,
                         /*inclusive_cutoff=*/true, GraphOrdering::dpa);
}

void build_ead_state(CudaContext& context, EadState& state) {
    const EadSettings& settings = state.settings;
    EadDeviceTables& tables = state.tables;
    tables.eta = upload_device(settings.eta, context.stream, "could not upload EAD eta");
    tables.centers = upload_device(settings.centers, context.stream, "could not upload EAD centers");

    EadParams& kernel = state.kernel;
    kernel.cutoff = settings.cutoff;
    kernel.eta = tables.eta.get();
    kernel.eta_count = static_cast<std::int32_t>(settings.eta.size());
    kernel.centers = tables.centers.get();
    kernel.center_count = static_cast<std::int32_t>(settings.centers.size());
    kernel.max_angular = settings.max_angular;
}

HostValues compute_ead_values(CudaContext& context, const DeviceBatch& batch, const NeighborGraph& graph,
                              const StructureBatch& host, const EadState& state) {
    const std::int64_t feature_count = ead_feature_count(state.settings);
    const std::int64_t value_count = checked_multiply(host.n_atoms, feature_count, kOutputTooLarge);
    double* output = cleared_output(context, value_count, "could not clear CUDA EAD output");
    if (value_count > 0) {
        EadParams ead_params = state.kernel;
        ead_params.graph = pair_graph_view(batch, graph);
        ead_params.n_atoms = host.n_atoms;
        ead_params.out = output;
        launch_checked("CUDA EAD kernel launch failed", ead_kernel, dim3(blocks_for(host.n_atoms, kEadThreads)),
                       dim3(kEadThreads), context.stream, ead_params);
    }
    return context.download_output(static_cast<std::uint64_t>(value_count));
}

// ------------------------------------------------------------------ LODE

void check_lode_settings(const LodeSettings& settings) {
    if (!positive_finite(settings.cutoff) || !positive_finite(settings.density_width) || settings.max_radial < 0 ||
        settings.max_angular < 0 || settings.max_angular > kLodeMaxAngular || !positive_finite(settings.k_cutoff) ||
        settings.exponent < kLodeMinExponent || settings.exponent > kLodeMaxExponent ||
        !positive_finite(settings.radial_radius)) {
        throw std::invalid_argument("invalid CUDA LODE parameters");
    }
}

std::int64_t lode_feature_count(const LodeSettings& settings) {
    const std::int64_t species = checked_int32(settings.species.size(), kLodeTooLarge);
    const std::int64_t radial = std::int64_t{settings.max_radial} + 1;
    const std::int64_t channels = (std::int64_t{settings.max_angular} + 1) * (settings.max_angular + 1);
    return checked_multiply(checked_multiply(species * species, radial, kLodeTooLarge), channels, kLodeTooLarge);
}

void invert_cell_matrix(const double* a, double* inv) {
    const double det =
        (a[4] * a[8] - a[5] * a[7]) * a[0] - (a[3] * a[8] - a[6] * a[5]) * a[1] + (a[3] * a[7] - a[6] * a[4]) * a[2];
    if (!std::isfinite(det) || std::fabs(det) < kSingularCellDeterminant) {
        throw std::invalid_argument("cell matrix is singular");
    }
    inv[0] = (a[8] * a[4] - a[5] * a[7]) / det;
    inv[1] = (a[2] * a[7] - a[8] * a[1]) / det;
    inv[2] = (a[5] * a[1] - a[4] * a[2]) / det;
    inv[3] = (a[5] * a[6] - a[3] * a[8]) / det;
    inv[4] = (a[8] * a[0] - a[6] * a[2]) / det;
    inv[5] = (a[3] * a[2] - a[5] * a[0]) / det;
    inv[6] = (a[3] * a[7] - a[6] * a[4]) / det;
    inv[7] = (a[6] * a[1] - a[0] * a[7]) / det;
    inv[8] = (a[4] * a[0] - a[3] * a[1]) / det;
}

std::vector<LodeKVector> lode_reciprocal_vectors(const double* cell, double k_cutoff) {
    double inv[9];
    invert_cell_matrix(cell, inv);
    const double b1[3] = {kTwoPi * inv[0], kTwoPi * inv[3], kTwoPi * inv[6]};
    const double b2[3] = {kTwoPi * inv[1], kTwoPi * inv[4], kTwoPi * inv[7]};
    const double b3[3] = {kTwoPi * inv[2], kTwoPi * inv[5], kTwoPi * inv[8]};
    double b23[3];
    cross(b2, b3, b23);
    const double reciprocal_volume = std::fabs(dot(b1, b23));
    const double c1 = axis_count(std::sqrt(dot(b23, b23)), reciprocal_volume, k_cutoff);
    const double c2 = axis_count(cross_length(b3, b1), reciprocal_volume, k_cutoff);
    const double c3 = axis_count(cross_length(b1, b2), reciprocal_volume, k_cutoff);
    if ((2.0 * c1 + 1.0) * (2.0 * c2 + 1.0) * (2.0 * c3 + 1.0) > kLodeMaxGridPoints) {
        throw CudaOutOfMemory("CUDA LODE reciprocal grid is too large");
    }
    const int n1 = static_cast<int>(c1);
    const int n2 = static_cast<int>(c2);
    const int n3 = static_cast<int>(c3);
    const double limit = k_cutoff * k_cutoff;

    std::vector<LodeKVector> list;
    auto visit = [&](int i, int j, int l) {
        LodeKVector vector;
        for (int axis = 0; axis < 3; ++axis) {
            vector.k[axis] = i * b1[axis] + j * b2[axis] + l * b3[axis];
        }
        const double squared = dot(vector.k, vector.k);
        if (limit > squared) {
            vector.norm = std::sqrt(squared);
            list.push_back(vector);
        }
    };
    // One of every +-k pair: the half-space i > 0, or i = 0 and j > 0, or
    // i = j = 0 and l > 0.
    for (int l = 1; l <= n3; ++l) {
        visit(0, 0, l);
    }
    for (int j = 1; j <= n2; ++j) {
        for (int l = -n3; l <= n3; ++l) {
            visit(0, j, l);
        }
    }
    for (int i = 1; i <= n1; ++i) {
        for (int j = -n2; j <= n2; ++j) {
            for (int l = -n3; l <= n3; ++l) {
                visit(i, j, l);
            }
        }
    }
    return list;
}

LodeKTables lode_k_tables(const StructureBatch& host, double k_cutoff) {
    LodeKTables tables;
    tables.offsets.push_back(0);
    for (std::int64_t j = 0; j < host.n_structures; ++j) {
        const std::vector<LodeKVector> list = lode_reciprocal_vectors(host.cells + 9 * j, k_cutoff);
        if (list.empty()) {
            throw std::invalid_argument("no LODE reciprocal vectors for the current cell and k_cutoff");
        }
        for (const LodeKVector& vector : list) {
            tables.vectors.insert(tables.vectors.end(), vector.k, vector.k + 3);
            tables.norms.push_back(vector.norm);
        }
        tables.offsets.push_back(tables.offsets.back() + static_cast<std::int64_t>(list.size()));
    }
    return tables;
}

void build_lode_state(CudaContext& context, const StructureBatch& host, LodeState& state, LodeKTables k_tables) {
    const LodeSettings& settings = state.settings;
    const std::int64_t radial_count = std::int64_t{settings.max_radial} + 1;
    state.radial =
        lode_radial_tables(static_cast<std::int32_t>(radial_count), settings.radial_radius, settings.max_angular);
    check_result_width(host.n_atoms, lode_feature_count(settings));

    LodeDeviceTables& tables = state.tables;
    const LodeRadialTables& radial = state.radial;
    tables.species = upload_device(settings.species, context.stream, "could not upload LODE species");
    upload_lode_k_tables(context, state, std::move(k_tables));
    tables.widths = upload_device(radial.widths, context.stream, "could not upload LODE radial widths");
    tables.prefactors = upload_device(radial.prefactors, context.stream, "could not upload LODE radial prefactors");
    tables.gamma_values = upload_device(radial.gamma_values, context.stream, "could not upload LODE gamma values");
    tables.gamma_denominators =
        upload_device(radial.gamma_denominators, context.stream, "could not upload LODE gamma denominators");
    tables.orthonormalization =
        upload_device(radial.orthonormalization, context.stream, "could not upload LODE radial orthonormalization");

    LodeExactParams& kernel = state.kernel;
    kernel.species = tables.species.get();
    kernel.species_count = static_cast<std::int32_t>(settings.species.size());
    kernel.radial_count = static_cast<std::int32_t>(radial_count);
    kernel.density_width = settings.density_width;
    kernel.exponent = settings.exponent;
    kernel.widths = tables.widths.get();
    kernel.prefactors = tables.prefactors.get();
    kernel.gamma_values = tables.gamma_values.get();
    kernel.gamma_denominators = tables.gamma_denominators.get();
    kernel.orthonormalization = tables.orthonormalization.get();
    kernel.feature_count = lode_feature_count(settings);
}

void reuse_lode_state(CudaContext& context, const StructureBatch& host, LodeState& state, LodeKTables k_tables) {
    check_result_width(host.n_atoms, state.kernel.feature_count);
    upload_lode_k_tables(context, state, std::move(k_tables));
}

HostValues compute_lode_values(CudaContext& context, const DeviceBatch& batch, const StructureBatch& host,
                               const LodeState& state) {
    const std::int64_t value_count = checked_multiply(host.n_atoms, state.kernel.feature_count, kOutputTooLarge);
    double* output = cleared_output(context, value_count, "could not clear CUDA LODE output");
    if (value_count > 0) {
        with_order<kLodeMaxAngular>(state.settings.max_angular, [&](auto order) {
            LodeExactParams lode_exact_params = state.kernel;
            lode_exact_params.numbers = batch.numbers;
            lode_exact_params.positions = batch.positions;
            lode_exact_params.offsets = batch.offsets;
            // Growth may have moved the batch's tables.
            lode_exact_params.k_offsets = state.tables.k_offsets.get();
            lode_exact_params.k_vectors = state.tables.k_vectors.get();
            lode_exact_params.k_norms = state.tables.k_norms.get();
            lode_exact_params.cells = batch.cells;
            lode_exact_params.n_structures = host.n_structures;
            lode_exact_params.n_atoms = host.n_atoms;
            lode_exact_params.out = output;
            launch_checked("CUDA LODE kernel launch failed", lode_exact_kernel<decltype(order)::value>,
                           dim3(blocks_for(host.n_atoms, kLodeThreads)), dim3(kLodeThreads), context.stream,
                           lode_exact_params);
        });
    }
    return context.download_output(static_cast<std::uint64_t>(value_count));
}

}  // namespace velloquarin::cuda
