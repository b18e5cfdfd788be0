// Device code of "EAD" and "LodeSphericalExpansion": one thread per atom.
// EAD sums Gaussian-weighted Cartesian monomials over the atom's neighbour row;
// LODE sums the plane-wave expansion of a smeared 1/r^p potential over the
// reciprocal vectors of the atom's structure.
#pragma once

#include <cuda_runtime.h>

#include <math.h>

#include <cstdint>

#include "cuda/extended/extended_descriptors_ead_lode.h"
#include "cuda/graph/pair_graph_view.h"
#include "cuda/local/gto_radial_basis.h"
#include "cuda/local/spherical_math.h"

namespace velloquarin::cuda {

// Threads per block of both kernels.
constexpr int kEadThreads = 64;
constexpr int kLodeThreads = 64;

// Pairs closer than this have no direction and are the atom itself.
constexpr double kEadMinDistance = 1e-12;

// Shorter reciprocal vectors carry no potential (k = 0 is never listed).
constexpr double kLodeMinWaveNumber = 1e-12;
constexpr double kFourPi = 12.566370614359172;
constexpr double kPiThreeHalves = 5.568327996831708;
constexpr double kSqrtPi = 1.7724538509055160;
constexpr double kSqrtHalfPi = 1.2533141373155001;
constexpr double kEulerGamma = 0.5772156649015329;
// Transforms of one channel, one per primitive; no basis has more.
constexpr int kLodeMaxRadial = static_cast<int>(kMaxRadialFunctions);

// A d = b - a this close to a non-positive integer makes 1F1(d; b; x) a polynomial.
constexpr double kIntegerTolerance = 1e-12;
// Below this z the direct series of 1F1 loses more digits than Kummer's form.
constexpr double kKummerLimit = -8.0;
constexpr double kKummerTolerance = 1e-15;
// The terms of Kummer's series peak near k = -z; well past 2|z| they are negligible.
constexpr double kKummerTermsPerUnit = 4.0;
// Hard stop of Kummer's series for absurd arguments (|z| in the millions).
constexpr double kKummerMaxTerms = 16777216.0;
// Kummer's sum grows like e^|z|; it is rescaled before it can overflow.
constexpr double kKummerRescale = 1e250;
constexpr double kLogKummerRescale = 575.6462732485114;  // ln(1e250)

// E1: power series below 1, continued fraction from 1 on.
constexpr double kE1SeriesLimit = 1.0;
constexpr double kE1SeriesTolerance = 2e-16;
constexpr int kE1SeriesMaxTerms = 199;
constexpr double kE1FractionTolerance = 1e-15;
// The continued fraction needs about 40 steps at x = 1 and fewer beyond.
constexpr int kE1FractionMaxSteps = 1000;
// Start value of the modified Lentz method.
constexpr double kE1FractionTiny = 1e-300;

// ------------------------------------------------------------------ EAD

__host__ __device__ inline double integer_power(double base, int exponent) {
    double value = 1.0;
    for (int k = 0; k < exponent; ++k) {
        value *= base;
    }
    return value;
}

// Feature (l, eta, Rs) = l! / Rc^(2l) sum over orders t <= l and monomials
// lx + ly + lz = t of [sum_j f_c Z_j exp(-eta (d - Rs)^2) x^lx y^ly z^lz /
// sqrt(lx! ly! lz!)]^2.
__global__ void __launch_bounds__(kEadThreads, 1) ead_kernel(const EadParams params) {
    const std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= params.n_atoms || params.max_angular < 0) {
        return;
    }
    const std::int64_t feature_count = static_cast<std::int64_t>(params.center_count) * (params.max_angular + 1) *
                                       static_cast<std::int64_t>(params.eta_count);
    double* row = params.out + i * feature_count;
    const std::int64_t first = params.graph.row_offsets[i];
    const std::int64_t end = params.graph.row_offsets[i + 1];

