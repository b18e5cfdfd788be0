// Device code of the basic extended descriptors: species counts, sorted
// neighbour distances and the pair-resolved spherical expansion. One thread
// per atom or pair.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "cuda/core/batch_search.cuh"
#include "cuda/extended/extended_descriptors_basic.h"
#include "cuda/graph/pair_graph_view.h"
#include "cuda/local/spherical_math.h"

namespace velloquarin::cuda {

// Threads per block of the basic kernels.
constexpr int kBasicThreads = 128;

// One thread per atom. Per structure the atom adds 1 to its structure's
// column in the cleared output (sums of ones, exact in any order); per atom
// it sets one entry of its own row to 1.
__global__ void __launch_bounds__(kBasicThreads)
    atomic_composition_kernel(const std::int32_t* numbers, const std::int64_t* atom_offsets, std::int64_t n_structures,
                              std::int64_t n_atoms, const std::int32_t* species, std::int32_t species_count,
                              bool per_system, double* out) {
    const std::int64_t atom = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (atom >= n_atoms || species_count < 1) {
        return;
    }
    const int s = species_index(species, species_count, numbers[atom]);
    if (s < 0) {
        return;
    }
    if (!per_system) {
        out[atom * species_count + s] = 1.0;
        return;
    }
    const std::int64_t structure = find_range(atom_offsets, n_structures, atom);
    atomicAdd(out + structure * species_count + s, 1.0);
}

// Fills one block of `max_neighbors` distances from the distance-sorted row:
// entries whose neighbour has species index `block` (any entry when `block`
// is -1), nearest first; a partly filled block is padded with the cutoff, an
// empty one keeps the zeros the output was cleared to.
__device__ inline void fill_distance_block(const std::int32_t* numbers, const std::int64_t* row_offsets,
                                           const std::int32_t* neighbors, const double* squared_distances,
                                           const std::int32_t* species, std::int32_t species_count, std::int64_t atom,
                                           int block, std::int32_t max_neighbors, double cutoff, double* values) {
    std::int32_t count = 0;
    for (std::int64_t e = row_offsets[atom]; e < row_offsets[atom + 1] && count < max_neighbors; ++e) {
        if (block >= 0 && species_index(species, species_count, numbers[neighbors[e]]) != block) {
            continue;
        }
        values[count] = sqrt(fmax(0.0, squared_distances[e]));
        ++count;
    }
    if (count >= 1) {
        for (std::int32_t k = count; k < max_neighbors; ++k) {
            values[k] = cutoff;
        }
    }
}

// One thread per atom; the row is max_neighbors x species (separate) or
// max_neighbors distances over all neighbours.
__global__ void __launch_bounds__(kBasicThreads) sorted_distances_kernel(const SortedDistancesParams params) {
    const std::int64_t atom = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (atom >= params.n_atoms) {
        return;
    }
    if (!params.separate) {
        fill_distance_block(params.graph.numbers, params.graph.row_offsets, params.graph.neighbors,
                            params.graph.squared_distances, params.species, params.species_count, atom, -1,
                            params.max_neighbors, params.cutoff, params.out + atom * params.max_neighbors);
        return;
    }
    const std::int64_t features = static_cast<std::int64_t>(params.max_neighbors) * params.species_count;
    for (int block = 0; block < params.species_count; ++block) {
        double* values = params.out + atom * features + static_cast<std::int64_t>(block) * params.max_neighbors;
        fill_distance_block(params.graph.numbers, params.graph.row_offsets, params.graph.neighbors,
                            params.graph.squared_distances, params.species, params.species_count, atom, block,
                            params.max_neighbors, params.cutoff, values);
    }
}

// The centre atom of pair e: the atom whose row [row_offsets[i], row_offsets[i + 1]) holds e.
__device__ inline std::int64_t pair_centre(const std::int64_t* row_offsets, std::int64_t n_atoms, std::int64_t e) {
    return find_range(row_offsets, n_atoms, e);
}

// One thread per pair: its record (centre, neighbour, image a, b, c) and its
// (L + 1)^2 x N coefficients (fc Y_lm) R_kl(r) at (l^2 + l + m) * N + k.
// L fixes the size of the scratch arrays; the launcher passes it again as the
// kernel's angular order argument.
template <int L>
__global__ void __launch_bounds__(kBasicThreads, 1) spherical_pair_kernel(const SphericalPairParams params) {
    const std::int64_t e = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (e >= params.graph.row_offsets[params.n_atoms]) {
        return;
    }
    double* record = params.records + 5 * e;
    record[0] = static_cast<double>(pair_centre(params.graph.row_offsets, params.n_atoms, e));
    record[1] = static_cast<double>(params.graph.neighbors[e]);
    record[2] = static_cast<double>(params.graph.images[3 * e]);
    record[3] = static_cast<double>(params.graph.images[3 * e + 1]);
    record[4] = static_cast<double>(params.graph.images[3 * e + 2]);

    const std::int64_t n_count = params.radial_count;
    const std::int64_t harmonics_count = static_cast<std::int64_t>(L + 1) * (L + 1);
    double* values = params.out + e * harmonics_count * n_count;
    const double r = sqrt(fmax(0.0, params.graph.squared_distances[e]));
    const double cutoff_factor = smooth_cutoff(r, params.cutoff);
    if (cutoff_factor == 0.0) {
        for (std::int64_t j = 0; j < harmonics_count * n_count; ++j) {
            values[j] = 0.0;
        }
        return;
    }

    double legendre[(L + 1) * (L + 2) / 2];
    double harmonics[(L + 1) * (L + 1)];
    real_spherical_harmonics(L, params.graph.vectors[3 * e], params.graph.vectors[3 * e + 1],
                             params.graph.vectors[3 * e + 2], legendre, harmonics);

    const GaussianDensityTerms density = gaussian_density_terms(r, params.density_width);
    for (int l = 0; l <= L; ++l) {
        // R_kl is summed in the slots of m = l, the last of the channel, and
        // spread over the channel's other orders before that slot is scaled.
        double* radial = values + static_cast<std::int64_t>(l * l + 2 * l) * n_count;
        for (std::int64_t k = 0; k < n_count; ++k) {
            radial[k] = 0.0;
        }
        for (std::int64_t j = 0; j < n_count; ++j) {
            const std::int64_t table = l * n_count + j;
            const double beta = density.a + params.radial_constants[table];
            const double power = pow(beta, (l + j + 3) * -0.5);
            const double integral =
                gto_density_integral(static_cast<int>(j), l, density, params.radial_constants[table],
                                     params.gamma_values[table], params.gamma_denominators[l], power);
            const double* weights = params.orthonormalization + table * n_count;
            for (std::int64_t k = 0; k < n_count; ++k) {
                radial[k] += integral * weights[k];
            }
        }
        for (int m = -l; m <= l; ++m) {
            const int q = l * l + l + m;
            const double angular = cutoff_factor * harmonics[q];
            double* slot = values + static_cast<std::int64_t>(q) * n_count;
            for (std::int64_t k = 0; k < n_count; ++k) {
                slot[k] = angular * radial[k];
            }
        }
    }
}

}  // namespace velloquarin::cuda
