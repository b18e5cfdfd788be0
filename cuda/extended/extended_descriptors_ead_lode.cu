// Host drivers of "EAD" and "LodeSphericalExpansion": checks, sizes, the EAD
// graph, the LODE reciprocal vectors and radial tables, uploads, one launch
// each and the download.
#include <cmath>
#include <limits>
#include <stdexcept>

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

// The radial tables of every channel: widths and prefactors of l = 0, the
// gamma tables and orthonormalization rows of each l (the exponents are not
// needed by the LODE kernel).
struct LodeRadialTables : GtoChannelTables {
    std::vector<double> widths;
    std::vector<double> prefactors;
};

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

struct LodeKTables {
    std::vector<std::int64_t> offsets;
    std::vector<double> vectors;
    std::vector<double> norms;
};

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

std::vector<double> compute_ead_values(CudaContext& context, const DeviceBatch& batch, NeighborGraph& graph,
                                       const StructureBatch& host, const EadSettings& settings) {
    const std::int64_t feature_count = ead_feature_count(settings);
    build_neighbor_graph(graph, context, batch, host, settings.cutoff, /*image_tie_break=*/true,
                         /*float32_vectors=*/false, /*include_self=*/false, /*wrap_positions=*/true,
                         /*inclusive_cutoff=*/true, GraphOrdering::dpa);

    const DeviceAllocation<double> eta = upload_device(settings.eta, context.stream, "could not upload EAD eta");
    const DeviceAllocation<double> centers =
        upload_device(settings.centers, context.stream, "could not upload EAD centers");

    const std::int64_t value_count = checked_multiply(host.n_atoms, feature_count, kOutputTooLarge);
    double* output = cleared_output(context, value_count, "could not clear CUDA EAD output");
    if (value_count > 0) {
        EadParams ead_params{};
        ead_params.graph = pair_graph_view(batch, graph);
        ead_params.cutoff = settings.cutoff;
        ead_params.eta = eta.get();
        ead_params.eta_count = static_cast<std::int32_t>(settings.eta.size());
        ead_params.centers = centers.get();
        ead_params.center_count = static_cast<std::int32_t>(settings.centers.size());
        ead_params.max_angular = settings.max_angular;
        ead_params.n_atoms = host.n_atoms;
        ead_params.out = output;
        launch_checked("CUDA EAD kernel launch failed", ead_kernel, dim3(blocks_for(host.n_atoms, kEadThreads)),
                       dim3(kEadThreads), context.stream, ead_params);
    }
    // The copy waits for the stream, so the parameter arrays outlive the kernel.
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

std::vector<double> compute_lode_values(CudaContext& context, const DeviceBatch& batch, const StructureBatch& host,
                                        const LodeSettings& settings) {
    const std::int64_t feature_count = lode_feature_count(settings);
    const LodeKTables k_tables = lode_k_tables(host, settings.k_cutoff);
    const std::int64_t radial_count = std::int64_t{settings.max_radial} + 1;
    check_radial_count(radial_count);
    const LodeRadialTables radial =
        lode_radial_tables(static_cast<std::int32_t>(radial_count), settings.radial_radius, settings.max_angular);
    check_result_width(host.n_atoms, feature_count);

    const DeviceAllocation<std::int32_t> species =
        upload_device(settings.species, context.stream, "could not upload LODE species");
    const DeviceAllocation<std::int64_t> k_offsets =
        upload_device(k_tables.offsets, context.stream, "could not upload LODE k offsets");
    const DeviceAllocation<double> k_vectors =
        upload_device(k_tables.vectors, context.stream, "could not upload LODE k vectors");
    const DeviceAllocation<double> k_norms =
        upload_device(k_tables.norms, context.stream, "could not upload LODE k norms");
    const DeviceAllocation<double> widths =
        upload_device(radial.widths, context.stream, "could not upload LODE radial widths");
    const DeviceAllocation<double> prefactors =
        upload_device(radial.prefactors, context.stream, "could not upload LODE radial prefactors");
    const DeviceAllocation<double> gamma_values =
        upload_device(radial.gamma_values, context.stream, "could not upload LODE gamma values");
    const DeviceAllocation<double> gamma_denominators =
        upload_device(radial.gamma_denominators, context.stream, "could not upload LODE gamma denominators");
    const DeviceAllocation<double> orthonormalization =
        upload_device(radial.orthonormalization, context.stream, "could not upload LODE radial orthonormalization");

    const std::int64_t value_count = checked_multiply(host.n_atoms, feature_count, kOutputTooLarge);
    double* output = cleared_output(context, value_count, "could not clear CUDA LODE output");
    if (value_count > 0) {
        with_order<kLodeMaxAngular>(settings.max_angular, [&](auto order) {
            LodeExactParams lode_exact_params{};
            lode_exact_params.numbers = batch.numbers;
            lode_exact_params.positions = batch.positions;
            lode_exact_params.offsets = batch.offsets;
            lode_exact_params.species = species.get();
            lode_exact_params.species_count = static_cast<std::int32_t>(settings.species.size());
            lode_exact_params.radial_count = static_cast<std::int32_t>(radial_count);
            lode_exact_params.density_width = settings.density_width;
            lode_exact_params.exponent = settings.exponent;
            lode_exact_params.k_offsets = k_offsets.get();
            lode_exact_params.k_vectors = k_vectors.get();
            lode_exact_params.k_norms = k_norms.get();
            lode_exact_params.widths = widths.get();
            lode_exact_params.prefactors = prefactors.get();
            lode_exact_params.gamma_values = gamma_values.get();
            lode_exact_params.gamma_denominators = gamma_denominators.get();
            lode_exact_params.orthonormalization = orthonormalization.get();
            lode_exact_params.cells = batch.cells;
            lode_exact_params.n_structures = host.n_structures;
            lode_exact_params.n_atoms = host.n_atoms;
            lode_exact_params.feature_count = feature_count;
            lode_exact_params.out = output;
            launch_checked("CUDA LODE kernel launch failed", lode_exact_kernel<decltype(order)::value>,
                           dim3(blocks_for(host.n_atoms, kLodeThreads)), dim3(kLodeThreads), context.stream,
                           lode_exact_params);
        });
    }
    // The copy waits for the stream, so the tables outlive the kernel.
    return context.download_output(static_cast<std::uint64_t>(value_count));
}

}  // namespace velloquarin::cuda
