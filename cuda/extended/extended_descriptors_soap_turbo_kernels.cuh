// Device code of "SOAPTurbo": one thread per atom expands its neighbourhood
// into complex coefficients (m >= 0) over the species' radial channels, then
// writes the packed power spectrum, its compression and the normalised row.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "cuda/extended/extended_descriptors_soap_turbo.h"
#include "cuda/graph/pair_graph_view.h"
#include "cuda/local/spherical_math.h"

namespace velloquarin::cuda {

constexpr int kSoapTurboThreads = 64;
// Raw functions per species: 10 polynomials, or 10 and a Gaussian.
constexpr int kSoapTurboMaxRadial = kSoapTurboMaxAlphaGauss;
// Polynomial powers q = j + 3 reach 12; the recursions also need q = 0..2.
constexpr int kSoapTurboMaxPower = kSoapTurboMaxAlpha + 2;
// A switch-off of the amplitude below this leaves the pair out.
constexpr double kSoapTurboMinAmplitudeBase = 1e-10;
// The soft region is only reached by Gaussians within 4 widths of r_s.
constexpr double kSoapTurboSwitchOffWidths = 4.0;
// Below these, the Bessel terms B_0 and B_1 switch to their series.
constexpr double kSoapTurboSmallRatio = 1e-7;
constexpr double kSoapTurboSmallArgument = 1e-4;
// B_l takes its leading series term once l t_l falls below this.
constexpr double kSoapTurboSeriesTolerance = 1e-7;
// Rows of smaller norm are left as they are.
constexpr double kSoapTurboMinNorm = 1e-5;
constexpr double kSoapTurboFourPi = 12.566370614359172;
constexpr double kSoapTurboSqrtHalfPi = 1.2533141373155003;     // sqrt(pi / 2)
constexpr double kSoapTurboSqrtTwoOverPi = 0.7978845608028654;  // sqrt(2 / pi)
constexpr double kSoapTurboSqrtEightOverPi = 1.5957691216057308;
constexpr double kSoapTurboPiQuarter = 1.3313353638003897;  // pi^(1/4)

// Per-species settings of one neighbour (or of the centre at distance 0).
struct SoapTurboSpecies {
    int alpha;                // a_t
    int first_channel;        // channel_offsets[t]
    const double* transform;  // a_t x a_t, row k = output channel
    double sigma_r;
    double sigma_r_scaling;
    double sigma_t;
    double sigma_t_scaling;
    double amplitude_scaling;
};

// Geometry and basis shared by every pair of the call.
struct SoapTurboBasis {
    bool poly3gauss;
    int l_max;
    double rc;
    double xs;   // r_s / r_c
    double sf2;  // (1 - xs)^2 / nf^2
    bool soft_region;
    int radial_enhancement;
    std::int64_t packed_count;
};

__device__ inline SoapTurboSpecies soap_turbo_species(int t, const std::int32_t* alpha_max,
                                                      const std::int32_t* channel_offsets, const double* transforms,
                                                      const double* sigma_r, const double* sigma_r_scaling,
                                                      const double* sigma_t, const double* sigma_t_scaling,
                                                      const double* amplitude_scaling) {
    std::int64_t block = 0;
    for (int s = 0; s < t; ++s) {
        block += static_cast<std::int64_t>(alpha_max[s]) * alpha_max[s];
    }
    SoapTurboSpecies species;
    species.alpha = alpha_max[t];
    species.first_channel = channel_offsets[t];
    species.transform = transforms + block;
    species.sigma_r = sigma_r[t];
    species.sigma_r_scaling = sigma_r_scaling[t];
    species.sigma_t = sigma_t[t];
    species.sigma_t_scaling = sigma_t_scaling[t];
    species.amplitude_scaling = amplitude_scaling[t];
    return species;
}

// J_q = integral over [0, xs] of (1 - u)^q exp(-(u - x)^2 / (2 s^2)), q = 0..q_max.
__device__ inline void soap_turbo_inner_integrals(double x, double s, const SoapTurboBasis& basis, int q_max,
                                                  double* integrals) {
    const double s2 = s * s;
    const double width = kSqrt2 * s;
    integrals[0] = kSoapTurboSqrtHalfPi * s * (erf((basis.xs - x) / width) - erf(-x / width));
    const double e0 = exp(-x * x / (2.0 * s2));
    const double es = basis.soft_region ? exp(-(basis.xs - x) * (basis.xs - x) / (2.0 * s2)) : 0.0;
    integrals[1] = (1.0 - x) * integrals[0] + s2 * es - s2 * e0;
    double edge_power = 1.0;  // (1 - xs)^(q - 1)
    for (int q = 2; q <= q_max; ++q) {
        edge_power *= 1.0 - basis.xs;
        integrals[q] = (1.0 - x) * integrals[q - 1] + s2 * edge_power * es - s2 * e0 + (q - 1) * s2 * integrals[q - 2];
    }
}

// K_q over the switch-off region [xs, 1], the neighbour's Gaussian times the
// switch-off Gaussian; returns the weight wb, 0 when the region adds nothing.
__device__ inline double soap_turbo_outer_integrals(double x, double s, const SoapTurboBasis& basis, int q_max,
                                                    double* integrals) {
    if (!basis.soft_region || !(basis.xs - x < kSoapTurboSwitchOffWidths * s)) {
        return 0.0;
    }
    const double s2 = s * s;
    const double sum = basis.sf2 + s2;
    const double wb = exp(-(basis.xs - x) * (basis.xs - x) / (2.0 * sum));
    if (wb == 0.0) {
        return 0.0;
    }
    const double sp2 = basis.sf2 * s2 / sum;
    const double sp = sqrt(sp2);
    const double xp = (basis.xs * s2 + basis.sf2 * x) / sum;
    const double width = kSqrt2 * sp;
    integrals[0] = kSoapTurboSqrtHalfPi * sp * (erf((1.0 - xp) / width) - erf((basis.xs - xp) / width));
    const double eb = exp(-(basis.xs - xp) * (basis.xs - xp) / (2.0 * sp2));
    integrals[1] = (1.0 - xp) * integrals[0] - sp2 * eb;
    double edge_power = 1.0;
    for (int q = 2; q <= q_max; ++q) {
        edge_power *= 1.0 - basis.xs;
        integrals[q] = (1.0 - xp) * integrals[q - 1] - sp2 * edge_power * eb + (q - 1) * sp2 * integrals[q - 2];
    }
    return wb;
}

// A of a pair at scaled distance x with scaled width s; 0 leaves it out.
__device__ inline double soap_turbo_amplitude(double x, double s, double amplitude_scaling, int radial_enhancement) {
    double amplitude = 1.0 / s;
    if (amplitude_scaling != 0.0) {
        const double base = 1.0 + 2.0 * x * x * x - 3.0 * x * x;
        if (base <= kSoapTurboMinAmplitudeBase) {
            return 0.0;
        }
        amplitude *= pow(base, amplitude_scaling);
    }
    if (radial_enhancement == 1) {
        amplitude *= x + kSoapTurboSqrtTwoOverPi * s;
    } else if (radial_enhancement == 2) {
        amplitude *= x * x + s * s + kSoapTurboSqrtEightOverPi * x * s;
    }
    return amplitude;
}

// Channel values R_k of a neighbour at distance r; false when it adds nothing.
__device__ inline bool soap_turbo_channel_values(double r, double weight, const SoapTurboSpecies& species,
                                                 const SoapTurboBasis& basis, double* channels) {
    const double x = r / basis.rc;
    const double s = species.sigma_r / basis.rc + x * species.sigma_r_scaling;
    const double amplitude = weight * soap_turbo_amplitude(x, s, species.amplitude_scaling, basis.radial_enhancement);
    if (amplitude == 0.0) {
        return false;
    }
    const int polynomials = basis.poly3gauss ? species.alpha - 1 : species.alpha;
    const int q_max = polynomials + 2 > 2 ? polynomials + 2 : 2;
    double inner[kSoapTurboMaxPower + 1];
    double outer[kSoapTurboMaxPower + 1];
    soap_turbo_inner_integrals(x, s, basis, q_max, inner);
    const double wb = soap_turbo_outer_integrals(x, s, basis, q_max, outer);

    double raw[kSoapTurboMaxRadial];
    for (int j = 0; j < polynomials; ++j) {
        const int q = j + 3;
        const double norm = sqrt(2.0 * q + 1.0);
        const double switched = wb == 0.0 ? 0.0 : wb * (norm * outer[q]);
        raw[j] = amplitude * (norm * inner[q] + switched);
    }
    if (basis.poly3gauss) {
        const double g = species.sigma_r / basis.rc;
        const double g2s2 = g * g + s * s;
        const double root = sqrt(g2s2);
        const double gaussian = kSoapTurboSqrtHalfPi * s * g * exp(-x * x / (2.0 * g2s2)) / root *
                                (1.0 + erf(x * g / (s * kSqrt2 * root))) * sqrt(2.0 / g) / kSoapTurboPiQuarter;
        raw[species.alpha - 1] = amplitude * gaussian;
    }
    const double scale = sqrt(basis.rc);
    for (int k = 0; k < species.alpha; ++k) {
        double sum = 0.0;
        for (int j = 0; j < species.alpha; ++j) {
            sum += species.transform[k * species.alpha + j] * raw[j];
        }
        channels[k] = scale * sum;
    }
    return true;
}

// B_l = exp(-y) i_l(y) for l = 0..l_max, y = (r / st)^2.
__device__ inline void soap_turbo_bessel_terms(double ratio, int l_max, double* terms) {
    const double y = ratio * ratio;
    terms[0] = ratio < kSoapTurboSmallRatio ? 1.0 - y : (1.0 - exp(-2.0 * y)) / (2.0 * y);
    if (l_max < 1) {
        return;
    }
    terms[1] =
        y < kSoapTurboSmallArgument ? (y - y * y) / 3.0 : fabs(((y + 1.0) * exp(-2.0 * y) + y - 1.0) / (2.0 * y * y));
    double double_factorial = 3.0;  // (2l + 1)!!
    for (int l = 2; l <= l_max; ++l) {
        double_factorial *= 2.0 * l + 1.0;
        const double leading = pow(y, static_cast<double>(l)) / double_factorial;
        terms[l] =
            l * leading < kSoapTurboSeriesTolerance ? leading : fabs(terms[l - 2] - (2.0 * l - 1.0) / y * terms[l - 1]);
    }
}

// The basis's l_max within the scratch of an instance for LMax.
template <int LMax>
__device__ inline int soap_turbo_scratch_order(const SoapTurboBasis& basis) {
    return basis.l_max < 0 ? 0 : (basis.l_max > LMax ? LMax : basis.l_max);
}

// v(l, m) for m >= 0 at index l (l + 1) / 2 + m, from the real harmonics: the
// complex harmonic with the Condon-Shortley phase is (-1)^m (Y_lm + i Y_l,-m) / sqrt(2).
// The scratch is sized by LMax.
template <int LMax>
__device__ inline void soap_turbo_angular_values(double r, const double* d, const SoapTurboSpecies& species,
                                                 const SoapTurboBasis& basis, double* real, double* imaginary) {
    const double st = species.sigma_t + r * species.sigma_t_scaling;
    const int l_max = soap_turbo_scratch_order<LMax>(basis);
    double bessel[LMax + 1];
    soap_turbo_bessel_terms(r / st, l_max, bessel);
    double legendre[(LMax + 1) * (LMax + 2) / 2];
    double harmonics[(LMax + 1) * (LMax + 1)];
    real_spherical_harmonics(l_max, d[0], d[1], d[2], legendre, harmonics);
    const double prefactor = basis.rc * basis.rc / (st * st);
    for (int l = 0; l <= l_max; ++l) {
        const double radial = prefactor * bessel[l];
        const int packed = l * (l + 1) / 2;
        real[packed] = radial * harmonics[l * l + l];
        imaginary[packed] = 0.0;
        for (int m = 1; m <= l; ++m) {
            const double factor = (m % 2 == 0 ? radial : -radial) / kSqrt2;
            real[packed + m] = factor * harmonics[l * l + l + m];
            imaginary[packed + m] = factor * harmonics[l * l + l - m];
        }
    }
}

// c(ch, l, m) += 4 pi R_k v(l, m) over the species' channels; the scratch is
// sized by LMax.
template <int LMax>
__device__ inline void soap_turbo_add_pair(double r, const double* d, double weight, const SoapTurboSpecies& species,
                                           const SoapTurboBasis& basis, double* coefficients) {
    double channels[kSoapTurboMaxRadial];
    if (!soap_turbo_channel_values(r, weight, species, basis, channels)) {
        return;
    }
    double real[(LMax + 1) * (LMax + 2) / 2];
    double imaginary[(LMax + 1) * (LMax + 2) / 2];
    soap_turbo_angular_values<LMax>(r, d, species, basis, real, imaginary);
    const int lm_count = legendre_count(soap_turbo_scratch_order<LMax>(basis));
    for (int k = 0; k < species.alpha; ++k) {
        const double factor = kSoapTurboFourPi * channels[k];
        double* row = coefficients + 2 * (species.first_channel + k) * basis.packed_count;
        for (int lm = 0; lm < lm_count; ++lm) {
            row[2 * lm] = fma(factor, real[lm], row[2 * lm]);
            row[2 * lm + 1] = fma(factor, imaginary[lm], row[2 * lm + 1]);
        }
    }
}

// The centre's Gaussian projected on the raw basis, into the l = 0 channels.
__device__ inline void soap_turbo_add_gaussian_centre(double central_weight, const double* columns,
                                                      const SoapTurboSpecies& species, const SoapTurboBasis& basis,
                                                      double* coefficients) {
    const double sr = species.sigma_r;
    const double st = species.sigma_t;
    double enhancement = 1.0;
    if (basis.radial_enhancement == 1) {
        enhancement = kSoapTurboSqrtTwoOverPi * sr / basis.rc;
    } else if (basis.radial_enhancement == 2) {
        enhancement = sr * sr / (basis.rc * basis.rc);
    }
    const double factor = enhancement * central_weight * sqrt(kSoapTurboFourPi) * kSoapTurboPiQuarter * sqrt(sr / 2.0) *
                          basis.rc * basis.rc * basis.rc / (sr * st * st);
    for (int k = 0; k < species.alpha; ++k) {
        double sum = 0.0;
        for (int j = 0; j < species.alpha; ++j) {
            sum += species.transform[k * species.alpha + j] * columns[j];
        }
        coefficients[2 * (species.first_channel + k) * basis.packed_count] += factor * sum;
    }
}

// Packed power spectrum: ch1 <= ch2, l fastest.
__device__ inline void soap_turbo_power_spectrum(const double* coefficients, std::int64_t n,
                                                 const SoapTurboBasis& basis, double* out) {
    std::int64_t f = 0;
    for (std::int64_t ch1 = 0; ch1 < n; ++ch1) {
        const double* first = coefficients + 2 * ch1 * basis.packed_count;
        for (std::int64_t ch2 = ch1; ch2 < n; ++ch2) {
            const double* second = coefficients + 2 * ch2 * basis.packed_count;
            const double weight = ch1 == ch2 ? 1.0 : kSqrt2;
            for (int l = 0; l <= basis.l_max; ++l) {
                double sum = 0.0;
                for (int m = 0; m <= l; ++m) {
                    const int lm = l * (l + 1) / 2 + m;
                    const double product = first[2 * lm] * second[2 * lm] + first[2 * lm + 1] * second[2 * lm + 1];
                    sum += (m == 0 ? 1.0 : 2.0) * product;
                }
                out[f++] = weight * sum;
            }
        }
    }
}

// One instance per l_max, which sizes the angular scratch of one thread. The
// loops still run to the argument l_max (the same value): unrolled to a
// compile-time order, ptxas holds the scratch in registers and spills from
// order 9 on.
template <int LMax>
__global__ void __launch_bounds__(kSoapTurboThreads, 1) soap_turbo_cuda_kernel(const SoapTurboCudaParams params) {
    const std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= params.n_atoms) {
        return;
    }
    const int centre = species_index(params.species, params.species_count, params.graph.numbers[i]);
    if (centre < 0 || params.central_allowed[centre] == 0) {
        return;
    }
    SoapTurboBasis basis;
    basis.poly3gauss = params.poly3gauss != 0;
    basis.l_max = params.l_max;
    basis.rc = params.rc;
    basis.xs = params.rs / params.rc;
    basis.sf2 = (1.0 - basis.xs) * (1.0 - basis.xs) / (params.nf * params.nf);
    basis.soft_region = params.rs < params.rc;
    basis.radial_enhancement = params.radial_enhancement;
    basis.packed_count = params.packed_count;

