// Math shared by the host and the kernels of the spherical-expansion
// descriptors: the cutoff tapers, the real spherical harmonics and the radial
// integral of a Gaussian density against the GTO primitives. Self-contained,
// so other descriptor families include it as it is.
#pragma once

#include <cuda_runtime.h>

#include <math.h>

#include <cstdint>

namespace velloquarin::cuda {

// 2^-52: below this the projection onto the xy plane has no usable azimuth.
constexpr double kAzimuthEpsilon = 2.220446049250313e-16;
// Shorter vectors have no usable direction; they are taken along +z.
constexpr double kDirectionEpsilon = 1e-6;
// 1/sqrt(2*pi), the normalised associated Legendre value of order (0, 0).
constexpr double kLegendreP00 = 0.3989422804014327;
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kPi = 3.141592653589793;
// Widest taper of the cutoff, in the length unit of the positions.
constexpr double kMaxCutoffTaper = 0.5;
// Above this argument the confluent series is replaced by its asymptotic form.
constexpr double kHypergeometricSeriesLimit = 30.0;
// The series stops once a term is this small relative to the sum...
constexpr double kHypergeometricTolerance = 2e-15;
// ...or after this many terms.
constexpr int kHypergeometricMaxTerms = 500;
// Terms after the first of the asymptotic expansion (z > 30 makes the 31st
// term negligible for every supported order).
constexpr int kAsymptoticTerms = 30;

// Position of an atomic number in a species list (its first occurrence), or
// -1 when it is not listed; the species index of every descriptor kernel.
__host__ __device__ inline int species_index(const int* species, int species_count, int number) {
    for (int s = 0; s < species_count; ++s) {
        if (species[s] == number) {
            return s;
        }
    }
    return -1;
}

// Number of (l, m) values with l <= max_l: the size of the harmonics array.
__host__ __device__ inline int spherical_harmonics_count(int max_l) { return (max_l + 1) * (max_l + 1); }

// Number of (l, m >= 0) values with l <= max_l: the size of the Legendre scratch.
__host__ __device__ inline int legendre_count(int max_l) { return (max_l + 1) * (max_l + 2) / 2; }

// 1 up to cutoff - t, a cosine descent to 0 at the cutoff, 0 beyond;
// t = min(0.5, cutoff).
__host__ __device__ inline double smooth_cutoff(double r, double cutoff) {
    const double taper = fmin(kMaxCutoffTaper, cutoff);
    if (r >= cutoff) {
        return 0.0;
    }
    if (r <= cutoff - taper) {
        return 1.0;
    }
    return 0.5 * (1.0 + cos(kPi * ((r - cutoff) + taper) / taper));
}

// The plain cosine cutoff 0.5 (cos(pi r / cutoff) + 1); callers keep r within
// the cutoff themselves.
__host__ __device__ inline double cosine_cutoff(double r, double cutoff) { return 0.5 * (cos(kPi * r / cutoff) + 1.0); }

// Orthonormal real spherical harmonics without the Condon-Shortley phase of
// the direction of (vx, vy, vz), for l = 0 ... max_l: Y_lm at entry l*l + l + m
// of values (spherical_harmonics_count(max_l) entries). `legendre` is caller scratch of
// legendre_count(max_l) entries (normalised associated Legendre values with
// the Condon-Shortley sign, P_lm at l(l+1)/2 + m). A vector shorter than 1e-6
// counts as +z. Entry e of either array is at e * its stride, so that a table
// of many vectors can hold one vector's values a column apart.
__host__ __device__ inline void real_spherical_harmonics_strided(int max_l, double vx, double vy, double vz,
                                                                 double* legendre, std::int64_t legendre_stride,
                                                                 double* values, std::int64_t values_stride) {
    const double length = sqrt(vx * vx + vy * vy + vz * vz);
    double x = 0.0;
    double y = 0.0;
    double z = 1.0;
    if (!(length < kDirectionEpsilon)) {
        x = vx / length;
        y = vy / length;
        z = vz / length;
    }
    const double rho = hypot(x, y);
    double cos_phi = 1.0;
    double sin_phi = 0.0;
    if (rho > kAzimuthEpsilon) {
        cos_phi = x / rho;
        sin_phi = y / rho;
    }

    // Diagonal P_mm, then P_(m+1)m, then the three-term recurrence in l.
    legendre[0] = kLegendreP00;
    for (int m = 1; m <= max_l; ++m) {
        const int diagonal = m * (m + 1) / 2 + m;
        const int previous = (m - 1) * m / 2 + (m - 1);
        legendre[diagonal * legendre_stride] =
            -sqrt((2.0 * m + 1.0) / (2.0 * m)) * rho * legendre[previous * legendre_stride];
    }
    for (int m = 0; m < max_l; ++m) {
        const int diagonal = m * (m + 1) / 2 + m;
        const int below = (m + 1) * (m + 2) / 2 + m;
        legendre[below * legendre_stride] = sqrt(2.0 * m + 3.0) * z * legendre[diagonal * legendre_stride];
    }
    for (int m = 0; m <= max_l; ++m) {
        for (int l = m + 2; l <= max_l; ++l) {
            const double ll = static_cast<double>(l) * l;
            const double mm = static_cast<double>(m) * m;
            const double lm1 = static_cast<double>(l - 1) * (l - 1);
            const double a = sqrt((4.0 * ll - 1.0) / (ll - mm));
            const double b = sqrt((lm1 - mm) / (4.0 * lm1 - 1.0));
            legendre[(l * (l + 1) / 2 + m) * legendre_stride] =
                a * (z * legendre[((l - 1) * l / 2 + m) * legendre_stride] -
                     b * legendre[((l - 2) * (l - 1) / 2 + m) * legendre_stride]);
        }
    }

    // C_m = (-1)^m cos(m phi), S_m = (-1)^m sin(m phi): their sign cancels the
    // Condon-Shortley sign of P_lm.
    for (int l = 0; l <= max_l; ++l) {
        values[(l * l + l) * values_stride] = legendre[(l * (l + 1) / 2) * legendre_stride] / kSqrt2;
    }
    double c_previous = -cos_phi;  // C_-1
    double s_previous = sin_phi;   // S_-1
    double c_current = 1.0;        // C_0
    double s_current = 0.0;        // S_0
    for (int m = 1; m <= max_l; ++m) {
        const double c_next = -2.0 * cos_phi * c_current - c_previous;
        const double s_next = -2.0 * cos_phi * s_current - s_previous;
        c_previous = c_current;
        s_previous = s_current;
        c_current = c_next;
        s_current = s_next;
        for (int l = m; l <= max_l; ++l) {
            const double p = legendre[(l * (l + 1) / 2 + m) * legendre_stride];
            values[(l * l + l + m) * values_stride] = p * c_current;
            values[(l * l + l - m) * values_stride] = p * s_current;
        }
    }
}

// The harmonics and their Legendre scratch in consecutive entries.
__host__ __device__ inline void real_spherical_harmonics(int max_l, double vx, double vy, double vz, double* legendre,
                                                         double* values) {
    real_spherical_harmonics_strided(max_l, vx, vy, vz, legendre, 1, values, 1);
}

// Per-edge terms of a Gaussian density of width w at distance r, shared by
// every radial integral of that edge.
struct GaussianDensityTerms {
    double r;         // edge length
    double a;         // 1 / (2 w^2)
    double pref;      // (pi / w^2)^(3/4)
    double gaussian;  // pref * exp(-a r^2)
};

__host__ __device__ inline GaussianDensityTerms gaussian_density_terms(double r, double density_width) {
    GaussianDensityTerms terms;
    terms.r = r;
    terms.a = 1.0 / (density_width * density_width + density_width * density_width);
    terms.pref = pow(kPi / (density_width * density_width), 0.75);
    terms.gaussian = terms.pref * exp(-(r * (terms.a * r)));
    return terms;
}

// I_nl(r) = pref e^(-a r^2) (a r)^l Gamma(A)/Gamma(B) 1F1(A; B; z) beta^-A with
// A = (n + l + 3)/2, B = l + 3/2, beta = a + exponent, z = (a r)^2 / beta: the
// integral of the Gaussian density against the primitive x^n exp(-exponent x^2)
// in channel l, up to the factor pi^(3/2) Y_lm. Uses the series of 1F1 for
// z <= 30 (with gamma_numerator = Gamma(A), gamma_denominator = Gamma(B),
// power = beta^-A) and its asymptotic form beyond, which needs no tables.
__host__ __device__ inline double gto_density_integral(int n, int l, const GaussianDensityTerms& density,
                                                       double exponent, double gamma_numerator,
                                                       double gamma_denominator, double power) {
    const double ar = density.a * density.r;
    const double big_a = 0.5 * (n + l + 3);
    const double big_b = l + 1.5;
    const double beta = density.a + exponent;
    const double z = ar * ar / beta;
    if (z <= kHypergeometricSeriesLimit) {
        double term = 1.0;
        double sum = 1.0;
        for (int k = 1; k <= kHypergeometricMaxTerms; ++k) {
            term = term * z * (big_a + k - 1) / ((big_b + k - 1) * k);
            sum += term;
            if (fabs(term) <= kHypergeometricTolerance * fabs(sum)) {
                break;
            }
        }
        const double ar_power = l == 0 ? 1.0 : pow(ar, static_cast<double>(l));
        return (density.gaussian * ar_power) * (((gamma_numerator / gamma_denominator) * sum) * power);
    }
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; k <= kAsymptoticTerms; ++k) {
        term = -term * (big_b - big_a + k - 1) * (big_a - k) / (z * k);
        sum += term;
    }
    const double log_gaussian = log(density.pref) - density.r * (density.a * density.r);
    const double exponent_sum = (big_a - big_b) * log(z) + (z + ((l * log(ar) + log_gaussian) - big_a * log(beta)));
    return exp(exponent_sum) * sum;
}

