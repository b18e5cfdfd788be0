// Device code of the MBTR family: every geometry value of a row's atoms, pairs
// or triples is broadened onto the grid of its block, then the row is
// normalised. Global rows in stages, per pass of structures: one thread per
// (chunk of atoms, block) broadens into the chunk's partial row, then the
// chunks are summed in order, through runs and groups of chunks on large
// structures; local rows one thread per atom.
#pragma once

#include <cuda_runtime.h>

#include <cmath>
#include <cstdint>

#include "cuda/core/batch_search.cuh"
#include "cuda/extended/extended_descriptors_mbtr.h"
#include "cuda/extended/extended_ordered_sums_kernels.cuh"
#include "cuda/graph/pair_graph_view.h"
#include "cuda/local/spherical_math.h"

namespace velloquarin::cuda {

// Threads per block of the MBTR kernel.
constexpr int kMbtrThreads = 64;
// Gaussian tails beyond 8 sigma hold about 1e-15 of the area.
constexpr double kMbtrTailSigmas = 8.0;
// Entries at most this far from their centre carry no direction.
constexpr double kMbtrMinDistance = 1e-12;
// Floor of r^2 in the inverse-square weight.
constexpr double kMbtrMinSquare = 1e-30;
// Species the valle_oganov normalisation counts at most; more leave the rows
// unnormalised.
constexpr int kMbtrMaxCountedSpecies = 64;

// The grid every contribution of a call is broadened onto.
struct MbtrGrid {
    double grid_min;
    double grid_max;
    double sigma;
    std::int32_t n;
    bool normalize_gaussians;
};

// Index of the unordered species pair a <= b among S species.
__host__ __device__ inline std::int64_t mbtr_pair_index(std::int64_t a, std::int64_t b, std::int64_t species_count) {
    return a * species_count + b - a * (a + 1) / 2;
}

// The grid points [lo, hi] that a value x of weight w reaches: none when w is
// 0, x lies more than the tails beyond the grid, or the range is empty.
__device__ inline bool mbtr_reach(double x, double w, const MbtrGrid& grid, std::int64_t& lo, std::int64_t& hi) {
    const double reach = kMbtrTailSigmas * grid.sigma;
    if (w == 0.0 || x < grid.grid_min - reach || x > grid.grid_max + reach) {
        return false;
    }
    const double dx = (grid.grid_max - grid.grid_min) / (grid.n - 1);
    const double h = dx / 2.0;
    const double last = grid.n - 1;
    // Clamped as doubles so that the conversion to an index is always defined.
    const double low = fmin(fmax(ceil((x - reach - grid.grid_min - h) / dx), 0.0), last);
    const double high = fmin(fmax(floor((x + reach - grid.grid_min + h) / dx), 0.0), last);
    lo = static_cast<std::int64_t>(low);
    hi = static_cast<std::int64_t>(high);
    return low <= high;
}

// The Gaussian centred at x integrated over the grid cell [L, L + dx] around
// point k and divided by dx.
__device__ inline double mbtr_bin_value(double x, std::int64_t k, const MbtrGrid& grid) {
    const double dx = (grid.grid_max - grid.grid_min) / (grid.n - 1);
    const double h = dx / 2.0;
    const double width = grid.sigma * sqrt(2.0);
    const double height = grid.normalize_gaussians ? 1.0 : grid.sigma * sqrt(2.0 * kPi);
    const double left = grid.grid_min - h + static_cast<double>(k) * dx;
    const double right = left + dx;
    return 0.5 * (erf((right - x) / width) - erf((left - x) / width)) / dx * height;
}

// Adds w times the Gaussian centred at x to the points of block it reaches.
__device__ inline void mbtr_broaden(double* row, std::int64_t block, double x, double w, const MbtrGrid& grid) {
    std::int64_t lo = 0;
    std::int64_t hi = 0;
    if (!mbtr_reach(x, w, grid, lo, hi)) {
        return;
    }
    double* values = row + block * grid.n;
    for (std::int64_t k = lo; k <= hi; ++k) {
        values[k] += w * mbtr_bin_value(x, k, grid);
    }
}

__device__ inline double mbtr_entry_distance(const double* squared_distances, std::int64_t e) {
    return sqrt(fmax(0.0, squared_distances[e]));
}

__device__ inline double mbtr_clamped_cosine(double adjacent1, double adjacent2, double opposite) {
    const double c =
        (adjacent1 * adjacent1 + adjacent2 * adjacent2 - opposite * opposite) / (2.0 * adjacent1 * adjacent2);
    return fmin(fmax(c, -1.0), 1.0);
}

// The cosine itself for the cosine geometry, else the angle in degrees.
__device__ inline double mbtr_angle_value(std::int32_t geometry, double cosine) {
    return geometry == 4 ? cosine : acos(cosine) * (180.0 / kPi);
}

// s(q) = 1 + g q^(g + 1) - (g + 1) q^g on q clamped to [0, 1].
__device__ inline double mbtr_switch(double q, double sharpness) {
    const double clamped = fmin(fmax(q, 0.0), 1.0);
    return 1.0 + sharpness * pow(clamped, sharpness + 1.0) - (sharpness + 1.0) * pow(clamped, sharpness);
}

__device__ inline double mbtr_above_threshold(double w, double threshold) { return w < threshold ? 0.0 : w; }

__device__ inline double mbtr_pair_weight(std::int32_t weighting, double r, double scale, double threshold,
                                          double r_cut, double sharpness) {
    if (weighting == 1) {
        return mbtr_above_threshold(exp(-scale * r), threshold);
    }
    if (weighting == 2) {
        return r <= r_cut ? 1.0 / fmax(r * r, kMbtrMinSquare) : 0.0;
    }
    if (weighting == 3) {
        return (r_cut >= 0.0 && r <= r_cut) ? mbtr_switch(r / r_cut, sharpness) * mbtr_switch(0.0, sharpness) : 0.0;
    }
    return 1.0;
}

// r1 belongs to the later entry of the pair, r3 joins the two neighbours.
__device__ inline double mbtr_triple_weight(std::int32_t weighting, double r1, double r2, double r3, double scale,
                                            double threshold, double r_cut, double sharpness) {
    if (weighting == 1) {
        return mbtr_above_threshold(exp(-scale * (r1 + r2 + r3)), threshold);
    }
    if (weighting == 2) {
        return r1 <= r_cut ? 1.0 / fmax(r1 * r1, kMbtrMinSquare) : 0.0;
    }
    if (weighting == 3) {
        return (r1 <= r_cut && r2 <= r_cut) ? mbtr_switch(r1 / r_cut, sharpness) * mbtr_switch(r2 / r_cut, sharpness)
                                            : 0.0;
    }
    return 1.0;
}

__device__ inline bool mbtr_zero_image(const std::int32_t* images, std::int64_t e) {
    return images[3 * e] == 0 && images[3 * e + 1] == 0 && images[3 * e + 2] == 0;
}

__device__ inline double mbtr_separation(const double* vectors, std::int64_t e1, std::int64_t e2) {
    const double dx = vectors[3 * e1] - vectors[3 * e2];
    const double dy = vectors[3 * e1 + 1] - vectors[3 * e2 + 1];
    const double dz = vectors[3 * e1 + 2] - vectors[3 * e2 + 2];
    return sqrt(dx * dx + dy * dy + dz * dz);
}

__device__ inline void mbtr_divide_row(double* row, std::int64_t feature_count, double divisor) {
    for (std::int64_t f = 0; f < feature_count; ++f) {
        row[f] /= divisor;
    }
}

// Divides the row by its Euclidean norm, summed in column order, when that is positive.
__device__ inline void mbtr_l2_normalize(double* row, std::int64_t feature_count) {
    double squares = 0.0;
    for (std::int64_t f = 0; f < feature_count; ++f) {
        squares += row[f] * row[f];
    }
    const double norm = sqrt(squares);
    if (norm > 0.0) {
        mbtr_divide_row(row, feature_count, norm);
    }
}

// One contribution: the geometry value and its weight.
struct MbtrContribution {
    double x;
    double w;
};

__device__ inline int mbtr_kernel_order(std::int32_t geometry) {
    return geometry == 0 ? 1 : (geometry == 1 || geometry == 2 ? 2 : 3);
}

// Calls visit(block, contribution) for every contribution of centre atom i,
// in the order a row adds them; `contribution()` gives the value and weight,
// so a visitor that wants another block computes neither.
template <class Visit>
__device__ inline void mbtr_centre_contributions(const MbtrParams& params, std::int64_t i, Visit& visit) {
    const int order = mbtr_kernel_order(params.geometry);
    const std::int64_t s_count = params.species_count;
    const std::int64_t pairs = s_count * (s_count + 1) / 2;
    const std::int32_t ti = params.atom_types[i];
    if (order == 1) {
        if (ti >= 0) {
            visit(ti, [&] { return MbtrContribution{static_cast<double>(params.graph.numbers[i]), 1.0}; });
        }
        return;
    }
    if (ti < 0 && !params.local) {
        return;
    }
    const std::int64_t first = params.graph.row_offsets[i];
    const std::int64_t end = params.graph.row_offsets[i + 1];
    for (std::int64_t e1 = first; e1 < end; ++e1) {
        const std::int32_t j1 = params.graph.neighbors[e1];
        const std::int32_t t1 = params.atom_types[j1];
        const double r1 = mbtr_entry_distance(params.graph.squared_distances, e1);
        if (t1 < 0 || r1 <= kMbtrMinDistance) {
            continue;
        }
        if (order == 2) {
            const bool zero_image = mbtr_zero_image(params.graph.images, e1);
            if (zero_image && (params.local ? j1 == i : !(i < j1))) {
                continue;
            }
            const std::int64_t block =
                params.local ? t1 + 1 : mbtr_pair_index(ti < t1 ? ti : t1, ti < t1 ? t1 : ti, s_count);
            visit(block, [&] {
                const double x = params.geometry == 1 ? r1 : 1.0 / r1;
                double w = mbtr_pair_weight(params.weighting, r1, params.scale, params.threshold, params.r_cut,
                                            params.sharpness);
                if (!params.local && !zero_image) {
                    w *= 0.5;  // the pair is reached from both of its atoms
                }
                return MbtrContribution{x, w};
            });
            continue;
        }
        for (std::int64_t e2 = first; e2 < e1; ++e2) {
            const std::int32_t t2 = params.atom_types[params.graph.neighbors[e2]];
            const double r2 = mbtr_entry_distance(params.graph.squared_distances, e2);
            if (t2 < 0 || r2 <= kMbtrMinDistance) {
                continue;
            }
            const std::int32_t low = t1 < t2 ? t1 : t2;
            const std::int32_t high = t1 < t2 ? t2 : t1;
            const auto triple = [&](int at) {
                const double r3 = mbtr_separation(params.graph.vectors, e1, e2);
                const double w = mbtr_triple_weight(params.weighting, r1, r2, r3, params.scale, params.threshold,
                                                    params.r_cut, params.sharpness);
                const double cosine = at == 0   ? mbtr_clamped_cosine(r1, r2, r3)
                                      : at == 1 ? mbtr_clamped_cosine(r1, r3, r2)
                                                : mbtr_clamped_cosine(r2, r3, r1);
                return MbtrContribution{mbtr_angle_value(params.geometry, cosine), w};
            };
            if (!params.local) {
                visit(ti * pairs + mbtr_pair_index(low, high, s_count), [&] { return triple(0); });
                continue;
            }
            // Triples of the extended list (X, species 0 ... S - 1): the
            // centre's angle, then the angles at j1 and at j2.
            const std::int64_t a = low + 1;
            const std::int64_t b = high + 1;
            const std::int64_t centre_blocks = (s_count + 1) * (s_count + 2) / 2;
            visit(a * (s_count + 1) + b - a * (a + 1) / 2, [&] { return triple(0); });
            visit(centre_blocks + t1 * (s_count + 1) + t2 + 1, [&] { return triple(1); });
            visit(centre_blocks + t2 * (s_count + 1) + t1 + 1, [&] { return triple(2); });
        }
    }
}

// The (unordered) species pair of a pair index, the inverse of mbtr_pair_index.
__device__ inline void mbtr_pair_of_index(std::int64_t pair, std::int64_t species_count, std::int64_t& a,
                                          std::int64_t& b) {
    a = 0;
    while (pair >= species_count - a) {
        pair -= species_count - a;
        ++a;
    }
    b = a + pair;
}

// The Valle-Oganov factor of one block of a global pair or triple row: the
// cell volume over the number of species combinations in the structure, 1
// when that number is 0 or there are too many species to count.
__device__ inline double valle_oganov_factor(const MbtrParams& params, std::int64_t structure, std::int64_t block) {
    const std::int64_t s_count = params.species_count;
    if (s_count > kMbtrMaxCountedSpecies) {
        return 1.0;
    }
    const double* counts = params.species_counts + structure * s_count;
    const double volume = params.volumes[structure];
    const std::int64_t pairs = s_count * (s_count + 1) / 2;
    std::int64_t a = 0;
    std::int64_t b = 0;
    mbtr_pair_of_index(block % pairs, s_count, a, b);
    const double count_a = counts[a];
    const double count_b = counts[b];
    if (mbtr_kernel_order(params.geometry) == 2) {
        const double p = a != b ? count_a * count_b : count_a * count_a / 2.0;
        return p > 0.0 ? volume / (4.0 * kPi * p) : 1.0;
    }
    const double p = count_a * counts[block / pairs] * count_b;
    return p > 0.0 ? volume / p : 1.0;
}

// Each structure's longest graph row, one thread per atom, into a cleared
// table: row lengths are int32 counts.
__global__ void __launch_bounds__(kMbtrThreads)
    mbtr_longest_rows_kernel(const std::int64_t* atom_offsets, std::int64_t n_structures, std::int64_t n_atoms,
                             const std::int64_t* row_offsets, std::int32_t* longest_rows) {
    const std::int64_t atom = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (atom >= n_atoms) {
        return;
    }
    const std::int64_t structure = find_range(atom_offsets, n_structures, atom);
    atomicMax(longest_rows + structure, static_cast<std::int32_t>(row_offsets[atom + 1] - row_offsets[atom]));
}

// The valle_oganov species counts, one thread per atom: 1.0 added to its
// structure's count of its type in the cleared table. Sums of ones are
// exact, so the order of the additions does not matter.
__global__ void __launch_bounds__(kMbtrThreads) mbtr_species_count_kernel(const MbtrParams params) {
    const std::int64_t atom = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (atom >= params.n_atoms) {
        return;
    }
    const std::int32_t t = params.atom_types[atom];
    if (t < 0) {
        return;
    }
    const std::int64_t structure = find_range(params.atom_offsets, params.n_structures, atom);
    atomicAdd(params.species_counts + structure * params.species_count + t, 1.0);
}

// Stage 1 of the global rows, one thread per (chunk, block): the chunk's
// centres in row order, each contribution of the thread's block computed once
// and broadened onto that block's n points of the chunk's partial row. The
// thread owns those n values and writes them whole.
__global__ void __launch_bounds__(kMbtrThreads, 1) mbtr_chunk_partials_kernel(const MbtrParams params) {
    const std::int64_t index = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    const std::int64_t block_count = params.feature_count / params.n;
    if (index >= params.chunk_count * block_count) {
        return;
    }
    const MbtrGrid grid{params.grid_min, params.grid_max, params.sigma, params.n, params.normalize_gaussians};
    const std::int64_t chunk = index / block_count;
    const std::int64_t own_block = index % block_count;
    const std::int64_t structure = find_range(params.chunk_offsets, params.n_structures, chunk);
    const std::int64_t structure_chunks = params.chunk_offsets[structure + 1] - params.chunk_offsets[structure];
    const std::int64_t structure_end = params.atom_offsets[structure + 1];
    const std::int64_t atoms_per_chunk =
        (structure_end - params.atom_offsets[structure] + structure_chunks - 1) / structure_chunks;
    const std::int64_t first_atom =
        params.atom_offsets[structure] + (chunk - params.chunk_offsets[structure]) * atoms_per_chunk;
    const std::int64_t end_atom =
        first_atom + atoms_per_chunk < structure_end ? first_atom + atoms_per_chunk : structure_end;
    double* values = params.partials + index * params.n;
    for (std::int64_t k = 0; k < params.n; ++k) {
        values[k] = 0.0;
    }
    auto broaden_own = [&](std::int64_t block, const auto& contribution) {
        if (block != own_block) {
            return;
        }
        const MbtrContribution c = contribution();
        mbtr_broaden(values, 0, c.x, c.w, grid);
    };
    // A triple block names its centre species: other centres reach none of it.
    const bool triples = mbtr_kernel_order(params.geometry) == 3;
    const std::int64_t centre_species = own_block / (params.species_count * (params.species_count + 1) / 2);
    for (std::int64_t i = first_atom; i < end_atom; ++i) {
        if (!triples || params.atom_types[i] == centre_species) {
            mbtr_centre_contributions(params, i, broaden_own);
        }
    }
}

// The (row, feature) of this thread's value among `rows` rows of
// feature_count values; false for the threads past them.
__device__ inline bool mbtr_thread_value(const MbtrParams& params, std::int64_t rows, std::int64_t& row,
                                         std::int64_t& feature) {
    const std::int64_t index = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (index >= rows * params.feature_count) {
        return false;
    }
    row = index / params.feature_count;
    feature = index % params.feature_count;
    return true;
}

// The last stage of the global rows, one thread per value (structure, block,
// grid point): the ordered sum of its column over the structure's remaining
// parts (its chunks, or the sums of their runs and groups), then the n_atoms
// or valle_oganov normalisation (l2 afterwards).
__global__ void __launch_bounds__(kMbtrThreads) mbtr_chunk_sums_kernel(const MbtrParams params) {
    std::int64_t structure = 0;
    std::int64_t feature = 0;
    if (!mbtr_thread_value(params, params.n_structures, structure, feature)) {
        return;
    }
    double value = ordered_step_sum(params.row_sums, structure, structure, feature);
    const std::int64_t atom_count = params.atom_offsets[structure + 1] - params.atom_offsets[structure];
    if (params.normalization == 2 && atom_count >= 1) {
        value /= static_cast<double>(atom_count);
    } else if (params.normalization == 3 && mbtr_kernel_order(params.geometry) != 1) {
        value *= valle_oganov_factor(params, structure, feature / params.n);
    }
    params.out[structure * params.feature_count + feature] = value;
}

// The l2 normalisation of the global rows, one thread per value: divided by
// its row's norm when that is positive. The squared norms are ordered sums
// of the row's values in runs and groups of columns.
__global__ void __launch_bounds__(kMbtrThreads) mbtr_l2_rows_kernel(const MbtrParams params) {
    std::int64_t structure = 0;
    std::int64_t feature = 0;
    if (!mbtr_thread_value(params, params.n_structures, structure, feature)) {
        return;
    }
    const double norm = sqrt(params.squared_norms[structure]);
    if (norm > 0.0) {
        params.out[structure * params.feature_count + feature] /= norm;
    }
}

// Local rows ("LMBTR"), one thread per atom: its own contributions, then the
// row's normalisation.
__global__ void __launch_bounds__(kMbtrThreads, 1) mbtr_kernel(const MbtrParams params) {
    const std::int64_t atom = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (atom >= params.n_atoms) {
        return;
    }
    const MbtrGrid grid{params.grid_min, params.grid_max, params.sigma, params.n, params.normalize_gaussians};
    double* row = params.out + atom * params.feature_count;
    auto broaden = [&](std::int64_t block, const auto& contribution) {
        const MbtrContribution c = contribution();
        mbtr_broaden(row, block, c.x, c.w, grid);
    };
    mbtr_centre_contributions(params, atom, broaden);

    if (params.normalization == 1) {
        mbtr_l2_normalize(row, params.feature_count);
    } else if (params.normalization == 2) {
        const std::int64_t structure = find_range(params.atom_offsets, params.n_structures, atom);
        const std::int64_t atom_count = params.atom_offsets[structure + 1] - params.atom_offsets[structure];
        if (atom_count >= 1) {
            mbtr_divide_row(row, params.feature_count, static_cast<double>(atom_count));
        }
    }
}

}  // namespace velloquarin::cuda
