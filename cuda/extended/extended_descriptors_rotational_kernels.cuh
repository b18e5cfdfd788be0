// Device code of the rotational descriptors: the bispectrum kernel of "SO4",
// "SNAP" and "LBispectrum" (Wigner-type U arrays of each neighbour's point on
// the 3-sphere, contracted through the coupling table) and the SO3 power
// spectrum kernel. One thread per atom, all in float64.
#pragma once

#include <cuda_runtime.h>

#include <math.h>

#include <cstdint>

#include "cuda/extended/extended_descriptors_rotational.h"
#include "cuda/graph/pair_graph_view.h"
#include "cuda/local/spherical_math.h"

namespace velloquarin::cuda {

// Threads per block of both rotational kernels.
constexpr int kRotationalThreads = 64;
// Pairs closer than this (from the stored squared distance) are the atom itself.
constexpr double kBispectrumMinDistance = 1e-8;
// Shorter vectors have no direction: their U array is the identity's first element.
constexpr double kBispectrumZeroVector = 1e-14;
// Smallest span rc - rmin0 the angle map divides by.
constexpr double kBispectrumMinSpan = 1e-12;
constexpr int kSo3MaxN = kMaxSo3Nmax;
// Y_0^0 = 1/(2 sqrt(pi)).
constexpr double kSo3Y00 = 0.28209479177387814;
// Below this argument the Bessel functions come from their power series...
constexpr double kSo3BesselSeriesLimit = 1.0;
// ...summed until a term is this small relative to the sum, or this many terms.
constexpr double kSo3BesselTolerance = 1e-16;
constexpr int kSo3BesselMaxTerms = 80;

struct Complex {
    double re;
    double im;
};

__host__ __device__ inline Complex complex_add(Complex a, Complex b) { return {a.re + b.re, a.im + b.im}; }
__host__ __device__ inline Complex complex_multiply(Complex a, Complex b) {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
__host__ __device__ inline Complex complex_scale(Complex a, double s) { return {a.re * s, a.im * s}; }
__host__ __device__ inline Complex complex_conjugate(Complex a) { return {a.re, -a.im}; }

// ---------------------------------------------------------------- bispectrum

__host__ __device__ constexpr std::int64_t bispectrum_u_offset(int j) {
    return static_cast<std::int64_t>(j) * (j + 1) * (2 * j + 1) / 6;
}

// Adds factor U_j(a, b) for j = 0..Order of the Cayley-Klein pair (a, b) to
// u_total. U_j comes from U_(j-1) by the recursion in j on the upper rows and
// the symmetry U_j(j-mb, j-ma) = (-1)^(ma+mb) conj(U_j(mb, ma)); only two
// layers of the pair are held, each added as soon as it is complete.
template <int Order>
__device__ inline void accumulate_pair_u(Complex a, Complex b, double factor, Complex* u_total) {
    Complex layers[2][(Order + 1) * (Order + 1)];
    layers[0][0] = {1.0, 0.0};
    u_total[0] = complex_add(u_total[0], complex_scale(layers[0][0], factor));
    const Complex a_conj = complex_conjugate(a);
    const Complex b_conj = complex_conjugate(b);
    for (int j = 1; j <= Order; ++j) {
        const Complex* previous = layers[(j - 1) & 1];
        Complex* layer = layers[j & 1];
        for (int mb = 0; 2 * mb <= j; ++mb) {
            for (int ma = 0; ma <= j; ++ma) {
                Complex value = {0.0, 0.0};
                if (ma <= j - 1) {
                    const double weight = sqrt(static_cast<double>(j - ma) / static_cast<double>(j - mb));
                    value = complex_add(value, complex_scale(complex_multiply(a_conj, previous[mb * j + ma]), weight));
                }
                if (ma >= 1) {
                    const double weight = sqrt(static_cast<double>(ma) / static_cast<double>(j - mb));
                    value =
                        complex_add(value, complex_scale(complex_multiply(b_conj, previous[mb * j + ma - 1]), -weight));
                }
                layer[mb * (j + 1) + ma] = value;
            }
        }
        for (int mb = 0; 2 * mb <= j; ++mb) {
            for (int ma = 0; ma <= j; ++ma) {
                const double sign = (ma + mb) % 2 == 0 ? 1.0 : -1.0;
                layer[(j - mb) * (j + 1) + (j - ma)] = complex_scale(complex_conjugate(layer[mb * (j + 1) + ma]), sign);
            }
        }
        Complex* total = u_total + bispectrum_u_offset(j);
        for (int e = 0; e < (j + 1) * (j + 1); ++e) {
            total[e] = complex_add(total[e], complex_scale(layer[e], factor));
        }
    }
}

// Re(conj(u[p]) Z) summed over the projection terms of one feature, Z
// contracted from the coupling table.
__device__ inline double bispectrum_feature(const Complex* u, std::int64_t f, const std::int64_t* z_offsets,
                                            const std::int64_t* inner_offsets, const double* outer_coefficients,
                                            const std::int64_t* first_indices, const std::int64_t* second_indices,
                                            const double* cg_coefficients, const std::int64_t* projection_offsets,
                                            const std::int64_t* projection_u_indices,
                                            const std::int64_t* projection_z_indices, const double* projection_scales) {
    double total = 0.0;
    for (std::int64_t t = projection_offsets[f]; t < projection_offsets[f + 1]; ++t) {
        const std::int64_t z = projection_z_indices[t];
        Complex z_value = {0.0, 0.0};
        for (std::int64_t q = z_offsets[z]; q < z_offsets[z + 1]; ++q) {
            Complex inner = {0.0, 0.0};
            for (std::int64_t k = inner_offsets[q]; k < inner_offsets[q + 1]; ++k) {
                inner = complex_add(inner, complex_scale(complex_multiply(u[first_indices[k]], u[second_indices[k]]),
                                                         cg_coefficients[k]));
            }
            z_value = complex_add(z_value, complex_scale(inner, outer_coefficients[q]));
        }
        const Complex product = complex_multiply(complex_conjugate(u[projection_u_indices[t]]), z_value);
        total += projection_scales[t] * product.re;
    }
    return total;
}

// One instance per doubled order J: the U sums of one thread are sized by it.
template <int Order>
__global__ void __launch_bounds__(kRotationalThreads, 1) rotational_kernel(const RotationalParams params) {
    (void)params.nmax;
    const std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= params.n_atoms) {
        return;
    }
    constexpr std::int64_t used = bispectrum_u_offset(Order + 1);
    Complex u_total[used];
    for (std::int64_t e = 0; e < used; ++e) {
        u_total[e] = {0.0, 0.0};
    }
    const double self_weight = params.kind == rotational_so4 ? static_cast<double>(params.graph.numbers[i]) : 1.0;
    for (int j = 0; j <= Order; ++j) {
        for (int ma = 0; ma <= j; ++ma) {
            u_total[bispectrum_u_offset(j) + ma * (j + 1) + ma].re = self_weight;
        }
    }
    for (std::int64_t p = params.graph.row_offsets[i]; p < params.graph.row_offsets[i + 1]; ++p) {
        const std::int32_t k = params.graph.neighbors[p];
        const double r = sqrt(fmax(0.0, params.graph.squared_distances[p]));
        if (r <= kBispectrumMinDistance) {
            continue;
        }
        const double rc = params.radii != nullptr ? (params.radii[i] + params.radii[k]) * params.rcutfac : params.rcut;
        if (rc <= params.rmin0 || r > rc) {
            continue;
        }
        const double cutoff =
            r <= params.rmin0 ? 1.0 : 0.5 * (cos(kPi * (r - params.rmin0) / (rc - params.rmin0)) + 1.0);
        double weight = 1.0;
        if (params.kind == rotational_so4) {
            weight = static_cast<double>(params.graph.numbers[k]);
        } else if (params.weights != nullptr) {
            weight = params.weights[k];
        }
        const double factor = cutoff * weight;
        const double x = params.graph.vectors[3 * p];
        const double y = params.graph.vectors[3 * p + 1];
        const double z = params.graph.vectors[3 * p + 2];
        const double length = sqrt(x * x + y * y + z * z);
        if (length <= kBispectrumZeroVector) {
            // No direction: the pair's U is the identity's first element.
            u_total[0] = complex_add(u_total[0], complex_scale({1.0, 0.0}, factor));
        } else {
            const double theta0 =
                params.rfac0 * kPi * (length - params.rmin0) / fmax(rc - params.rmin0, kBispectrumMinSpan);
            const double s = sin(theta0) / length;
            const double c = cos(theta0);
            accumulate_pair_u<Order>({c, -z * s}, {y * s, -x * s}, factor, u_total);
        }
    }
    if (params.normalize_u) {
        for (int j = 0; j <= Order; ++j) {
            const double scale = 4.0 * kPi / sqrt(static_cast<double>(j + 1));
            for (std::int64_t e = bispectrum_u_offset(j); e < bispectrum_u_offset(j + 1); ++e) {
                u_total[e] = complex_scale(u_total[e], scale);
            }
        }
    }
    for (std::int64_t f = 0; f < params.feature_count; ++f) {
        params.out[i * params.feature_count + f] =
            2.0 * bispectrum_feature(u_total, f, params.z_offsets, params.inner_offsets, params.outer_coefficients,
                                     params.first_indices, params.second_indices, params.cg_coefficients,
                                     params.projection_offsets, params.projection_u_indices,
                                     params.projection_z_indices, params.projection_scales);
    }
}

// ---------------------------------------------------------------------- SO3

// e^(-x) i_l(x) for l = 0..lmax at x >= 0, the modified spherical Bessel
// functions of the first kind scaled so that they cannot overflow: i_l alone
// passes the double range near x = 710, where the Gaussians it is multiplied
// with have long gone to 0.
__host__ __device__ inline void so3_scaled_bessel(double x, int lmax, double* values) {
    if (x < kSo3BesselSeriesLimit) {
        const double scale = exp(-x);
        for (int l = 0; l <= lmax; ++l) {
            double term;
            if (l == 0) {
                term = 1.0;
            } else if (x == 0.0) {
                term = 0.0;
            } else {
                // x^l / (2l+1)!!
                term = exp(l * log(x) + log(sqrt(kPi)) - (l + 1) * log(2.0) - lgamma(l + 1.5));
            }
            double sum = term;
            for (int k = 0; k + 1 < kSo3BesselMaxTerms && fabs(term) > kSo3BesselTolerance * fabs(sum); ++k) {
                term = term * x * x / (4.0 * (k + 1) * (k + l + 1.5));
                sum += term;
            }
            values[l] = scale * sum;
        }
        return;
    }
    // e^(-x) sinh(x) and e^(-x) cosh(x), without cancellation for x >= 1;
    // the recurrence is linear, so the scaled values obey it as well.
    const double decay = exp(-2.0 * x);
    const double scaled_sinh = 0.5 * (1.0 - decay);
    const double scaled_cosh = 0.5 * (1.0 + decay);
    values[0] = scaled_sinh / x;
    if (lmax >= 1) {
        values[1] = (scaled_cosh - values[0]) / x;
    }
    for (int l = 1; l + 1 <= lmax; ++l) {
        values[l + 1] = values[l - 1] - (2 * l + 1) / x * values[l];
    }
}

// Complex Y_l^m with the Condon-Shortley phase at l^2 + l + m, l <= LMax.
template <int LMax>
__device__ inline void so3_spherical_harmonics(double x, double y, double z, Complex* harmonics) {
    constexpr int lmax = LMax;
    const int count = (lmax + 1) * (lmax + 1);
    for (int e = 0; e < count; ++e) {
        harmonics[e] = {0.0, 0.0};
    }
    const double length = sqrt(x * x + y * y + z * z);
    if (length <= kBispectrumZeroVector) {
        harmonics[0] = {kSo3Y00, 0.0};
        return;
    }
    const double cos_theta = z / length;
    const double sin_theta = hypot(x, y) / length;
    const double phi = atan2(y, x);
    double legendre[LMax + 1][LMax + 1];
    legendre[0][0] = 1.0;
    for (int l = 1; l <= lmax; ++l) {
        legendre[l][l] = -(2 * l - 1) * sin_theta * legendre[l - 1][l - 1];
    }
    for (int m = 0; m < lmax; ++m) {
        legendre[m + 1][m] = (2 * m + 1) * cos_theta * legendre[m][m];
    }
    for (int m = 0; m <= lmax; ++m) {
        for (int l = m + 2; l <= lmax; ++l) {
            legendre[l][m] =
                ((2 * l - 1) * cos_theta * legendre[l - 1][m] - (l + m - 1) * legendre[l - 2][m]) / (l - m);
        }
    }
    const Complex step = {cos(phi), sin(phi)};
    for (int l = 0; l <= lmax; ++l) {
        Complex phase = {1.0, 0.0};
        for (int m = 0; m <= l; ++m) {
            const double norm = sqrt((2 * l + 1) / (4.0 * kPi) * exp(lgamma(l - m + 1.0) - lgamma(l + m + 1.0)));
            const Complex value = complex_scale(phase, norm * legendre[l][m]);
            harmonics[l * l + l + m] = value;
            harmonics[l * l + l - m] = complex_scale(complex_conjugate(value), m % 2 == 0 ? 1.0 : -1.0);
            phase = complex_multiply(phase, step);
        }
    }
}

// One instance per lmax, which sizes the expansion of one thread. The
// density is real, so c_(n,l,-m) = (-1)^m conj(c_(n,l,m)): only m >= 0 is
// kept, and the power spectrum counts each m > 0 twice.
template <int LMax>
__global__ void __launch_bounds__(kRotationalThreads, 1) so3_kernel(const So3Params params) {
    const std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= params.n_atoms) {
        return;
    }
    constexpr int lmax = LMax;
    constexpr int m_width = lmax + 1;
    Complex coefficients[kSo3MaxN * (lmax + 1) * m_width];
    Complex harmonics[(lmax + 1) * (lmax + 1)];
    double bessel[lmax + 1];
    for (int e = 0; e < params.nmax * (lmax + 1) * m_width; ++e) {
        coefficients[e] = {0.0, 0.0};
    }
    for (std::int64_t p = params.graph.row_offsets[i]; p < params.graph.row_offsets[i + 1]; ++p) {
        const double r = sqrt(fmax(0.0, params.graph.squared_distances[p]));
        if (r <= 0.0 || r >= params.rcut) {
            continue;
        }
        so3_spherical_harmonics<LMax>(params.graph.vectors[3 * p], params.graph.vectors[3 * p + 1],
                                      params.graph.vectors[3 * p + 2], harmonics);
        double weight = static_cast<double>(params.graph.numbers[params.graph.neighbors[p]]);
        if (params.weight_on && params.graph.numbers[params.graph.neighbors[p]] != params.graph.numbers[i]) {
            weight = -weight;
        }
        // exp(-alpha r^2) joins exp(-alpha r_q^2) and i_l below.
        const double pair = 4.0 * kPi * weight * 0.5 * (cos(kPi * r / params.rcut) + 1.0);
        // R[n][l] = sum over the quadrature points of table[n][q]
        // exp(-alpha (r^2 + r_q^2)) i_l(2 alpha r r_q), the three factors taken
        // as exp(-alpha (r - r_q)^2) e^(-x) i_l(x), x = 2 alpha r r_q.
        double radial_integrals[kSo3MaxN][lmax + 1];
        for (int n = 0; n < params.nmax; ++n) {
            for (int l = 0; l <= lmax; ++l) {
                radial_integrals[n][l] = 0.0;
            }
        }
        for (int q = 1; q <= params.nq; ++q) {
            const double x_q = cos((2 * q - 1) * kPi / (2.0 * params.nq));
            const double r_q = (x_q + 1.0) * params.rcut / 2.0;
            const double gaussian = exp(-params.alpha * (r - r_q) * (r - r_q));
            so3_scaled_bessel(2.0 * params.alpha * r * r_q, lmax, bessel);
            for (int n = 0; n < params.nmax; ++n) {
                const double table_value = params.radial[static_cast<std::int64_t>(n) * params.nq + q - 1] * gaussian;
                for (int l = 0; l <= lmax; ++l) {
                    radial_integrals[n][l] += table_value * bessel[l];
                }
            }
        }
        for (int n = 0; n < params.nmax; ++n) {
            for (int l = 0; l <= lmax; ++l) {
                const double factor = pair * radial_integrals[n][l] * sqrt(2.0 * kSqrt2 * kPi / sqrt(2.0 * l + 1.0));
                for (int m = 0; m <= l; ++m) {
                    const int c = (n * (lmax + 1) + l) * m_width + m;
                    coefficients[c] = complex_add(coefficients[c], complex_scale(harmonics[l * l + l + m], factor));
                }
            }
        }
    }
    std::int64_t t = 0;
    for (int n = 0; n < params.nmax; ++n) {
        for (int n2 = 0; n2 <= n; ++n2) {
            for (int l = 0; l <= lmax; ++l) {
                const Complex* first = coefficients + (n * (lmax + 1) + l) * m_width;
                const Complex* second = coefficients + (n2 * (lmax + 1) + l) * m_width;
                double positive_m = 0.0;
                for (int m = 1; m <= l; ++m) {
                    positive_m += complex_multiply(first[m], complex_conjugate(second[m])).re;
                }
                const double sum = complex_multiply(first[0], complex_conjugate(second[0])).re + 2.0 * positive_m;
                if (t < params.feature_count) {
                    params.out[i * params.feature_count + t] = sum;
                }
                ++t;
            }
        }
    }
}

}  // namespace velloquarin::cuda
