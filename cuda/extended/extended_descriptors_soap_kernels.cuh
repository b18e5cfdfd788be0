// Device code of "SOAP": one thread per atom expands its neighbourhood into
// coefficient rows, one thread per row turns coefficients into the power
// spectrum, and one thread per value of a structure's row averages that
// column over its atoms.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "cuda/extended/extended_descriptors_soap.h"
#include "cuda/graph/pair_graph_view.h"
#include "cuda/local/spherical_math.h"

namespace velloquarin::cuda {

// Threads per block of every SOAP kernel.
constexpr int kSoapThreads = 64;
// pi^(3/2), the angular factor of the Gaussian-density integral of a GTO.
constexpr double kPiThreeHalves = 5.568327996831708;
// Below this distance a neighbour sits on the centre: only b_0 survives.
constexpr double kSoapCentreDistance = 1e-14;
// Below this Bessel argument every b_l is taken as 0.
constexpr double kSoapBesselArgument = 1e-30;
// Floor of r / r0 in the "pow" weighting, so the self pair stays finite.
constexpr double kSoapPowFloor = 1e-30;

__device__ inline std::int64_t soap_coefficient_index(int channel, int radial, int n_max, int angular_count, int lm) {
    return (static_cast<std::int64_t>(channel) * n_max + radial) * angular_count + lm;
}

// w(r) of the weighting function; x = r / r0, or 0 when r0 is not positive.
__device__ inline double soap_radial_weight(int function, double r, double r0, double c, double d, double m) {
    const double x = r0 > 0.0 ? r / r0 : 0.0;
    if (function == static_cast<int>(SoapWeighting::poly)) {
        return r > r0 ? 0.0 : c * pow(fmax(0.0, 1.0 + 2.0 * x * x * x - 3.0 * x * x), m);
    }
    if (function == static_cast<int>(SoapWeighting::pow)) {
        return c / (pow(fmax(x, kSoapPowFloor), m) + d);
    }
    if (function == static_cast<int>(SoapWeighting::exp)) {
        return c / (exp(-x) + d);
    }
    return 1.0;
}

// b_l(r, r') = exp(-a (r^2 + r'^2)) i_l(2 a r r') for l = 0 ... l_max, by
// upward recurrence from the closed forms of b_0 and b_1.
__device__ inline void soap_bessel_terms(int l_max, double a, double r, double r_prime, double* b) {
    for (int l = 0; l <= l_max; ++l) {
        b[l] = 0.0;
    }
    if (r <= kSoapCentreDistance) {
        b[0] = exp(-a * r_prime * r_prime);
        return;
    }
    const double x = a * r * r_prime;
    if (fabs(x) <= kSoapBesselArgument) {
        return;
    }
    const double e1 = exp(-a * (r_prime - r) * (r_prime - r));
    const double e2 = exp(-a * (r + r_prime) * (r + r_prime));
    b[0] = (e1 - e2) / (4.0 * x);
    if (l_max >= 1) {
        b[1] = ((e1 + e2) - 2.0 * b[0]) / (4.0 * x);
    }
    for (int l = 2; l <= l_max; ++l) {
        b[l] = fmax(0.0, b[l - 2] - (2.0 * l - 1.0) / (2.0 * x) * b[l - 1]);
    }
}

// R_il(r) of the tabulated basis for every (l, i): radial[l * n_max + i].
__device__ inline void soap_polynomial_radial(int n_max, int l_max, double a, double r, const double* grid,
                                              int grid_count, const double* quadrature_weights,
                                              const double* radial_values, double* radial) {
    for (int k = 0; k < (l_max + 1) * n_max; ++k) {
        radial[k] = 0.0;
    }
    double b[kSoapMaxAngular + 1];
    for (int g = 0; g < grid_count; ++g) {
        const double r_prime = grid[g];
        soap_bessel_terms(l_max, a, r, r_prime, b);
        const double measure = quadrature_weights[g] * r_prime * r_prime;
        for (int l = 0; l <= l_max; ++l) {
            for (int i = 0; i < n_max; ++i) {
                radial[l * n_max + i] += measure * b[l] * radial_values[static_cast<std::int64_t>(i) * grid_count + g];
            }
        }
    }
    for (int k = 0; k < (l_max + 1) * n_max; ++k) {
        radial[k] *= 4.0 * kPi;
    }
}

// R_il(r) of the GTO basis in channel l for every i: radial[i].
__device__ inline void soap_gto_radial(int n_max, int l, double a, double r, const double* alphas, const double* betas,
                                       double* radial) {
    double primitive[kSoapMaxRadial];
    const double a_power = pow(a, static_cast<double>(l));
    for (int k = 0; k < n_max; ++k) {
        const double alpha = alphas[l * n_max + k];
        const double beta = a + alpha;
        primitive[k] = a_power * pow(beta, -(l + 1.5)) * exp(-a * alpha * r * r / beta);
    }
    for (int i = 0; i < n_max; ++i) {
        double sum = 0.0;
        for (int k = 0; k < n_max; ++k) {
            sum += betas[(static_cast<std::int64_t>(l) * n_max + i) * n_max + k] * primitive[k];
        }
        radial[i] = kPiThreeHalves * sum;
    }
}

// One instance per l_max, which sizes the harmonics and radial values of one
// thread.
template <int LMax>
__global__ void __launch_bounds__(kSoapThreads, 1) soap_coefficients_kernel(const SoapCoefficientsParams params) {
    const std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= params.n_atoms) {
        return;
    }
    constexpr int l_max = LMax;
    constexpr int angular_count = (l_max + 1) * (l_max + 1);
    const std::int64_t row_width = static_cast<std::int64_t>(angular_count) * params.channel_count * params.n_max;
    double* row = params.coefficients + i * row_width;
    for (std::int64_t k = 0; k < row_width; ++k) {
        row[k] = 0.0;
    }
    const double a = 1.0 / (2.0 * params.sigma * params.sigma);
    const bool gto = params.radial_basis == static_cast<int>(SoapRadialBasis::gto);
    double legendre[(l_max + 1) * (l_max + 2) / 2];
    double harmonics[angular_count];
    double radial[(l_max + 1) * kSoapMaxRadial];