    for (int l = 0; l <= params.max_angular; ++l) {
        for (int e = 0; e < params.eta_count; ++e) {
            for (int r = 0; r < params.center_count; ++r) {
                const double width = params.eta[e];
                const double center = params.centers[r];
                double total = 0.0;
                for (int t = 0; t <= l; ++t) {
                    for (int lx = 0; lx <= t; ++lx) {
                        for (int ly = 0; ly <= t - lx; ++ly) {
                            const int lz = t - lx - ly;
                            const double norm = sqrt((tgamma(lx + 1.0) * tgamma(ly + 1.0)) * tgamma(lz + 1.0));
                            double sum = 0.0;
                            for (std::int64_t p = first; p < end; ++p) {
                                const double d = sqrt(fmax(0.0, params.graph.squared_distances[p]));
                                if (d <= kEadMinDistance || d >= params.cutoff) {
                                    continue;
                                }
                                const double* v = params.graph.vectors + 3 * p;
                                const double z_number =
                                    static_cast<double>(params.graph.numbers[params.graph.neighbors[p]]);
                                const double offset = d - center;
                                const double g = exp(-((width * offset) * offset));
                                const double q =
                                    (integer_power(v[0], lx) * integer_power(v[1], ly)) * integer_power(v[2], lz);
                                const double term = (g * (q / norm)) * z_number;
                                const double fc = cosine_cutoff(d, params.cutoff);
                                sum = fma(fc, term, sum);
                            }
                            total = fma(sum, sum, total);
                        }
                    }
                }
                row[(static_cast<std::int64_t>(l) * params.eta_count + e) * params.center_count + r] =
                    (total * tgamma(l + 1.0)) / pow(params.cutoff, 2.0 * l);
            }
        }
    }
}

// ------------------------------------------------------------------ LODE

// E1(x) for x > 0.
__host__ __device__ inline double expint_e1(double x) {
    if (x < kE1SeriesLimit) {
        double power = 1.0;  // (-x)^n / n!
        double sum = 0.0;
        for (int n = 1; n <= kE1SeriesMaxTerms; ++n) {
            power = -x * power / n;
            const double term = power / n;
            sum += term;
            if (fabs(term) < kE1SeriesTolerance * fmax(1.0, fabs(sum))) {
                break;
            }
        }
        return -kEulerGamma - log(x) - sum;
    }
    // E1(x) = e^-x / (x + 1 - 1 / (x + 3 - 4 / (x + 5 - ...))), modified Lentz.
    // The asymptotic series would be useless here: at x = 1 it sums to 0.
    double b = x + 1.0;
    double c = 1.0 / kE1FractionTiny;
    double d = 1.0 / b;
    double h = d;
    for (int step = 1; step <= kE1FractionMaxSteps; ++step) {
        const double a = -static_cast<double>(step) * step;
        b += 2.0;
        d = 1.0 / (a * d + b);
        c = b + a / c;
        const double delta = c * d;
        h *= delta;
        if (fabs(delta - 1.0) <= kE1FractionTolerance) {
            break;
        }
    }
    return h * exp(-x);
}

// e^z 1F1(d; b; -z) = 1F1(b - d; b; z) for z < kKummerLimit. Every term is
// positive once k > -d, so nothing cancels; the sum is kept as sum * e^scale.
__host__ __device__ inline double kummer_series(double d, double b, double z) {
    const double x = -z;
    const double max_terms = fmin(kKummerMaxTerms, kHypergeometricMaxTerms + kKummerTermsPerUnit * x);
    double term = 1.0;
    double sum = 1.0;
    double log_scale = z;
    for (double k = 1.0; k <= max_terms; k += 1.0) {
        term = term * (d + k - 1.0) * x / ((b + k - 1.0) * k);
        sum += term;
        if (fabs(term) <= kKummerTolerance * fabs(sum)) {
            break;
        }
        if (fabs(sum) > kKummerRescale) {
            sum /= kKummerRescale;
            term /= kKummerRescale;
            log_scale += kLogKummerRescale;
        }
    }
    return sum * exp(log_scale);
}

