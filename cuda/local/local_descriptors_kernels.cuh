// Device code of the local descriptors: per-edge radial functions and
// harmonics, per-atom expansion coefficients, and the descriptor rows.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "cuda/local/local_descriptor_params.h"
#include "cuda/local/spherical_math.h"

namespace velloquarin::cuda {

// Threads per block of every local-descriptor kernel.
constexpr int kLocalThreads = 128;

// The l of a harmonic index q = l^2 + l + m.
__device__ inline std::int32_t harmonic_degree(std::int64_t q) {
    std::int32_t l = static_cast<std::int32_t>(sqrt(static_cast<double>(q)));
    while (static_cast<std::int64_t>(l) * l > q) {
        --l;
    }
    while (static_cast<std::int64_t>(l + 1) * (l + 1) <= q) {
        ++l;
    }
    return l;
}

// One thread per edge. Row e holds R[l][k] (cutoff applied) at l * N + k and
// then Y_lm at (L + 1) * N + l^2 + l + m; an edge at or beyond the cutoff gets
// an all-zero row. L fixes the size of the per-thread arrays.
//
// The radial integral I_nl is gto_density_integral with everything that does
// not depend on the edge taken from tables: the factors of the series terms,
// the gamma ratios Gamma(A)/Gamma(B) and log(a + b_n); what depends only on
// the edge and n (z, its logarithm and reciprocal) is formed once per n, and
// (a r)^l once per l. Every R[l][k] still sums over n in ascending order.
template <int L>
__global__ void __launch_bounds__(kLocalThreads, 1) compute_edge_basis(const ComputeEdgeBasisParams params) {
    const std::uint64_t e = static_cast<std::uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (e >= params.edge_count) {
        return;
    }
    const std::int64_t n_count = params.radial_count;
    const std::uint64_t row_width = static_cast<std::uint64_t>(L + 1) * static_cast<std::uint64_t>(n_count + L + 1);
    double* row = params.rows + e * row_width;
    params.edge_species[e] =
        species_index(params.species, params.species_count, params.graph.numbers[params.graph.neighbors[e]]);

    const double r = sqrt(fmax(0.0, params.graph.squared_distances[e]));
    const double cutoff_factor = smooth_cutoff(r, params.cutoff);
    if (cutoff_factor == 0.0) {
        for (std::uint64_t j = 0; j < row_width; ++j) {
            row[j] = 0.0;
        }
        return;
    }

    double legendre[(L + 1) * (L + 2) / 2];
    double* harmonics = row + (L + 1) * n_count;
    real_spherical_harmonics(L, params.graph.vectors[3 * e], params.graph.vectors[3 * e + 1],
                             params.graph.vectors[3 * e + 2], legendre, harmonics);

    const GaussianDensityTerms density = gaussian_density_terms(r, params.density_width);
    const EdgeRadialTerms edge = edge_radial_terms(density);
    double scaled_gaussians[L + 1];  // g (a r)^l
    for (int l = 0; l <= L; ++l) {
        scaled_gaussians[l] = density.gaussian * (l == 0 ? 1.0 : pow(edge.ar, static_cast<double>(l)));
    }
    for (std::int64_t j = 0; j < (L + 1) * n_count; ++j) {
        row[j] = 0.0;
    }
    for (std::int64_t n = 0; n < n_count; ++n) {
        // The exponents b_n are the same in every channel.
        const RadialArgument argument =
            radial_argument(edge, density.a + params.radial_constants[n], params.log_betas[n]);
        for (int l = 0; l <= L; ++l) {
            const std::int64_t table = l * n_count + n;
            const double integral = tabled_gto_density_integral(
                static_cast<int>(n), l, edge, argument, scaled_gaussians[l], params.gamma_ratios[table],
                params.powers[table], params.series_reciprocals + l * kHypergeometricMaxTerms,
                params.asymptotic_factors + table * kAsymptoticTerms);
            const double* weights = params.orthonormalization + table * n_count;
            double* radial = row + l * n_count;
            for (std::int64_t k = 0; k < n_count; ++k) {
                radial[k] = fma(integral, weights[k], radial[k]);
            }
        }
    }
    for (std::int64_t j = 0; j < (L + 1) * n_count; ++j) {
        row[j] *= cutoff_factor;
    }
}

// One thread per coefficient c[i][s][n][l, m] (atom i, neighbour species s):
// the sum over the atom's edges of species s of R_e[l][n] * Y_e[lm], in row order.
__global__ void __launch_bounds__(kLocalThreads) compute_coefficients(const ComputeCoefficientsParams params) {
    const std::uint64_t t = static_cast<std::uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (t >= params.coefficient_count) {
        return;
    }
    const std::int64_t harmonics =
        static_cast<std::int64_t>(params.effective_max_angular + 1) * (params.effective_max_angular + 1);
    const std::int64_t per_species = params.radial_count * harmonics;
    const std::int64_t atom = static_cast<std::int64_t>(t / params.coefficients_per_atom);
    const std::int64_t u = static_cast<std::int64_t>(t % params.coefficients_per_atom);
    const std::int32_t s = static_cast<std::int32_t>(u / per_species);
    const std::int64_t v = u % per_species;
    const std::int64_t n = v / harmonics;
    const std::int64_t q = v % harmonics;
    const std::int32_t l = harmonic_degree(q);
    const std::int64_t radial_element = l * static_cast<std::int64_t>(params.radial_count) + n;
    const std::int64_t harmonic_element =
        static_cast<std::int64_t>(params.effective_max_angular + 1) * params.radial_count + q;

    double sum = 0.0;
    for (std::int64_t e = params.row_offsets[atom]; e < params.row_offsets[atom + 1]; ++e) {
        if (params.edge_species[e] != s) {
            continue;
        }
        const double* row = params.edge_rows + e * params.row_width;
        sum = fma(row[radial_element], row[harmonic_element], sum);
    }
    params.coefficients[t] = sum;
}

// Species pair (s1 <= s2) number p of the upper triangle, walked row by row.
__device__ inline void species_pair(std::int32_t p, std::int32_t species_count, std::int32_t& first,
                                    std::int32_t& second) {
    std::int32_t s1 = 0;
    std::int32_t remaining = p;
    while (remaining >= species_count - s1) {
        remaining -= species_count - s1;
        ++s1;
    }
    first = s1;
    second = s1 + remaining;
}

// One thread per value of the atom's centre block; atoms of unlisted species
// keep the zeros the output was cleared to.
__global__ void __launch_bounds__(kLocalThreads) assemble_features(const AssembleFeaturesParams params) {
    const std::uint64_t t = static_cast<std::uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (t >= params.value_count) {
        return;
    }
    const std::int64_t atom = static_cast<std::int64_t>(t / params.block_width);
    const std::int64_t f = static_cast<std::int64_t>(t % params.block_width);
    const std::int32_t centre = species_index(params.species, params.species_count, params.numbers[atom]);
    if (centre < 0) {
        return;
    }
    const std::int64_t n_count = params.radial_count;
    const std::int64_t harmonics =
        static_cast<std::int64_t>(params.effective_max_angular + 1) * (params.effective_max_angular + 1);
    const double* atom_coefficients = params.coefficients + atom * params.coefficients_per_atom;
    double value = 0.0;
    if (params.kind == 2) {
        // Block index s * N + n is exactly the storage index of C(s, n, 0, 0).
        value = atom_coefficients[f * harmonics];
    } else if (params.kind == 3) {
        const std::int64_t channels = params.max_angular + 1;
        const std::int64_t pair_width = channels * n_count * n_count;
        const std::int32_t p = static_cast<std::int32_t>(f / pair_width);
        const std::int32_t l = static_cast<std::int32_t>((f % pair_width) / (n_count * n_count));
        const std::int64_t n1 = (f % (n_count * n_count)) / n_count;
        const std::int64_t n2 = f % n_count;
        std::int32_t s1 = 0;
        std::int32_t s2 = 0;
        species_pair(p, params.species_count, s1, s2);
        const double* first = atom_coefficients + (s1 * n_count + n1) * harmonics + l * l;
        const double* second = atom_coefficients + (s2 * n_count + n2) * harmonics + l * l;
        double sum = 0.0;
        for (std::int32_t j = 0; j <= 2 * l; ++j) {
            sum = fma(first[j], second[j], sum);
        }
        const double weight = s1 == s2 ? 1.0 : kSqrt2;
        const double sign = (l % 2 == 0) ? 1.0 : -1.0;
        value = (weight * (sign / sqrt(2.0 * l + 1.0))) * sum;
    } else {
        const std::int64_t species_width = n_count * harmonics;
        const std::int64_t s = f / species_width;
        const std::int64_t remainder = f % species_width;
        const std::int64_t q = remainder / n_count;
        const std::int64_t n = remainder % n_count;
        value = atom_coefficients[(s * n_count + n) * harmonics + q];
    }
    params.output[atom * params.feature_count + static_cast<std::int64_t>(centre) * params.block_width + f] = value;
}

}  // namespace velloquarin::cuda
