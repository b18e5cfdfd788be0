// Device code of "C00PSMLFF": one thread per atom expands its neighbour
// density in the per-channel radial basis times the real harmonics (into the
// atom's workspace block), then writes the radial features and the angular
// power spectrum of every channel pair.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "cuda/extended/extended_descriptors_c00ps.h"
#include "cuda/graph/pair_graph_view.h"
#include "cuda/local/spherical_math.h"

namespace velloquarin::cuda {

// Threads per block of the C00PSMLFF kernel.
constexpr int kC00psThreads = 64;
// Neighbours at or below this distance sit on the centre and are skipped.
constexpr double kC00psMinDistance = 1e-12;
// Below this argument j_l is its two-term series (the recurrence cancels).
constexpr double kC00psBesselSeriesLimit = 1e-4;
// Orders above l where the downward recurrence of j_l starts: 20 put its
// error below 1e-13 relative for l <= 20 and 1e-4 <= x < l (checked against
// SciPy), 16 already below 1e-12.
constexpr int kC00psBesselDownwardMargin = 20;
// The downward values grow by about (2k + 1)/x per order; they are scaled
// back by this before they can overflow.
constexpr double kC00psBesselRescale = 1e150;
// A block of features is normalised only when its squared norm exceeds this.
constexpr double kC00psNormFloor = 1e-20;
// 8 pi^2, the scale of the angular power spectrum.
constexpr double kC00psEightPiSquared = 78.95683520871486;

// The "rj" taper: 1 up to ri, a quartic-times-quadratic descent to 0 at rc.
__host__ __device__ inline double c00ps_rj_cutoff(double r, double rc) {
    const double ri = rc > 0.5 ? rc - 0.5 : rc / 2.0;
    if (r <= ri) {
        return 1.0;
    }
    const double rc2 = rc * rc;
    const double r2 = r * r;
    const double ri2 = ri * ri;
    const double span = rc2 - ri2;
    return (rc2 - r2) * (rc2 - r2) * (rc2 + 2.0 * r2 - 3.0 * ri2) / (span * span * span);
}

__host__ __device__ inline double c00ps_cutoff(std::int32_t code, double r, double rc) {
    if (code == c00ps_cutoff_mo) {
        const double t = 4.0 * r / rc - 3.0;
        if (t < -1.0) {
            return 1.0;
        }
        if (t >= 1.0) {
            return 0.0;
        }
        return 0.25 * (t * t * t - 3.0 * t + 2.0);
    }
    if (code == c00ps_cutoff_rj) {
        return c00ps_rj_cutoff(r, rc);
    }
    if (code == c00ps_cutoff_wmc) {
        const double half = r / 2.0;
        const double half2 = half * half;
        return c00ps_rj_cutoff(r, rc) / (1.0 + half2 * half2 * half2 * half);
    }
    return cosine_cutoff(r, rc);
}

// j_l(x) by Miller's downward recurrence, for 0 < |x| < l where the upward
// one loses every digit (j_20 of 2 comes out near 2 instead of 1e-31): any
// start above l converges to the decaying solution, scaled afterwards to
// whichever of the given j_0(x), j_1(x) is larger so that no zero of either
// is divided by. The caller's one sin/cos pair serves both recurrences: a
// second pair here took the kernel from 96 to 124 registers on sm_90.
__host__ __device__ inline double c00ps_spherical_bessel_downward(int l, double x, double j0, double j1) {
    double above = 0.0;    // f_(k+1)
    double current = 1.0;  // f_k, from k = l + margin down to 0
    double at_l = 0.0;     // f_l once the recurrence has reached it
    const double inverse_x = 1.0 / x;
    for (int k = l + kC00psBesselDownwardMargin; k > 0; --k) {
        const double below = (2.0 * k + 1.0) * inverse_x * current - above;
        above = current;
        current = below;
        if (fabs(current) > kC00psBesselRescale) {
            current *= 1.0 / kC00psBesselRescale;
            above *= 1.0 / kC00psBesselRescale;
            at_l *= 1.0 / kC00psBesselRescale;
        }
        if (k - 1 == l) {
            at_l = current;
        }
    }
    // current = f_0, above = f_1
    return fabs(j0) >= fabs(j1) ? at_l * (j0 / current) : at_l * (j1 / above);
}

// Spherical Bessel function of the first kind: the series near 0, the
// downward recurrence below x = l, the upward one from j_0, j_1 above.
__host__ __device__ inline double c00ps_spherical_bessel(int l, double x) {
    if (fabs(x) < kC00psBesselSeriesLimit) {
        const double x2 = x * x;
        if (l == 0) {
            return 1.0 - x2 / 6.0 + x2 * x2 / 120.0;
        }
        double double_factorial = 1.0;
        for (int k = 3; k <= 2 * l + 1; k += 2) {
            double_factorial *= k;
        }
        return pow(x, static_cast<double>(l)) / double_factorial * (1.0 - x2 / (2.0 * (2 * l + 3)));
    }
    const double sine = sin(x);
    const double cosine = cos(x);
    double previous = sine / x;
    if (l == 0) {
        return previous;
    }
    double current = sine / (x * x) - cosine / x;
    if (fabs(x) < l) {
        return c00ps_spherical_bessel_downward(l, x, previous, current);
    }
    for (int k = 1; k < l; ++k) {
        const double next = (2.0 * k + 1.0) / x * current - previous;
        previous = current;
        current = next;
    }
    return current;
}

// Catmull-Rom interpolation of one sampled table over [0, rc].
__host__ __device__ inline double c00ps_sampled_value(const double* table, std::int32_t sample_count, double r,
                                                      double rc) {
    const std::int32_t last = sample_count - 1;
    const double p = fmin(fmax(r / rc, 0.0), 1.0) * last;
    std::int32_t k = static_cast<std::int32_t>(p);
    k = k > last - 1 ? last - 1 : k;
    const double t = p - k;
    const std::int32_t k_before = k - 1 < 0 ? 0 : k - 1;
    const std::int32_t k_after = k + 2 > last ? last : k + 2;
    const double q_before = table[k_before];
    const double q0 = table[k];
    const double q1 = table[k + 1];
    const double q_after = table[k_after];
    return q0 + 0.5 * t *
                    (q1 - q_before +
                     t * (2.0 * q_before - 5.0 * q0 + 4.0 * q1 - q_after + t * (3.0 * (q0 - q1) + q_after - q_before)));
}

// g_ln(r) of radial function n in channel l.
__host__ __device__ inline double c00ps_radial_value(const C00psRadialBasis& basis, int l, int n, double r) {
    if (basis.sampled) {
        const double* table = basis.tables + basis.table_offsets[l] + static_cast<std::int64_t>(n) * basis.sample_count;
        return c00ps_sampled_value(table, basis.sample_count, r, basis.r_cut);
    }
    const double zero = basis.zeros[basis.zero_offsets[l] + n];
    const double norm = basis.norms[basis.norm_offsets[l] + n];
    return c00ps_spherical_bessel(l, zero * r / basis.r_cut) * c00ps_cutoff(basis.cutoff_function, r, basis.r_cut) /
           norm;
}

__device__ inline double c00ps_distance(const double* squared_distances, std::int64_t e) {
    return sqrt(fmax(0.0, squared_distances[e]));
}

__device__ inline bool c00ps_in_range(double r, double r_cut) { return r > kC00psMinDistance && r <= r_cut; }

__device__ inline void c00ps_scale(double* values, std::int64_t count, double factor) {
    for (std::int64_t k = 0; k < count; ++k) {
        values[k] *= factor;
    }
}

// Divides by the L2 norm unless the block is (numerically) zero.
__device__ inline void c00ps_normalize(double* values, std::int64_t count) {
    double squared = 0.0;
    for (std::int64_t k = 0; k < count; ++k) {
        squared += values[k] * values[k];
    }
    if (squared > kC00psNormFloor) {
        c00ps_scale(values, count, 1.0 / sqrt(squared));
    }
}

// Adds every listed neighbour's g_ln(r) Y_lm(u) to the atom's coefficients.
// The harmonics scratch, Y_lm and the Legendre values P_lm (m >= 0), is
// sized by LMax.
template <int LMax>
__device__ inline void c00ps_expand_neighbours(const C00psRadialBasis& basis, const std::int32_t* numbers,
                                               const std::int64_t* row_offsets, const std::int32_t* neighbors,
                                               const double* vectors, const double* squared_distances,
                                               const std::int32_t* species, std::int32_t species_count,
                                               const std::int64_t* coefficient_offsets, std::int64_t i,
                                               double* coefficients) {
    constexpr std::int32_t l_max = LMax;
    double legendre[(LMax + 1) * (LMax + 2) / 2];
    double harmonics[(LMax + 1) * (LMax + 1)];
    for (std::int64_t e = row_offsets[i]; e < row_offsets[i + 1]; ++e) {
        const double r = c00ps_distance(squared_distances, e);
        if (!c00ps_in_range(r, basis.r_cut)) {
            continue;
        }
        const std::int32_t cj = species_index(species, species_count, numbers[neighbors[e]]);
        if (cj < 0) {
            continue;
        }
        real_spherical_harmonics(l_max, vectors[3 * e], vectors[3 * e + 1], vectors[3 * e + 2], legendre, harmonics);
        for (int l = 0; l <= l_max; ++l) {
            const std::int32_t nr = basis.radial_counts[l];
            const int width = 2 * l + 1;
            for (int n = 0; n < nr; ++n) {
                const double g = c00ps_radial_value(basis, l, n, r);
                double* block =
                    coefficients + coefficient_offsets[l] + (static_cast<std::int64_t>(cj) * nr + n) * width;
                for (int m = 0; m < width; ++m) {
                    block[m] += g * harmonics[l * l + m];
                }
            }
        }
    }
}

// sum over same-species neighbours j of g_l,na(r_j) g_l,nb(r_j): the j = j'
// terms of the channel product, since sum_m Y_lm^2 = (2l + 1) / (4 pi).
__device__ inline double c00ps_self_overlap(const C00psRadialBasis& basis, const std::int32_t* numbers,
                                            const std::int64_t* row_offsets, const std::int32_t* neighbors,
                                            const double* squared_distances, std::int32_t centre_number, std::int64_t i,
                                            int l, int na, int nb) {
    double sum = 0.0;
    for (std::int64_t e = row_offsets[i]; e < row_offsets[i + 1]; ++e) {
        const double r = c00ps_distance(squared_distances, e);
        if (!c00ps_in_range(r, basis.r_cut) || numbers[neighbors[e]] != centre_number) {
            continue;
        }
        sum += c00ps_radial_value(basis, l, na, r) * c00ps_radial_value(basis, l, nb, r);
    }
    return sum;
}

// One instance per l_max, which sizes the harmonics of one thread.
template <int LMax>
__global__ void __launch_bounds__(kC00psThreads, 1) c00ps_mlff_kernel(const C00psMlffParams params) {
    const std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= params.atom_count) {
        return;
    }
    const std::int32_t ci = species_index(params.species, params.species_count, params.graph.numbers[i]);
    if (ci < 0) {
        return;
    }
    constexpr std::int32_t l_max = LMax;
    const C00psRadialBasis basis = params.basis;
    double* coefficients = params.workspace + i * params.coefficient_count;
    for (std::int64_t k = 0; k < params.coefficient_count; ++k) {
        coefficients[k] = 0.0;
    }
    c00ps_expand_neighbours<LMax>(basis, params.graph.numbers, params.graph.row_offsets, params.graph.neighbors,
                                  params.graph.vectors, params.graph.squared_distances, params.species,
                                  params.species_count, params.coefficient_offsets, i, coefficients);