// The radial integral with the factors of its series terms, which depend on
// (n, l) alone, read from tables instead of divided out term by term; the
// local descriptors evaluate it for every edge and every (n, l), and a float64
// division costs about as much as 16 multiplications on a GPU. The tables:

// 1 / ((B + k - 1) k) for k = 1 ... kHypergeometricMaxTerms, B = l + 3/2:
// term k of 1F1(A; B; z) over term k - 1 is z (A + k - 1) times this.
__host__ __device__ inline double hypergeometric_term_reciprocal(int l, int k) { return 1.0 / ((l + 1.5 + k - 1) * k); }

// -(B - A + k - 1)(A - k) / k for k = 1 ... kAsymptoticTerms, A = (n + l + 3)/2:
// term k of the asymptotic series over term k - 1 is this over z.
__host__ __device__ inline double asymptotic_term_factor(int n, int l, int k) {
    const double big_a = 0.5 * (n + l + 3);
    const double big_b = l + 1.5;
    return -(big_b - big_a + k - 1) * (big_a - k) / k;
}

// 1F1(A; B; z) by its series with the tabled reciprocals of channel l; the
// same terms and stopping rule as gto_density_integral.
__host__ __device__ inline double tabled_hypergeometric_series(double big_a, double z, const double* reciprocals) {
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; k <= kHypergeometricMaxTerms; ++k) {
        // The ratio does not depend on the term, which keeps one multiplication per term on the dependency chain.
        term *= (z * (big_a + k - 1)) * reciprocals[k - 1];
        sum += term;
        if (fabs(term) <= kHypergeometricTolerance * fabs(sum)) {
            break;
        }
    }
    return sum;
}