// 1F1(a; b; z) for z <= 0.
__host__ __device__ inline double hypergeometric_1f1(double a, double b, double z) {
    const double d = b - a;
    const double nearest = round(d);
    if (d <= 0.0 && fabs(d - nearest) <= kIntegerTolerance) {
        // e^z times the polynomial 1F1(d; b; -z) of degree -d.
        const int degree = static_cast<int>(-nearest);
        double term = 1.0;
        double sum = 1.0;
        for (int k = 1; k <= degree; ++k) {
            term = term * (k - degree - 1) * (-z) / ((b + k - 1) * k);
            sum += term;
        }
        return sum * exp(z);
    }
    if (z < kKummerLimit) {
        return kummer_series(d, b, z);
    }
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; k <= kHypergeometricMaxTerms; ++k) {
        term = term * (a + k - 1) * z / ((b + k - 1) * k);
        sum += term;
        if (fabs(term) <= kHypergeometricTolerance * fabs(sum)) {
            break;
        }
    }
    return sum;
}

// Fourier transform G(k) of the 1/r^p potential of a Gaussian of width w:
// pi^(3/2) (2w^2)^((3-p)/2) / Gamma(p/2) x^((p-3)/2) Gamma((3-p)/2, x),
// x = w^2 k^2 / 2, in closed form for each p.
__host__ __device__ inline double lode_reciprocal_potential(double kappa, double width, int exponent) {
    if (kappa <= kLodeMinWaveNumber) {
        return 0.0;
    }
    const double w2 = width * width;
    const double x = w2 * (kappa * (kappa * 0.5));
    if (exponent == 1) {
        return (exp(-x) * kFourPi) / (kappa * kappa);
    }
    const double e = exp(-x);
    const double root = sqrt(x);
    double f = 0.0;
    switch (exponent) {
        case 2:
            f = sqrt(kPi / x) * erfc(root);
            break;
        case 3:
            f = expint_e1(x);
            break;
        case 4:
            f = 2.0 * (e - sqrt(kPi * x) * erfc(root));
            break;
        case 5:
            f = e - x * expint_e1(x);
            break;
        case 6:
            f = ((2.0 - 4.0 * x) * e + 4.0 * kSqrtPi * pow(x, 1.5) * erfc(root)) / 3.0;
            break;
        case 7:
            f = 0.5 * (1.0 - x) * e + 0.5 * x * x * expint_e1(x);
            break;
        case 8:
            f = -(2.0 / 15.0) * (4.0 * kSqrtPi * pow(x, 2.5) * erfc(root) + (-4.0 * x * x + 2.0 * x - 3.0) * e);
            break;
        default:  // 9; the host refuses every other exponent
            f = (x * x - x + 2.0) * e / 6.0 - x * x * x * expint_e1(x) / 6.0;
            break;
    }
    return (kPiThreeHalves * pow(w2 + w2, (3.0 - exponent) * 0.5) / tgamma(exponent * 0.5)) * f;
}

// I_nl(k) = integral of r^2 r^n exp(-r^2 / (2 sigma^2)) j_l(k r) dr over r > 0.
__host__ __device__ inline double lode_radial_transform(int n, int l, double kappa, double sigma, double prefactor,
                                                        double gamma_value, double gamma_denominator) {
    const double a = (n + l + 3) * 0.5;
    const double b = l + 1.5;
    const double z = sigma * ((kappa * (-kappa / 2.0)) * sigma);
    const double power = l == 0 ? 1.0 : pow(kappa * sigma / kSqrt2, static_cast<double>(l));
    return (power * (prefactor * kSqrtHalfPi)) * ((gamma_value / gamma_denominator) * hypergeometric_1f1(a, b, z));
}

// +1, -1, -1, +1 for l mod 4 = 0, 1, 2, 3: the real part of i^l times the
// structure factor, with Im for odd l.
__host__ __device__ inline double lode_channel_sign(int l) {
    const int r = l % 4;
    return (r == 0 || r == 3) ? 1.0 : -1.0;
}

