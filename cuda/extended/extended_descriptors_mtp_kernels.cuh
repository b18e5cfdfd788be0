// Device code of the "MTP" evaluators: one thread per atom fills the atom's
// moments (MLIP-2) or evaluator slots (MLIP-4) in its workspace slice from
// its neighbour row, combines them and writes its descriptor row.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "cuda/extended/extended_descriptors_mtp.h"
#include "cuda/graph/pair_graph_view.h"
#include "cuda/local/spherical_math.h"

namespace velloquarin::cuda {

// Threads per block of both evaluator kernels.
constexpr int kMtpThreads = 64;
// Per-thread scratch of the MLIP-2 kernel: the largest trained MLIP-2
// potentials use far fewer basis and radial functions than these.
constexpr std::int32_t kMaxMlip2BasisSize = 128;
constexpr std::int32_t kMaxMlip2RadialFunctions = 64;
// Moments held per atom by MLIP-2 and slots by MLIP-4: the workspace holds
// this many float64 values per atom at most.
constexpr std::int64_t kMaxMtpMoments = 65536;
// Per-thread scratch of the MLIP-4 kernel.
constexpr std::int32_t kMaxMlip4BasisSize = 64;
constexpr std::int32_t kMaxMlip4RadialFunctions = 32;
// Euler's number and the first basis factor of the core-switched recurrence.
constexpr double kMtpEuler = 2.718281828459045;
constexpr double kMtpCoreFirstFactor = 102.29506754983308;
constexpr double kMtpCoreValue = 2.5;
// Squared distances up to this multiple of r_min² sit inside the core.
constexpr double kMtpCoreRadiusFactor = 1.02;

// base^exponent by repeated multiplication from 1; 1 for exponents below 1.
__device__ inline double mtp_power(double base, std::int32_t exponent) {
    double value = 1.0;
    for (std::int32_t n = 0; n < exponent; ++n) {
        value *= base;
    }
    return value;
}

__device__ inline bool mtp_is_self_pair(const std::int32_t* neighbors, const std::int32_t* images, std::int64_t e,
                                        std::int64_t i) {
    return neighbors[e] == i && images[3 * e] == 0 && images[3 * e + 1] == 0 && images[3 * e + 2] == 0;
}

// Q_0 = d², Q_1 = d² ξ, Q_k = 2ξ Q_(k-1) - Q_(k-2): d² times the Chebyshev
// polynomials of ξ.
__device__ inline void mtp_chebyshev_basis(double xi, double d, std::int32_t basis_size, double* basis) {
    basis[0] = d * d;
    if (basis_size >= 2) {
        basis[1] = d * d * xi;
    }
    for (std::int32_t k = 2; k < basis_size; ++k) {
        basis[k] = 2.0 * xi * basis[k - 1] - basis[k - 2];
    }
}

// R_f = Σ_k c[((t S + s) F_r + f) B + k] Q_k.
__device__ inline void mtp_radial_functions(const double* coefficients, std::int64_t pair_block,
                                            std::int32_t radial_funcs_count, std::int32_t basis_size,
                                            const double* basis, double* radial) {
    for (std::int32_t f = 0; f < radial_funcs_count; ++f) {
        const double* c = coefficients + (pair_block * radial_funcs_count + f) * basis_size;
        double sum = 0.0;
        for (std::int32_t k = 0; k < basis_size; ++k) {
            sum += c[k] * basis[k];
        }
        radial[f] = sum;
    }
}

__global__ void __launch_bounds__(kMtpThreads, 1) mtp2_cuda_kernel(const Mtp2CudaParams params) {
    const std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= params.n_atoms || params.moments_count > kMaxMtpMoments) {
        return;
    }
    const std::int32_t t = species_index(params.species, params.species_count, params.graph.numbers[i]);
    if (t < 0) {
        return;
    }
    double basis[kMaxMlip2BasisSize] = {};
    double radial[kMaxMlip2RadialFunctions] = {};
    double* moments = params.workspace + i * params.moments_count;
    for (std::int32_t m = 0; m < params.moments_count; ++m) {
        moments[m] = 0.0;
    }