// The asymptotic sum of gto_density_integral with the tabled factors of (n, l).
__host__ __device__ inline double tabled_asymptotic_series(double inverse_z, const double* factors) {
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; k <= kAsymptoticTerms; ++k) {
        term *= factors[k - 1] * inverse_z;
        sum += term;
    }
    return sum;
}

// What every (n, l) integral of one edge shares (a r and two logarithms), and
// what every l of one (edge, n) shares: z = (a r)^2 / beta, beta = a + b_n,
// with its logarithm and reciprocal where the asymptotic form needs them.
struct EdgeRadialTerms {
    double ar;
    double log_ar;
    double log_gaussian;  // log(pref) - a r^2
};

struct RadialArgument {
    double z;
    bool series;  // z <= 30
    double log_z;
    double inverse_z;
    double log_beta;
};

__host__ __device__ inline EdgeRadialTerms edge_radial_terms(const GaussianDensityTerms& density) {
    EdgeRadialTerms terms;
    terms.ar = density.a * density.r;
    terms.log_ar = log(terms.ar);
    terms.log_gaussian = log(density.pref) - density.r * (density.a * density.r);
    return terms;
}

__host__ __device__ inline RadialArgument radial_argument(const EdgeRadialTerms& edge, double beta, double log_beta) {
    RadialArgument argument;
    argument.z = edge.ar * edge.ar / beta;
    argument.series = argument.z <= kHypergeometricSeriesLimit;
    argument.log_z = argument.series ? 0.0 : log(argument.z);
    argument.inverse_z = argument.series ? 0.0 : 1.0 / argument.z;
    argument.log_beta = log_beta;
    return argument;
}

// gto_density_integral(n, l) from the shared terms and the tables: the
// reciprocals of channel l, the asymptotic factors of (n, l), Gamma(A)/Gamma(B)
// and the density power; `scaled_gaussian` is g (a r)^l.
__host__ __device__ inline double tabled_gto_density_integral(int n, int l, const EdgeRadialTerms& edge,
                                                              const RadialArgument& argument, double scaled_gaussian,
                                                              double gamma_ratio, double power,
                                                              const double* reciprocals, const double* factors) {
    const double big_a = 0.5 * (n + l + 3);
    if (argument.series) {
        const double sum = tabled_hypergeometric_series(big_a, argument.z, reciprocals);
        return scaled_gaussian * ((gamma_ratio * sum) * power);
    }
    const double sum = tabled_asymptotic_series(argument.inverse_z, factors);
    const double big_b = l + 1.5;
    const double exponent = (big_a - big_b) * argument.log_z +
                            (argument.z + ((l * edge.log_ar + edge.log_gaussian) - big_a * argument.log_beta));
    return exp(exponent) * sum;
}

}  // namespace velloquarin::cuda