__device__ inline double cell_volume(const double* a) {
    const double det =
        a[0] * (a[4] * a[8] - a[5] * a[7]) - a[1] * (a[3] * a[8] - a[5] * a[6]) + a[2] * (a[3] * a[7] - a[4] * a[6]);
    return fabs(det);
}

// One instance per max_angular, which sizes the harmonics of one thread.
template <int MaxAngular>
__global__ void __launch_bounds__(kLodeThreads, 1) lode_exact_kernel(const LodeExactParams params) {
    const std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= params.n_atoms) {
        return;
    }
    std::int64_t structure = 0;
    while (structure + 1 < params.n_structures && params.offsets[structure + 1] <= i) {
        ++structure;
    }
    const int centre = species_index(params.species, params.species_count, params.numbers[i]);
    if (centre < 0) {
        return;
    }
    const double volume = cell_volume(params.cells + 9 * structure);
    if (!(volume > 0.0)) {
        return;
    }
    const double prefactor = kFourPi / volume;
    constexpr int max_angular = MaxAngular;
    constexpr std::int64_t channels = static_cast<std::int64_t>(max_angular + 1) * (max_angular + 1);
    const std::int64_t n_count = params.radial_count;
    const double* ri = params.positions + 3 * i;
    double legendre[(max_angular + 1) * (max_angular + 2) / 2];
    double harmonics[channels];
    double transforms[kLodeMaxRadial];

    for (int s = 0; s < params.species_count; ++s) {
        for (std::int64_t kk = params.k_offsets[structure]; kk < params.k_offsets[structure + 1]; ++kk) {
            const double* k = params.k_vectors + 3 * kk;
            const double kappa = params.k_norms[kk];
            const double phase = k[0] * ri[0] + k[1] * ri[1] + k[2] * ri[2];
            const double cos_phase = cos(phase);
            const double sin_phase = sin(phase);
            double c_sum = 0.0;
            double s_sum = 0.0;
            for (std::int64_t j = params.offsets[structure]; j < params.offsets[structure + 1]; ++j) {
                if (species_index(params.species, params.species_count, params.numbers[j]) != s) {
                    continue;
                }
                const double* rj = params.positions + 3 * j;
                const double kr = k[0] * rj[0] + k[1] * rj[1] + k[2] * rj[2];
                c_sum += cos(kr);
                s_sum += sin(kr);
            }
            // 2: the half-space list omits -k, whose term is the complex conjugate.
            const double amplitude =
                2.0 * (prefactor * lode_reciprocal_potential(kappa, params.density_width, params.exponent));
            const double re = cos_phase * c_sum + sin_phase * s_sum;
            const double im = sin_phase * c_sum - cos_phase * s_sum;
            real_spherical_harmonics(max_angular, k[0], k[1], k[2], legendre, harmonics);
            for (int l = 0; l <= max_angular; ++l) {
                const double channel = (amplitude * ((l % 2 == 1) ? im : re)) * lode_channel_sign(l);
                for (int n = 0; n < params.radial_count; ++n) {
                    transforms[n] = lode_radial_transform(
                        n, l, kappa, params.widths[n], params.prefactors[n],
                        params.gamma_values[static_cast<std::int64_t>(l) * n_count + n], params.gamma_denominators[l]);
                }
                const double* w = params.orthonormalization + static_cast<std::int64_t>(l) * n_count * n_count;
                for (int m = -l; m <= l; ++m) {
                    const int lm = l * l + l + m;
                    const double q = channel * harmonics[lm];
                    double* target =
                        params.out + i * params.feature_count +
                        ((static_cast<std::int64_t>(centre) * params.species_count + s) * channels + lm) * n_count;
                    for (int n = 0; n < params.radial_count; ++n) {
                        double acc = 0.0;
                        for (int np = 0; np < params.radial_count; ++np) {
                            acc = fma(w[static_cast<std::int64_t>(np) * n_count + n], transforms[np], acc);
                        }
                        target[n] = fma(q, acc, target[n]);
                    }
                }
            }
        }
    }
}

}  // namespace velloquarin::cuda