    for (std::int64_t e = params.graph.row_offsets[i]; e < params.graph.row_offsets[i + 1]; ++e) {
        if (mtp_is_self_pair(params.graph.neighbors, params.graph.images, e, i)) {
            continue;
        }
        const double r = sqrt(fmax(params.graph.squared_distances[e], 0.0));
        if (r <= 0.0 || r > params.r_max) {
            continue;
        }
        const std::int32_t s =
            species_index(params.species, params.species_count, params.graph.numbers[params.graph.neighbors[e]]);
        if (s < 0) {
            continue;
        }
        const double basis_r = params.repulsive ? fmax(r, params.r_min) : r;
        const double xi = (2.0 * basis_r - (params.r_min + params.r_max)) / (params.r_max - params.r_min);
        mtp_chebyshev_basis(xi, basis_r - params.r_max, params.basis_size, basis);
        for (std::int32_t k = 0; k < params.basis_size; ++k) {
            basis[k] *= params.scaling;
        }
        mtp_radial_functions(params.coefficients, static_cast<std::int64_t>(t) * params.species_count + s,
                             params.radial_funcs_count, params.basis_size, basis, radial);
        const double x = params.graph.vectors[3 * e];
        const double y = params.graph.vectors[3 * e + 1];
        const double z = params.graph.vectors[3 * e + 2];
        for (std::int64_t b = 0; b < params.basic_count; ++b) {
            const std::int32_t* row = params.basic + 4 * b;
            if (row[0] < 0 || row[0] >= params.radial_funcs_count) {
                continue;
            }
            const double angular = (radial[row[0]] * mtp_power(x, row[1])) * mtp_power(y, row[2]);
            moments[b] += angular * mtp_power(z, row[3]) / mtp_power(r, row[1] + row[2] + row[3]);
        }
    }

    for (std::int64_t p = 0; p < params.times_count; ++p) {
        const std::int32_t* row = params.times + 4 * p;
        const bool in_range = row[0] >= 0 && row[0] < params.moments_count && row[1] >= 0 &&
                              row[1] < params.moments_count && row[3] >= 0 && row[3] < params.moments_count;
        if (in_range) {
            moments[row[3]] = (moments[row[0]] * static_cast<double>(row[2])) * moments[row[1]] + moments[row[3]];
        }
    }

    double* out_row = params.out + i * params.feature_count;
    out_row[0] = 1.0;
    for (std::int64_t q = 0; q + 1 < params.feature_count; ++q) {
        if (params.mapping[q] >= 0 && params.mapping[q] < params.moments_count) {
            out_row[1 + q] = moments[params.mapping[q]];
        }
    }
}

// The MLIP-4 basis of one pair by its radial kind; values a kind does not
// write keep what the previous pair left.
__device__ inline void mlip4_basis(std::int32_t kind, std::int32_t basis_size, double q, double r, double r_min,
                                   double r_max, double maxdist_sq, double maxdist_sq_minus_eps, double exp_ratio,
                                   double zeroth, const double* recurrence, const double* damped, std::int32_t t,
                                   std::int32_t s, double* basis) {
    if (kind == 0) {
        if (q < maxdist_sq_minus_eps) {
            const double x = q / maxdist_sq;
            basis[0] = zeroth * exp(exp_ratio / (1.0 - x));
            for (std::int32_t k = 1; k < basis_size; ++k) {
                const double* h = recurrence + 3 * (k - 1);
                const double before = k >= 2 ? basis[k - 2] : 0.0;
                basis[k] = h[0] * ((x + h[1]) * basis[k - 1] + h[2] * before);
            }
        } else {
            for (std::int32_t k = 0; k < basis_size; ++k) {
                basis[k] = 0.0;
            }
        }
    } else if (kind == 1) {
        if (q < maxdist_sq) {
            mtp_chebyshev_basis((2.0 * r - (r_min + r_max)) / (r_max - r_min), r - r_max, basis_size, basis);
        } else {
            for (std::int32_t k = 0; k < basis_size; ++k) {
                basis[k] = 0.0;
            }
        }
    } else if (kind == 2) {
        if (q <= kMtpCoreRadiusFactor * r_min * r_min) {
            basis[0] = kMtpCoreValue;
            for (std::int32_t k = 1; k < basis_size; ++k) {
                basis[k] = 0.0;
            }
        } else if (q >= maxdist_sq) {
            for (std::int32_t k = 0; k < basis_size; ++k) {
                basis[k] = 0.0;
            }
        } else {
            const double u = r_min * r_min / q;
            const double w = exp(1.0 / (u - 1.0));
            const double g = 1.0 - kMtpEuler * w;
            basis[0] = kMtpCoreValue * (g * g * g);
            if (basis_size >= 2) {
                basis[1] = kMtpCoreFirstFactor * (u * u * u) * w;
            }
            for (std::int32_t k = 2; k < basis_size; ++k) {
                const double* h = recurrence + 3 * (k - 1);
                const double before = k - 2 >= 1 ? basis[k - 2] : 0.0;
                basis[k] = h[0] * ((u + h[1]) * basis[k - 1] + h[2] * before);
            }
        }
    } else {
        const double rho = damped[0] * (damped[2 + t] + damped[2 + s]) + damped[1];
        basis[0] = 100.0 / (mtp_power(r, 6) + mtp_power(rho, 6));
        if (basis_size >= 2) {
            basis[1] = 100.0 / (mtp_power(r, 8) + mtp_power(rho, 8));
        }
    }
}

