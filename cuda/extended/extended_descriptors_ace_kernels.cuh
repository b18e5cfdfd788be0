// Device code of "ACE": one thread per atom sums the one-particle basis (the
// A values) over its neighbour row into its workspace slice, then writes the
// real parts of the coefficient-weighted A products of its species' features.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "cuda/extended/extended_descriptors_ace.h"
#include "cuda/graph/pair_graph_view.h"
#include "cuda/local/spherical_math.h"

namespace velloquarin::cuda {

// Threads per block of the ACE kernel.
constexpr int kAceThreads = 64;
// Radial scratch of one thread, sized for the host limit; the Legendre table
// and the harmonics are sized by the kernel's angular order.
constexpr int kAceRadialScratch = kMaxAceRadial;
// Below this length a pair vector has no direction; only Y_0^0 survives.
constexpr double kAceDirectionEpsilon = 1e-14;
// Y_0^0 = 1 / sqrt(4 pi).
constexpr double kAceY00 = 0.28209479177387814;

// R_0..R_{max_radial-1} at the scaled distance x; all 0 outside an enabled
// envelope bound.
__device__ inline void ace_radial_values(double x, std::int32_t max_radial, double t_left, double t_right,
                                         std::int32_t p_left, std::int32_t p_right, const double* radial_a,
                                         const double* radial_b, const double* radial_c, double* radial) {
    for (std::int32_t k = 0; k < max_radial; ++k) {
        radial[k] = 0.0;
    }
    if ((p_left > 0 && x < t_left) || (p_right > 0 && x > t_right)) {
        return;
    }
    const double left = p_left == 0 ? 1.0 : pow(x - t_left, static_cast<double>(p_left));
    const double right = p_right == 0 ? 1.0 : pow(x - t_right, static_cast<double>(p_right));
    radial[0] = radial_a[0] * (left * right);
    if (max_radial > 1) {
        radial[1] = (x * radial_a[1] + radial_b[1]) * radial[0];
    }
    for (std::int32_t k = 2; k < max_radial; ++k) {
        radial[k] = (x * radial_a[k] + radial_b[k]) * radial[k - 1] + radial_c[k] * radial[k - 2];
    }
}

// Complex spherical harmonics with the Condon-Shortley phase for l <= MaxL:
// Y_l^m at [2 (l*l + l + m)] (real) and [2 (l*l + l + m) + 1] (imaginary).
// `legendre` is scratch of (MaxL + 1)^2 values, P_l^m at l * (MaxL + 1) + m.
template <int MaxL>
__device__ inline void ace_complex_harmonics(double vx, double vy, double vz, double* legendre, double* harmonics) {
    constexpr std::int32_t max_l = MaxL;
    constexpr std::int32_t kAceLegendreWidth = MaxL + 1;
    const std::int32_t count = (max_l + 1) * (max_l + 1);
    for (std::int32_t k = 0; k < 2 * count; ++k) {
        harmonics[k] = 0.0;
    }
    const double length = sqrt(vx * vx + vy * vy + vz * vz);
    if (length <= kAceDirectionEpsilon) {
        harmonics[0] = kAceY00;
        return;
    }
    const double cos_theta = fmin(1.0, fmax(-1.0, vz / length));
    const double sin_theta = hypot(vx, vy) / length;
    const double phi = atan2(vy, vx);
    const double cos_phi = cos(phi);
    const double sin_phi = sin(phi);

    legendre[0] = 1.0;
    for (std::int32_t m = 1; m <= max_l; ++m) {
        legendre[m * kAceLegendreWidth + m] =
            -(2.0 * m - 1.0) * sin_theta * legendre[(m - 1) * kAceLegendreWidth + (m - 1)];
    }
    for (std::int32_t m = 0; m < max_l; ++m) {
        legendre[(m + 1) * kAceLegendreWidth + m] = (2.0 * m + 1.0) * cos_theta * legendre[m * kAceLegendreWidth + m];
    }
    for (std::int32_t m = 0; m <= max_l; ++m) {
        for (std::int32_t l = m + 2; l <= max_l; ++l) {
            legendre[l * kAceLegendreWidth + m] =
                ((2.0 * l - 1.0) * cos_theta * legendre[(l - 1) * kAceLegendreWidth + m] -
                 (l + m - 1.0) * legendre[(l - 2) * kAceLegendreWidth + m]) /
                (l - m);
        }
    }

    double phase_re = 1.0;  // cos(m phi)
    double phase_im = 0.0;  // sin(m phi)
    for (std::int32_t m = 0; m <= max_l; ++m) {
        for (std::int32_t l = m; l <= max_l; ++l) {
            // (l - m)! / (l + m)! as one product, exact up to rounding.
            double factorial_ratio = 1.0;
            for (std::int32_t k = l - m + 1; k <= l + m; ++k) {
                factorial_ratio /= k;
            }
            const double norm = sqrt((2.0 * l + 1.0) / (4.0 * kPi) * factorial_ratio);
            const double value = norm * legendre[l * kAceLegendreWidth + m];
            const std::int32_t plus = 2 * (l * l + l + m);
            harmonics[plus] = value * phase_re;
            harmonics[plus + 1] = value * phase_im;
            if (m > 0) {
                const double sign = (m % 2 == 0) ? 1.0 : -1.0;
                const std::int32_t minus = 2 * (l * l + l - m);
                harmonics[minus] = sign * harmonics[plus];
                harmonics[minus + 1] = -sign * harmonics[plus + 1];
            }
        }
        const double next_re = phase_re * cos_phi - phase_im * sin_phi;
        const double next_im = phase_re * sin_phi + phase_im * cos_phi;
        phase_re = next_re;
        phase_im = next_im;
    }
}

// One instance per angular order (the payload's max_angular), which sizes
// the harmonics of one thread.
template <int MaxAngular>
__global__ void __launch_bounds__(kAceThreads, 1) ace_cuda_kernel(const AceCudaParams params) {
    const std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= params.n_atoms || params.n_base > kMaxAceBasis) {
        return;
    }
    const int center = species_index(params.species, params.species_count, params.graph.numbers[i]);
    if (center < 0) {
        return;
    }
    double* basis = params.workspace + 2 * i * params.n_base;  // complex A values, real part first
    for (std::int64_t b = 0; b < 2 * params.n_base; ++b) {
        basis[b] = 0.0;
    }