    for (std::int64_t p = params.graph.row_offsets[i]; p < params.graph.row_offsets[i + 1]; ++p) {
        const std::int32_t j = params.graph.neighbors[p];
        const int s = species_index(params.species, params.species_count, params.graph.numbers[j]);
        if (s < 0) {
            continue;
        }
        const int channel = params.channel_count == 1 ? 0 : s;
        const double r = sqrt(fmax(0.0, params.graph.squared_distances[p]));
        if (r >= params.cutoff) {
            continue;
        }
        const bool self_pair = j == i && params.graph.images[3 * p] == 0 && params.graph.images[3 * p + 1] == 0 &&
                               params.graph.images[3 * p + 2] == 0;
        const double radial_weight = params.has_w0 && self_pair ? params.w0
                                                                : soap_radial_weight(params.weighting, r, params.r0,
                                                                                     params.c, params.d, params.m);
        const double pair_weight = params.species_weights[s] * radial_weight;
        if (pair_weight == 0.0) {
            continue;
        }
        real_spherical_harmonics(l_max, params.graph.vectors[3 * p], params.graph.vectors[3 * p + 1],
                                 params.graph.vectors[3 * p + 2], legendre, harmonics);
        if (!gto) {
            soap_polynomial_radial(params.n_max, l_max, a, r, params.grid, params.grid_count, params.quadrature_weights,
                                   params.radial_values, radial);
        }
        for (int l = 0; l <= l_max; ++l) {
            double* radial_l = radial + l * params.n_max;
            double distance_power = 1.0;
            if (gto) {
                soap_gto_radial(params.n_max, l, a, r, params.alphas, params.betas, radial_l);
                distance_power = pow(r, static_cast<double>(l));
            }
            for (int n = 0; n < params.n_max; ++n) {
                const double factor = radial_l[n] * pair_weight * distance_power;
                for (int lm = l * l; lm <= l * l + 2 * l; ++lm) {
                    double& target = row[soap_coefficient_index(channel, n, params.n_max, angular_count, lm)];
                    target = fma(factor, harmonics[lm], target);
                }
            }
        }
    }
}

// One value of a structure's mean row: `item` is structure x width + column,
// so neighbouring threads read neighbouring columns. The atoms are added in
// atom order, then scaled by the reciprocal of their count; a structure
// without atoms keeps a zero.
__device__ inline void soap_structure_mean(const std::int64_t* atom_offsets, std::int64_t item, std::int64_t width,
                                           const double* atom_rows, double* out) {
    const std::int64_t structure = item / width;
    const std::int64_t column = item - structure * width;
    const std::int64_t first = atom_offsets[structure];
    const std::int64_t end = atom_offsets[structure + 1];
    double sum = 0.0;
    for (std::int64_t atom = first; atom < end; ++atom) {
        sum += atom_rows[atom * width + column];
    }
    if (end > first) {
        sum *= 1.0 / static_cast<double>(end - first);
    }
    out[item] = sum;
}

// One thread per (structure, coefficient).
__global__ void __launch_bounds__(kSoapThreads)
    soap_average_coefficients_kernel(const std::int64_t* atom_offsets, std::int64_t n_structures,
                                     std::int64_t coefficient_count, const double* coefficients,
                                     double* mean_coefficients) {
    const std::int64_t item = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (item >= n_structures * coefficient_count) {
        return;
    }
    soap_structure_mean(atom_offsets, item, coefficient_count, coefficients, mean_coefficients);
}