    double* row = params.out + i * params.feature_count;
    std::int64_t radial_features = 0;
    if (params.include_radial) {
        // Channel k of l = 0 has one coefficient, so the block is copied as it is.
        radial_features = static_cast<std::int64_t>(params.species_count) * basis.radial_counts[0];
        for (std::int64_t k = 0; k < radial_features; ++k) {
            row[k] = coefficients[params.coefficient_offsets[0] + k];
        }
        if (params.normalize_radial) {
            c00ps_normalize(row, radial_features);
        }
    }

    double* angular = row + radial_features;
    std::int64_t angular_features = 0;
    if (params.include_angular) {
        for (int l = 0; l <= l_max; ++l) {
            const std::int32_t nr = basis.radial_counts[l];
            const std::int64_t channels = static_cast<std::int64_t>(params.species_count) * nr;
            const int width = 2 * l + 1;
            const double scale = sqrt(kC00psEightPiSquared / width);
            const double* block = coefficients + params.coefficient_offsets[l];
            for (std::int64_t a = 0; a < channels; ++a) {
                for (std::int64_t b = a; b < channels; ++b) {
                    double d = 0.0;
                    for (int m = 0; m < width; ++m) {
                        d += block[a * width + m] * block[b * width + m];
                    }
                    const int na = static_cast<int>(a % nr);
                    const int nb = static_cast<int>(b % nr);
                    if (params.exclude_self_interaction && a / nr == ci && b / nr == ci) {
                        d -= width / (4.0 * kPi) *
                             c00ps_self_overlap(basis, params.graph.numbers, params.graph.row_offsets,
                                                params.graph.neighbors, params.graph.squared_distances,
                                                params.graph.numbers[i], i, l, na, nb);
                    }
                    angular[angular_features++] = scale * (na == nb ? 1.0 : kSqrt2) * d;
                }
            }
        }
        if (params.normalize_angular) {
            c00ps_normalize(angular, angular_features);
        }
    }

    if (params.super_vector) {
        if (params.include_radial) {
            c00ps_scale(row, radial_features, sqrt(params.radial_weight));
        }
        if (params.include_angular) {
            c00ps_scale(angular, angular_features, sqrt(params.angular_weight));
        }
        c00ps_normalize(row, params.feature_count);
    }
}

}  // namespace velloquarin::cuda
