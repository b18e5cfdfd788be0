// Device code of "EAD" and "LodeSphericalExpansion". EAD sums, one thread
// per atom, Gaussian-weighted Cartesian monomials over the atom's neighbour
// row. LODE sums the plane-wave expansion of a smeared 1/r^p potential over
// the reciprocal vectors of the atom's structure: what depends on k alone
// (potential, harmonics, radial sums) are tables of a chunk of k vectors, the
// structure factors a table of the call's k vectors (or of the chunk's, on a
// device too small for that), and each output value is one thread's sum over k.
#pragma once

#include <cuda_runtime.h>

#include <math.h>

#include <cstdint>

#include "cuda/core/batch_search.cuh"
#include "cuda/extended/extended_descriptors_ead_lode.h"
#include "cuda/graph/pair_graph_view.h"
#include "cuda/local/gto_radial_basis.h"
#include "cuda/local/spherical_math.h"

namespace velloquarin::cuda {

// Threads per block: EAD, the LODE tables of k vectors (a heavy thread each:
// harmonics or a confluent series), and the LODE kernels of atoms (a phase, a
// structure-factor sum or an output value each).
constexpr int kEadThreads = 64;
constexpr int kLodeTableThreads = 64;
constexpr int kLodeAtomThreads = 128;

// Pairs closer than this have no direction and are the atom itself.
constexpr double kEadMinDistance = 1e-12;

// Shorter reciprocal vectors carry no potential (k = 0 is never listed).
constexpr double kLodeMinWaveNumber = 1e-12;
constexpr double kFourPi = 12.566370614359172;
constexpr double kPiThreeHalves = 5.568327996831708;
constexpr double kSqrtPi = 1.7724538509055160;
constexpr double kSqrtHalfPi = 1.2533141373155001;
constexpr double kEulerGamma = 0.5772156649015329;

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

// The most terms kummer_series adds for z = -x.
__host__ __device__ inline double kummer_term_limit(double x) {
    return fmin(kKummerMaxTerms, kHypergeometricMaxTerms + kKummerTermsPerUnit * x);
}

// e^z 1F1(d; b; -z) = 1F1(b - d; b; z) for z < kKummerLimit. Every term is
// positive once k > -d, so nothing cancels; the sum is kept as sum * e^scale.
__host__ __device__ inline double kummer_series(double d, double b, double z) {
    const double x = -z;
    const double max_terms = kummer_term_limit(x);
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

// 2 (4 pi / V) G(|k|): the 2 for -k, which the half-space list omits (its
// term is the complex conjugate).
__host__ __device__ inline double lode_amplitude(double volume, double kappa, double width, int exponent) {
    const double prefactor = kFourPi / volume;
    return 2.0 * (prefactor * lode_reciprocal_potential(kappa, width, exponent));
}

// +1, -1, -1, +1 for l mod 4 = 0, 1, 2, 3: the real part of i^l times the
// structure factor, with Im for odd l.
__host__ __device__ inline double lode_channel_sign(int l) {
    const int r = l % 4;
    return (r == 0 || r == 3) ? 1.0 : -1.0;
}

// The chunk's tables keep the k vector innermost (entry e of k vector
// `local` at e * k_count + local), the phases a few atoms innermost: the
// threads of a warp take consecutive k vectors in the table kernels, and
// consecutive atoms sharing every table but the phases in lode_exact_kernel.

__host__ __device__ inline std::int64_t lode_chunk_k_count(const LodeChunk& chunk) {
    return chunk.end_k - chunk.first_k;
}

__host__ __device__ inline std::int64_t lode_chunk_atom_count(const LodeChunk& chunk) {
    return chunk.end_atom - chunk.first_atom;
}

// The k vectors of structure `structure` that the chunk holds.
struct LodeKRange {
    std::int64_t begin;
    std::int64_t end;
};

__host__ __device__ inline LodeKRange lode_chunk_k_range(const LodeExactParams& params, std::int64_t structure) {
    const std::int64_t begin = params.k_offsets[structure];
    const std::int64_t end = params.k_offsets[structure + 1];
    return {begin > params.chunk.first_k ? begin : params.chunk.first_k,
            end < params.chunk.end_k ? end : params.chunk.end_k};
}

// The structure of atom `atom` of the chunk.
__device__ inline std::int64_t lode_atom_structure(const LodeExactParams& params, std::int64_t atom) {
    const std::int64_t first = params.chunk.first_structure;
    return first + find_range(params.offsets + first, params.chunk.end_structure - first, atom);
}

// Atoms whose phases of one k vector are neighbours: 4 (cos, sin) pairs fill a
// 64-byte line, so a warp reads whole lines for each k vector and a host
// thread streams consecutive lines over the k vectors.
constexpr std::int64_t kLodePhaseTile = 4;

__host__ __device__ inline std::int64_t lode_phase_tiles(std::int64_t atoms) {
    return (atoms + kLodePhaseTile - 1) / kLodePhaseTile;
}

// (cos, sin) of k . r for an atom of the chunk and a slot of its structure's
// k vectors: slot after slot within a tile of atoms.
__device__ inline double* lode_phase(const LodeExactParams& params, std::int64_t atom, std::int64_t slot) {
    const std::int64_t local = atom - params.chunk.first_atom;
    return params.tables.phases +
           2 * ((local / kLodePhaseTile * params.chunk.stride + slot) * kLodePhaseTile + local % kLodePhaseTile);
}

// Per k vector of the chunk: the amplitude 2 (4 pi / V) G(|k|) and the
// harmonics of its direction.
__global__ void __launch_bounds__(kLodeTableThreads) lode_wave_tables_kernel(const LodeExactParams params) {
    const std::int64_t local = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    const std::int64_t k_count = lode_chunk_k_count(params.chunk);
    if (local >= k_count) {
        return;
    }
    const std::int64_t kk = params.chunk.first_k + local;
    const std::int64_t structure = find_range(params.k_offsets, params.n_structures, kk);
    params.tables.amplitudes[local] =
        lode_amplitude(params.k_volumes[structure], params.k_norms[kk], params.density_width, params.exponent);
    const double* k = params.k_vectors + 3 * kk;
    real_spherical_harmonics_strided(params.max_angular, k[0], k[1], k[2], params.tables.legendre + local, k_count,
                                     params.tables.harmonics + local, k_count);
}

// An item of the chunk's radial tables, laid out (l, n, k vector of the chunk).
struct LodeRadialItem {
    std::int64_t item;
    std::int64_t local;  // k vector of the chunk
    int n;
    int l;
};

// The calling thread's item; false past the tables' end.
__device__ inline bool lode_radial_item(const LodeExactParams& params, LodeRadialItem& at) {
    const std::int64_t item = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    const std::int64_t k_count = lode_chunk_k_count(params.chunk);
    const std::int64_t n_count = params.radial_count;
    if (item >= (params.max_angular + 1) * n_count * k_count) {
        return false;
    }
    at = {item, item % k_count, static_cast<int>(item / k_count % n_count),
          static_cast<int>(item / (k_count * n_count))};
    return true;
}

// I_n'l(|k|) per (l, n', k vector of the chunk).
__global__ void __launch_bounds__(kLodeTableThreads) lode_radial_transforms_kernel(const LodeExactParams params) {
    LodeRadialItem at{};
    if (!lode_radial_item(params, at)) {
        return;
    }
    const std::int64_t n_count = params.radial_count;
    params.tables.transforms[at.item] = lode_radial_transform(
        at.n, at.l, params.k_norms[params.chunk.first_k + at.local], params.widths[at.n], params.prefactors[at.n],
        params.gamma_values[at.l * n_count + at.n], params.gamma_denominators[at.l]);
}

// acc_ln(|k|) = sum over n' ascending of W_l[n'][n] I_n'l(|k|), fused, per
// (l, n, k vector of the chunk).
__global__ void __launch_bounds__(kLodeTableThreads) lode_radial_sums_kernel(const LodeExactParams params) {
    LodeRadialItem at{};
    if (!lode_radial_item(params, at)) {
        return;
    }
    const std::int64_t k_count = lode_chunk_k_count(params.chunk);
    const std::int64_t n_count = params.radial_count;
    const double* w = params.orthonormalization + at.l * n_count * n_count;
    const double* transforms = params.tables.transforms + at.l * n_count * k_count + at.local;
    double acc = 0.0;
    for (std::int64_t np = 0; np < n_count; ++np) {
        acc = fma(w[np * n_count + at.n], transforms[np * k_count], acc);
    }
    params.tables.radial_sums[at.item] = acc;
}

// k . r, the phase of an atom at r for the k vector k; the phases table and
// the structure factors take their cosines and sines from it alike.
__device__ inline double lode_phase_angle(const double* k, const double* r) {
    return k[0] * r[0] + k[1] * r[1] + k[2] * r[2];
}

// (cos, sin) of k . r_i once per (atom of the chunk, k vector of its
// structure), one thread per (tile of atoms, slot): the thread writes the
// tile's whole line of that slot. Slots past a structure's k vectors stay
// unused.
__global__ void __launch_bounds__(kLodeAtomThreads) lode_phases_kernel(const LodeExactParams params) {
    const std::int64_t item = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    const std::int64_t atoms = lode_chunk_atom_count(params.chunk);
    const std::int64_t tiles = lode_phase_tiles(atoms);
    if (item >= params.chunk.stride * tiles) {
        return;
    }
    const std::int64_t slot = item / tiles;
    const std::int64_t first = params.chunk.first_atom + item % tiles * kLodePhaseTile;
    const std::int64_t end =
        first + kLodePhaseTile < params.chunk.end_atom ? first + kLodePhaseTile : params.chunk.end_atom;
    for (std::int64_t atom = first; atom < end; ++atom) {
        const LodeKRange range = lode_chunk_k_range(params, lode_atom_structure(params, atom));
        if (slot >= range.end - range.begin) {
            continue;
        }
        const double phase = lode_phase_angle(params.k_vectors + 3 * (range.begin + slot), params.positions + 3 * atom);
        double* target = lode_phase(params, atom, slot);
        target[0] = cos(phase);
        target[1] = sin(phase);
    }
}

// The structure factors' entry (C, D) of neighbour species s and k vector kk
// of the call, in the factors table of the k vectors [first_k, first_k +
// count).
__host__ __device__ inline std::int64_t lode_factor_entry(const LodeFactorRange& range, std::int64_t s,
                                                          std::int64_t kk) {
    return 2 * (s * range.count + (kk - range.first_k));
}

// C = sum cos(k . r_j) and D = sum sin(k . r_j) over the atoms j of species s
// of the k vector's structure, in atom order, per (s, k vector of the factor
// range): one launch for every k vector of a call, each thread forming its
// phases as lode_phases_kernel does.
__global__ void __launch_bounds__(kLodeAtomThreads) lode_structure_factors_kernel(const LodeExactParams params) {
    const std::int64_t item = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    const LodeFactorRange& range = params.factor_range;
    if (item >= params.species_count * range.count) {
        return;
    }
    const std::int64_t kk = range.first_k + item % range.count;
    const int s = static_cast<int>(item / range.count);
    const std::int64_t structure = find_range(params.k_offsets, params.n_structures, kk);
    // The atoms of species s are those of its atomic number unless an earlier
    // entry lists the same number.
    const int number = params.species[s];
    const std::int64_t end = species_index(params.species, params.species_count, number) == s
                                 ? params.offsets[structure + 1]
                                 : params.offsets[structure];
    const double* k = params.k_vectors + 3 * kk;
    double c_sum = 0.0;
    double s_sum = 0.0;
    for (std::int64_t j = params.offsets[structure]; j < end; ++j) {
        if (params.numbers[j] != number) {
            continue;
        }
        const double phase = lode_phase_angle(k, params.positions + 3 * j);
        c_sum += cos(phase);
        s_sum += sin(phase);
    }
    double* factor = params.tables.factors + lode_factor_entry(range, s, kk);
    factor[0] = c_sum;
    factor[1] = s_sum;
}

// Output values of one (atom, neighbour species) per thread: up to this many
// m of one l times this many radial n. The phase, the factors and the
// channel's amplitude are read and formed once per k vector for all of them,
// the harmonic once per m and the radial sum once per n; each value is its
// own chain of fused multiply-adds. 8 x 4 chains take 152 registers on sm_75
// and sm_90 without spills.
constexpr int kLodeOrderGroup = 8;
constexpr int kLodeRadialGroup = 4;

__host__ __device__ inline std::int64_t lode_radial_groups(std::int64_t radial_count) {
    return (radial_count + kLodeRadialGroup - 1) / kLodeRadialGroup;
}

// Groups of m of l = 0 ... max_l, l after l.
__host__ __device__ inline std::int64_t lode_order_groups(int max_l) {
    std::int64_t groups = 0;
    for (int l = 0; l <= max_l; ++l) {
        groups += (2 * l + 1 + kLodeOrderGroup - 1) / kLodeOrderGroup;
    }
    return groups;
}

// The l and first channel index l^2 + l + m of group `group`.
struct LodeOrderGroup {
    int l;
    int first_lm;
};

__device__ inline LodeOrderGroup lode_order_group(int group) {
    int l = 0;
    for (;;) {
        const int groups = (2 * l + 1 + kLodeOrderGroup - 1) / kLodeOrderGroup;
        if (group < groups) {
            return {l, l * l + group * kLodeOrderGroup};
        }
        group -= groups;
        ++l;
    }
}

// Output values (tile of atoms, neighbour species s, group of m of one l,
// group of radial n, atom of the tile): with Re = sum_j cos(k . (r_j - r_i))
// and Im = sum_j sin(k . (r_i - r_j)) from the phase and (C, D), each adds
// q acc_ln fused for the chunk's k vectors in list order, q = (A (l odd ? Im :
// Re)) sign_l Y_lm, onto the value the earlier chunks left.
__global__ void __launch_bounds__(kLodeAtomThreads) lode_exact_kernel(const LodeExactParams params) {
    const std::int64_t item = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    const std::int64_t atoms = lode_chunk_atom_count(params.chunk);
    const std::int64_t k_count = lode_chunk_k_count(params.chunk);
    const std::int64_t n_count = params.radial_count;
    const std::int64_t radial_groups = lode_radial_groups(n_count);
    const std::int64_t order_groups = lode_order_groups(params.max_angular);
    const std::int64_t species_count = params.species_count;
    const std::int64_t combinations = species_count * order_groups * radial_groups;
    if (item >= lode_phase_tiles(atoms) * kLodePhaseTile * combinations) {
        return;
    }
    // The threads of one tile of atoms are neighbours: they read the same
    // lines of phases, each line once from memory.
    const std::int64_t combination = item / kLodePhaseTile % combinations;
    const std::int64_t atom_local = item / (kLodePhaseTile * combinations) * kLodePhaseTile + item % kLodePhaseTile;
    if (atom_local >= atoms) {
        return;
    }
    const std::int64_t atom = params.chunk.first_atom + atom_local;
    const int centre = species_index(params.species, params.species_count, params.numbers[atom]);
    if (centre < 0) {
        return;
    }
    const std::int64_t structure = lode_atom_structure(params, atom);
    if (!(params.k_volumes[structure] > 0.0)) {
        return;
    }
    const std::int64_t first_n = combination % radial_groups * kLodeRadialGroup;
    const LodeOrderGroup order = lode_order_group(static_cast<int>(combination / radial_groups % order_groups));
    const std::int64_t s = combination / (radial_groups * order_groups);
    const int l = order.l;
    const std::int64_t n_in_group = n_count - first_n < kLodeRadialGroup ? n_count - first_n : kLodeRadialGroup;
    const int last_lm = l * l + 2 * l;
    const int m_in_group =
        last_lm + 1 - order.first_lm < kLodeOrderGroup ? last_lm + 1 - order.first_lm : kLodeOrderGroup;
    const bool odd = l % 2 == 1;
    const double sign = lode_channel_sign(l);
    const std::int64_t channels = spherical_harmonics_count(params.max_angular);

    double* target = params.out + atom * params.feature_count +
                     ((centre * species_count + s) * channels + order.first_lm) * n_count + first_n;
    double values[kLodeOrderGroup][kLodeRadialGroup];
    for (int a = 0; a < kLodeOrderGroup; ++a) {
        for (int r = 0; r < kLodeRadialGroup; ++r) {
            values[a][r] = a < m_in_group && r < n_in_group ? target[a * n_count + r] : 0.0;
        }
    }
    const LodeKRange range = lode_chunk_k_range(params, structure);
    const std::int64_t phase_step = 2 * kLodePhaseTile;
    const double* phase = lode_phase(params, atom, 0);
    const LodeChunkTables& tables = params.tables;
    const double* harmonics = tables.harmonics + order.first_lm * k_count;
    const double* sums = tables.radial_sums + (l * n_count + first_n) * k_count;
    const double* factors = tables.factors + lode_factor_entry(params.factor_range, s, range.begin);
    for (std::int64_t kk = range.begin; kk < range.end; ++kk, phase += phase_step, factors += 2) {
        const std::int64_t local = kk - params.chunk.first_k;
        const double cos_phase = phase[0];
        const double sin_phase = phase[1];
        const double c_sum = factors[0];
        const double s_sum = factors[1];
        const double part = odd ? sin_phase * c_sum - cos_phase * s_sum : cos_phase * c_sum + sin_phase * s_sum;
        const double channel = (tables.amplitudes[local] * part) * sign;
        double radial[kLodeRadialGroup];
        for (int r = 0; r < kLodeRadialGroup; ++r) {
            radial[r] = r < n_in_group ? sums[r * k_count + local] : 0.0;
        }
        for (int a = 0; a < kLodeOrderGroup; ++a) {
            if (a < m_in_group) {
                const double q = channel * harmonics[a * k_count + local];
                for (int r = 0; r < kLodeRadialGroup; ++r) {
                    if (r < n_in_group) {
                        values[a][r] = fma(q, radial[r], values[a][r]);
                    }
                }
            }
        }
    }
    for (int a = 0; a < kLodeOrderGroup; ++a) {
        for (int r = 0; r < kLodeRadialGroup; ++r) {
            if (a < m_in_group && r < n_in_group) {
                target[a * n_count + r] = values[a][r];
            }
        }
    }
}

}  // namespace velloquarin::cuda