    double radial[kAceRadialScratch];
    constexpr int harmonics_count = (MaxAngular + 1) * (MaxAngular + 1);
    double legendre[harmonics_count];
    double harmonics[2 * harmonics_count];
    for (std::int64_t e = params.graph.row_offsets[i]; e < params.graph.row_offsets[i + 1]; ++e) {
        const std::int32_t j = params.graph.neighbors[e];
        if (j == i && params.graph.images[3 * e] == 0 && params.graph.images[3 * e + 1] == 0 &&
            params.graph.images[3 * e + 2] == 0) {
            continue;
        }
        const double r = sqrt(fmax(params.graph.squared_distances[e], 0.0));
        if (r <= 0.0) {
            continue;
        }
        const int neighbor_species = species_index(params.species, params.species_count, params.graph.numbers[j]);
        if (neighbor_species < 0) {
            continue;
        }
        const double x = pow((params.a + params.r0) / (r + params.a), params.p);
        ace_radial_values(x, params.max_radial, params.t_left, params.t_right, params.p_left, params.p_right,
                          params.radial_a, params.radial_b, params.radial_c, radial);
        ace_complex_harmonics<MaxAngular>(params.graph.vectors[3 * e], params.graph.vectors[3 * e + 1],
                                          params.graph.vectors[3 * e + 2], legendre, harmonics);
        for (std::int64_t b = 0; b < params.n_base; ++b) {
            const std::int32_t n = params.base_radial[b];
            if (params.base_species[b] != neighbor_species || n < 1 || n > params.max_radial) {
                continue;
            }
            const std::int32_t l = params.base_angular[b];
            const std::int32_t index = 2 * (l * l + l + params.magnetic[b]);
            basis[2 * b] += radial[n - 1] * harmonics[index];
            basis[2 * b + 1] += radial[n - 1] * harmonics[index + 1];
        }
    }

    double* row = params.out + i * params.feature_count;
    const std::int64_t first_feature = params.center_feature_offsets[center];
    for (std::int64_t f = first_feature; f < params.center_feature_offsets[center + 1]; ++f) {
        double value = 0.0;
        for (std::int64_t term = params.feature_term_offsets[f]; term < params.feature_term_offsets[f + 1]; ++term) {
            double z_re = params.term_coefficients[term];
            double z_im = 0.0;
            for (std::int64_t c = params.term_channel_offsets[term]; c < params.term_channel_offsets[term + 1]; ++c) {
                const double* factor = basis + 2 * static_cast<std::int64_t>(params.term_channels[c]);
                const double re = z_re * factor[0] - z_im * factor[1];
                const double im = z_re * factor[1] + z_im * factor[0];
                z_re = re;
                z_im = im;
            }
            value += z_re;
        }
        row[f - first_feature] = value;
    }
}

}  // namespace velloquarin::cuda