__global__ void __launch_bounds__(kMtpThreads, 1) mtp4_cuda_kernel(const Mtp4CudaParams params) {
    const std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= params.n_atoms || params.slot_count > kMaxMtpMoments) {
        return;
    }
    const std::int32_t t = species_index(params.species, params.species_count, params.graph.numbers[i]);
    if (t < 0) {
        return;
    }
    double basis[kMaxMlip4BasisSize] = {};
    double radial[kMaxMlip4RadialFunctions] = {};
    double* slots = params.workspace + i * params.slot_count;
    for (std::int64_t v = 0; v < params.slot_count; ++v) {
        slots[v] = 0.0;
    }

    for (std::int64_t e = params.graph.row_offsets[i]; e < params.graph.row_offsets[i + 1]; ++e) {
        if (mtp_is_self_pair(params.graph.neighbors, params.graph.images, e, i)) {
            continue;
        }
        const double q = fmax(params.graph.squared_distances[e], 0.0);
        const double r = sqrt(q);
        if (r <= 0.0 || r > params.r_max) {
            continue;
        }
        const std::int32_t s =
            species_index(params.species, params.species_count, params.graph.numbers[params.graph.neighbors[e]]);
        if (s < 0) {
            continue;
        }
        mlip4_basis(params.radial_kind, params.basis_size, q, r, params.r_min, params.r_max, params.maxdist_sq,
                    params.maxdist_sq_minus_eps, params.exp_ratio, params.zeroth, params.recurrence, params.damped, t,
                    s, basis);
        mtp_radial_functions(params.parameters, static_cast<std::int64_t>(t) * params.species_count + s,
                             params.radial_funcs_count, params.basis_size, basis, radial);
        for (std::int32_t f = 0; f < params.radial_funcs_count; ++f) {
            radial[f] *= params.radial_scaling;
        }
        const double x = params.graph.vectors[3 * e];
        const double y = params.graph.vectors[3 * e + 1];
        const double z = params.graph.vectors[3 * e + 2];
        for (std::int64_t b = 0; b < params.moment_count; ++b) {
            const std::int32_t* row = params.moment_rows + 4 * b;
            if (row[3] > 1 || row[0] < 0 || row[0] >= params.radial_funcs_count) {
                continue;
            }
            const double z_factor = row[3] >= 1 ? z : 1.0;
            const double angular = (mtp_power(x, row[1]) * mtp_power(y, row[2])) * z_factor;
            slots[b] += angular * radial[row[0]] / mtp_power(r, row[1] + row[2] + row[3]);
        }
    }

    for (std::int64_t v = 0; v < params.slot_count; ++v) {
        if (params.kinds[v] == 0) {
            continue;
        }
        double sum = 0.0;
        if (params.kinds[v] == 1) {
            for (std::int64_t j = 0; j < 3; ++j) {
                const std::int32_t id = params.linear_ids[3 * v + j];
                if (id >= 0) {
                    sum += params.linear_coefficients[3 * v + j] * slots[id];
                }
            }
        } else {
            for (std::int64_t p = params.product_offsets[v]; p < params.product_offsets[v + 1]; ++p) {
                sum +=
                    (params.product_coefficients[p] * slots[params.product_left[p]]) * slots[params.product_right[p]];
            }
        }
        slots[v] = sum;
    }

    double* out_row = params.out + i * params.feature_count;
    for (std::int64_t c = 0; c < params.feature_count; ++c) {
        out_row[c] = slots[params.output_ids[c]];
    }
}

}  // namespace velloquarin::cuda