// One thread per (structure, feature).
__global__ void __launch_bounds__(kSoapThreads)
    soap_average_power_kernel(const std::int64_t* atom_offsets, std::int64_t n_structures, std::int64_t feature_count,
                              const double* atom_power, double* out) {
    const std::int64_t item = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (item >= n_structures * feature_count) {
        return;
    }
    soap_structure_mean(atom_offsets, item, feature_count, atom_power, out);
}

// pi sqrt(8 / (2l + 1)) sum_m first_m second_m, the m sum fused from 0.
__device__ inline double soap_power_term(int l, const double* first, const double* second) {
    double sum = 0.0;
    for (int m = 0; m <= 2 * l; ++m) {
        sum = fma(first[m], second[m], sum);
    }
    return kPi * sqrt(8.0 / (2.0 * l + 1.0)) * sum;
}

// The L1 sub-blocks of one channel pair: for each l, the radial pairs
// i1 <= i2 when `upper_pairs`, else all n^2 (i1 outer). Returns the next
// feature index.
__device__ inline std::int64_t soap_channel_pair_block(const double* row, int first_channel, int second_channel,
                                                       bool upper_pairs, int n_max, int l_max, double* out,
                                                       std::int64_t f) {
    const int angular_count = (l_max + 1) * (l_max + 1);
    for (int l = 0; l <= l_max; ++l) {
        for (int i1 = 0; i1 < n_max; ++i1) {
            const double* first = row + soap_coefficient_index(first_channel, i1, n_max, angular_count, l * l);
            for (int i2 = upper_pairs ? i1 : 0; i2 < n_max; ++i2) {
                const double* second = row + soap_coefficient_index(second_channel, i2, n_max, angular_count, l * l);
                out[f++] = soap_power_term(l, first, second);
            }
        }
    }
    return f;
}

// One instance per l_max, which sizes the channel sums of one thread.
template <int LMax>
__global__ void __launch_bounds__(kSoapThreads, 1) soap_power_kernel(const SoapPowerParams params) {
    const std::int64_t row_index = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (row_index >= params.row_count) {
        return;
    }
    constexpr int l_max = LMax;
    const double* row = params.coefficients + row_index * params.coefficient_count;
    double* target = params.out + row_index * params.feature_count;
    std::int64_t f = 0;
    if (params.compression == static_cast<int>(SoapCompression::off)) {
        for (int s1 = 0; s1 < params.species_count; ++s1) {
            for (int s2 = s1; s2 < params.species_count; ++s2) {
                f = soap_channel_pair_block(row, s1, s2, s1 == s2, params.n_max, l_max, target, f);
            }
        }
    } else if (params.compression == static_cast<int>(SoapCompression::mu2)) {
        soap_channel_pair_block(row, 0, 0, true, params.n_max, l_max, target, f);
    } else if (params.compression == static_cast<int>(SoapCompression::crossover)) {
        for (int s = 0; s < params.species_count; ++s) {
            f = soap_channel_pair_block(row, s, s, true, params.n_max, l_max, target, f);
        }
    } else {
        // "mu1nu1": the second factor sums every channel. The sum of one l
        // at a time keeps the scratch at n (2l + 1) values; the feature
        // order is species-major, so each l's features are written at their
        // offsets within every species block.
        const int angular_count = (l_max + 1) * (l_max + 1);
        const std::int64_t species_block = static_cast<std::int64_t>(l_max + 1) * params.n_max * params.n_max;
        double channel_sum[kSoapMaxRadial * (2 * l_max + 1)];
        for (int l = 0; l <= l_max; ++l) {
            const int width = 2 * l + 1;
            for (int i2 = 0; i2 < params.n_max; ++i2) {
                for (int m = 0; m < width; ++m) {
                    double sum = 0.0;
                    for (int t = 0; t < params.channel_count; ++t) {
                        sum += row[soap_coefficient_index(t, i2, params.n_max, angular_count, l * l + m)];
                    }
                    channel_sum[i2 * width + m] = sum;
                }
            }
            for (int s = 0; s < params.species_count; ++s) {
                std::int64_t g = s * species_block + static_cast<std::int64_t>(l) * params.n_max * params.n_max;
                for (int i1 = 0; i1 < params.n_max; ++i1) {
                    const double* first = row + soap_coefficient_index(s, i1, params.n_max, angular_count, l * l);
                    for (int i2 = 0; i2 < params.n_max; ++i2) {
                        target[g++] = soap_power_term(l, first, channel_sum + i2 * width);
                    }
                }
            }
        }
    }
}

}  // namespace velloquarin::cuda
