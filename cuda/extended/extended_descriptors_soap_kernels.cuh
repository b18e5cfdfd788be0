// Device code of "SOAP": one thread per atom expands its neighbourhood into
// coefficient rows, one thread per feature of a row turns coefficients into
// the power spectrum, and one thread per value of a structure's row averages
// that column over its atoms, through ordered sums of runs of atoms on large
// structures.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "cuda/extended/extended_descriptors_soap.h"
#include "cuda/extended/extended_ordered_sums_kernels.cuh"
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
// The host checks the settings with it too.
__host__ __device__ inline double soap_radial_weight(int function, double r, double r0, double c, double d, double m) {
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

// a = 1 / (2 sigma^2) of the Gaussian density.
__host__ __device__ inline double soap_gaussian_exponent(double sigma) { return 1.0 / (2.0 * sigma * sigma); }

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
    const double a = soap_gaussian_exponent(params.sigma);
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
// so neighbouring threads read neighbouring columns. The ordered sum of the
// structure's atoms (or of their runs and groups), then scaled by the
// reciprocal of their count; a structure without atoms keeps a zero.
__device__ inline void soap_structure_mean(const OrderedSumStep& means, const std::int64_t* atom_offsets) {
    std::int64_t structure = 0;
    std::int64_t column = 0;
    if (!ordered_step_value(means, structure, column)) {
        return;
    }
    double sum = ordered_step_sum(means, structure, structure, column);
    const std::int64_t atoms = atom_offsets[structure + 1] - atom_offsets[structure];
    if (atoms > 0) {
        sum *= 1.0 / static_cast<double>(atoms);
    }
    means.out[structure * means.width + column] = sum;
}

// One thread per (structure, coefficient).
__global__ void __launch_bounds__(kSoapThreads)
    soap_average_coefficients_kernel(const OrderedSumStep means, const std::int64_t* atom_offsets) {
    soap_structure_mean(means, atom_offsets);
}

// One thread per (structure, feature).
__global__ void __launch_bounds__(kSoapThreads)
    soap_average_power_kernel(const OrderedSumStep means, const std::int64_t* atom_offsets) {
    soap_structure_mean(means, atom_offsets);
}

// pi sqrt(8 / (2l + 1)), the factor of every power term of order l.
__device__ inline double soap_power_scale(int l) { return kPi * sqrt(8.0 / (2.0 * l + 1.0)); }

// pi sqrt(8 / (2l + 1)) sum_m first_m second_m, the m sum fused from 0.
__device__ inline double soap_power_term(int l, const double* first, const double* second) {
    double sum = 0.0;
    for (int m = 0; m <= 2 * l; ++m) {
        sum = fma(first[m], second[m], sum);
    }
    return soap_power_scale(l) * sum;
}

// The "mu1nu1" term: the second factor of each m sums channels 0 ... C - 1
// of `second` (channel 0's coefficient) in order, `channel_stride` apart.
__device__ inline double soap_channel_sum_power_term(int l, const double* first, const double* second,
                                                     std::int64_t channel_stride, int channel_count) {
    double sum = 0.0;
    for (int m = 0; m <= 2 * l; ++m) {
        double channel_sum = 0.0;
        for (int t = 0; t < channel_count; ++t) {
            channel_sum += second[t * channel_stride + m];
        }
        sum = fma(first[m], channel_sum, sum);
    }
    return soap_power_scale(l) * sum;
}

// What one feature multiplies: order l, then channel and radial index of
// each factor.
struct SoapPowerFeature {
    int l;
    int first_channel;
    int second_channel;
    int i1;
    int i2;
};

// Feature k of one channel pair's block: L1 sub-blocks, one per l, of the
// radial pairs i1 <= i2 when `upper_pairs`, else all n^2 (i1 outer).
__device__ inline SoapPowerFeature soap_channel_pair_feature(std::int64_t k, int first_channel, int second_channel,
                                                             bool upper_pairs, int n_max) {
    const int sub_block = upper_pairs ? n_max * (n_max + 1) / 2 : n_max * n_max;
    SoapPowerFeature feature{static_cast<int>(k / sub_block), first_channel, second_channel, 0, 0};
    int pair = static_cast<int>(k - static_cast<std::int64_t>(feature.l) * sub_block);
    if (!upper_pairs) {
        feature.i1 = pair / n_max;
        feature.i2 = pair - feature.i1 * n_max;
        return feature;
    }
    while (pair >= n_max - feature.i1) {
        pair -= n_max - feature.i1;
        ++feature.i1;
    }
    feature.i2 = feature.i1 + pair;
    return feature;
}

// Feature f of "off": species pairs s1 <= s2, s1 outer, each a channel pair
// block (upper pairs on the diagonal). The blocks of one s1 are its diagonal
// block, then S - 1 - s1 blocks of L1 n^2.
__device__ inline SoapPowerFeature soap_species_pair_feature(std::int64_t f, int species_count, int n_max, int l_max) {
    const std::int64_t diagonal_block = static_cast<std::int64_t>(l_max + 1) * (n_max * (n_max + 1) / 2);
    const std::int64_t cross_block = static_cast<std::int64_t>(l_max + 1) * n_max * n_max;
    int s1 = 0;
    while (s1 + 1 < species_count && f >= diagonal_block + (species_count - 1 - s1) * cross_block) {
        f -= diagonal_block + (species_count - 1 - s1) * cross_block;
        ++s1;
    }
    if (f < diagonal_block) {
        return soap_channel_pair_feature(f, s1, s1, true, n_max);
    }
    f -= diagonal_block;
    const std::int64_t cross = f / cross_block;
    return soap_channel_pair_feature(f - cross * cross_block, s1, s1 + 1 + static_cast<int>(cross), false, n_max);
}

// Feature f of a row by compression mode. "mu1nu1"'s second channel is the
// sum of all channels and is left 0.
__device__ inline SoapPowerFeature soap_power_feature(const SoapPowerParams& params, std::int64_t f) {
    const int n_max = params.n_max;
    const std::int64_t upper_block = static_cast<std::int64_t>(params.l_max + 1) * (n_max * (n_max + 1) / 2);
    const std::int64_t full_block = static_cast<std::int64_t>(params.l_max + 1) * n_max * n_max;
    if (params.compression == static_cast<int>(SoapCompression::off)) {
        return soap_species_pair_feature(f, params.species_count, n_max, params.l_max);
    }
    if (params.compression == static_cast<int>(SoapCompression::mu2)) {
        return soap_channel_pair_feature(f, 0, 0, true, n_max);
    }
    if (params.compression == static_cast<int>(SoapCompression::crossover)) {
        const int s = static_cast<int>(f / upper_block);
        return soap_channel_pair_feature(f - s * upper_block, s, s, true, n_max);
    }
    const int s = static_cast<int>(f / full_block);
    return soap_channel_pair_feature(f - s * full_block, s, 0, false, n_max);
}

// One thread per (row, feature): `item` is row x F + feature, so neighbouring
// threads write neighbouring features of one row.
__global__ void __launch_bounds__(kSoapThreads) soap_power_kernel(const SoapPowerParams params) {
    const std::int64_t item = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (item >= params.row_count * params.feature_count) {
        return;
    }
    const std::int64_t row_index = item / params.feature_count;
    const SoapPowerFeature feature = soap_power_feature(params, item - row_index * params.feature_count);
    const int angular_count = (params.l_max + 1) * (params.l_max + 1);
    const int lm = feature.l * feature.l;
    const double* row = params.coefficients + row_index * params.coefficient_count;
    const double* first =
        row + soap_coefficient_index(feature.first_channel, feature.i1, params.n_max, angular_count, lm);
    const double* second =
        row + soap_coefficient_index(feature.second_channel, feature.i2, params.n_max, angular_count, lm);
    params.out[item] =
        params.compression == static_cast<int>(SoapCompression::mu1nu1)
            ? soap_channel_sum_power_term(feature.l, first, second,
                                          static_cast<std::int64_t>(params.n_max) * angular_count, params.channel_count)
            : soap_power_term(feature.l, first, second);
}

}  // namespace velloquarin::cuda