    double* coefficients = params.workspace + i * params.stride;
    for (std::int64_t k = 0; k < params.stride; ++k) {
        coefficients[k] = 0.0;
    }

    const SoapTurboSpecies own =
        soap_turbo_species(centre, params.alpha_max, params.channel_offsets, params.transforms, params.sigma_r,
                           params.sigma_r_scaling, params.sigma_t, params.sigma_t_scaling, params.amplitude_scaling);
    if (params.central_weight[centre] != 0.0) {
        if (basis.poly3gauss) {
            std::int64_t column_block = 0;
            for (int s = 0; s < centre; ++s) {
                column_block += params.alpha_max[s];
            }
            soap_turbo_add_gaussian_centre(params.central_weight[centre], params.gaussian_columns + column_block, own,
                                           basis, coefficients);
        } else {
            const double origin[3] = {0.0, 0.0, 0.0};
            soap_turbo_add_pair<LMax>(0.0, origin, params.central_weight[centre], own, basis, coefficients);
        }
    }

    for (std::int64_t p = params.graph.row_offsets[i]; p < params.graph.row_offsets[i + 1]; ++p) {
        const std::int32_t j = params.graph.neighbors[p];
        const std::int32_t* image = params.graph.images + 3 * p;
        if (j == i && image[0] == 0 && image[1] == 0 && image[2] == 0) {
            continue;
        }
        const int t = species_index(params.species, params.species_count, params.graph.numbers[j]);
        if (t < 0) {
            continue;
        }
        const double r = sqrt(fmax(0.0, params.graph.squared_distances[p]));
        if (r >= params.rc) {
            continue;
        }
        const SoapTurboSpecies other = soap_turbo_species(
            t, params.alpha_max, params.channel_offsets, params.transforms, params.sigma_r, params.sigma_r_scaling,
            params.sigma_t, params.sigma_t_scaling, params.amplitude_scaling);
        soap_turbo_add_pair<LMax>(r, params.graph.vectors + 3 * p, 1.0, other, basis, coefficients);
    }

    double* row = params.output + i * params.feature_count;
    const bool compressed = params.compression_offsets != nullptr;
    double* spectrum = compressed ? params.dense + i * params.dense_count : row;
    soap_turbo_power_spectrum(coefficients, params.n, basis, spectrum);
    if (compressed) {
        for (std::int64_t f = 0; f < params.feature_count; ++f) {
            if (params.feature_count == params.dense_count) {
                row[f] = spectrum[f];
                continue;
            }
            double sum = 0.0;
            for (std::int64_t e = params.compression_offsets[f]; e < params.compression_offsets[f + 1]; ++e) {
                sum += params.compression_factors[e] * spectrum[params.compression_sources[e]];
            }
            row[f] = sum;
        }
    }

    double squares = 0.0;
    for (std::int64_t f = 0; f < params.feature_count; ++f) {
        squares += row[f] * row[f];
    }
    double norm = sqrt(squares);
    if (norm < kSoapTurboMinNorm) {
        norm = 1.0;
    }
    for (std::int64_t f = 0; f < params.feature_count; ++f) {
        row[f] /= norm;
    }
}

}  // namespace velloquarin::cuda
