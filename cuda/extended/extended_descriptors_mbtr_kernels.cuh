// Device code of the MBTR family: one thread per row (a structure, or an atom
// in the local form) broadens every geometry value of its atoms, pairs or
// triples onto the grid of its block, then normalises the row.
#pragma once

#include <cuda_runtime.h>

#include <cmath>
#include <cstdint>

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
// Per-thread species-count table of the valle_oganov normalisation; more
// species leave the rows unnormalised.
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

// Adds w times the Gaussian centred at x, integrated over each grid cell
// [L, L + dx] around point k and divided by dx, to the points within reach.
__device__ inline void mbtr_broaden(double* row, std::int64_t block, double x, double w, const MbtrGrid& grid) {
    const double reach = kMbtrTailSigmas * grid.sigma;
    if (w == 0.0 || x < grid.grid_min - reach || x > grid.grid_max + reach) {
        return;
    }
    const double dx = (grid.grid_max - grid.grid_min) / (grid.n - 1);
    const double h = dx / 2.0;
    const double last = grid.n - 1;
    // Clamped as doubles so that the conversion to an index is always defined.
    const double lo = fmin(fmax(ceil((x - reach - grid.grid_min - h) / dx), 0.0), last);
    const double hi = fmin(fmax(floor((x + reach - grid.grid_min + h) / dx), 0.0), last);
    if (lo > hi) {
        return;
    }
    const double width = grid.sigma * sqrt(2.0);
    const double height = grid.normalize_gaussians ? 1.0 : grid.sigma * sqrt(2.0 * kPi);
    double* values = row + block * grid.n;
    for (std::int64_t k = static_cast<std::int64_t>(lo); k <= static_cast<std::int64_t>(hi); ++k) {
        const double left = grid.grid_min - h + static_cast<double>(k) * dx;
        const double right = left + dx;
        const double v = 0.5 * (erf((right - x) / width) - erf((left - x) / width)) / dx * height;
        values[k] += w * v;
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

__device__ inline double mbtr_cell_volume(const double* cell) {
    const double det = cell[0] * (cell[4] * cell[8] - cell[5] * cell[7]) -
                       cell[1] * (cell[3] * cell[8] - cell[5] * cell[6]) +
                       cell[2] * (cell[3] * cell[7] - cell[4] * cell[6]);
    return fabs(det);
}

__device__ inline void mbtr_scale_block(double* row, std::int64_t block, std::int32_t n, double factor) {
    double* values = row + block * n;
    for (std::int32_t k = 0; k < n; ++k) {
        values[k] *= factor;
    }
}

// Valle-Oganov scaling of a global pair or triple row by the cell volume over
// the number of species combinations in the structure.
__device__ inline void apply_valle_oganov(double* row, const std::int32_t* atom_types, const double* cell,
                                          std::int64_t first_atom, std::int64_t end_atom, std::int32_t species_count,
                                          int order, std::int32_t n) {
    if (species_count > kMbtrMaxCountedSpecies) {
        return;
    }
    double counts[kMbtrMaxCountedSpecies];
    for (std::int32_t t = 0; t < species_count; ++t) {
        counts[t] = 0.0;
    }
    for (std::int64_t a = first_atom; a < end_atom; ++a) {
        if (atom_types[a] >= 0) {
            counts[atom_types[a]] += 1.0;
        }
    }
    const double volume = mbtr_cell_volume(cell);
    const std::int64_t pairs = static_cast<std::int64_t>(species_count) * (species_count + 1) / 2;
    for (std::int32_t a = 0; a < species_count; ++a) {
        for (std::int32_t b = a; b < species_count; ++b) {
            const std::int64_t pair = mbtr_pair_index(a, b, species_count);
            if (order == 2) {
                const double p = a != b ? counts[a] * counts[b] : counts[a] * counts[a] / 2.0;
                if (p > 0.0) {
                    mbtr_scale_block(row, pair, n, volume / (4.0 * kPi * p));
                }
                continue;
            }
            for (std::int32_t c = 0; c < species_count; ++c) {
                const double p = counts[a] * counts[c] * counts[b];
                if (p > 0.0) {
                    mbtr_scale_block(row, c * pairs + pair, n, volume / p);
                }
            }
        }
    }
}

__device__ inline void mbtr_divide_row(double* row, std::int64_t feature_count, double divisor) {
    for (std::int64_t f = 0; f < feature_count; ++f) {
        row[f] /= divisor;
    }
}

struct MbtrParams {
    PairGraphView graph;
    const std::int32_t* atom_types;
    const double* cells;
    const std::int64_t* atom_offsets;
    std::int32_t species_count;
    std::int32_t geometry;
    std::int32_t weighting;
    std::int32_t normalization;
    double grid_min;
    double grid_max;
    double sigma;
    std::int32_t n;
    bool normalize_gaussians;
    double scale;
    double threshold;
    double r_cut;
    double sharpness;
    bool local;
    std::int64_t n_structures;
    std::int64_t n_atoms;
    std::int64_t feature_count;
    double* out;
};

__global__ void __launch_bounds__(kMbtrThreads, 1) mbtr_kernel(const MbtrParams params) {
    const std::int64_t row_index = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (row_index >= (params.local ? params.n_atoms : params.n_structures)) {
        return;
    }
    const MbtrGrid grid{params.grid_min, params.grid_max, params.sigma, params.n, params.normalize_gaussians};
    const int order = params.geometry == 0 ? 1 : (params.geometry == 1 || params.geometry == 2 ? 2 : 3);
    const std::int64_t s_count = params.species_count;
    const std::int64_t pairs = s_count * (s_count + 1) / 2;
    double* row = params.out + row_index * params.feature_count;

    std::int64_t structure = row_index;
    if (params.local) {
        structure = 0;
        while (structure + 1 < params.n_structures && params.atom_offsets[structure + 1] <= row_index) {
            ++structure;
        }
    }
    const std::int64_t first_atom = params.atom_offsets[structure];
    const std::int64_t end_atom = params.atom_offsets[structure + 1];
    // A global row walks every atom of its structure as centre, a local row its own atom.
    const std::int64_t first_centre = params.local ? row_index : first_atom;
    const std::int64_t end_centre = params.local ? row_index + 1 : end_atom;

    for (std::int64_t i = first_centre; i < end_centre; ++i) {
        const std::int32_t ti = params.atom_types[i];
        if (order == 1) {
            if (ti >= 0) {
                mbtr_broaden(row, ti, static_cast<double>(params.graph.numbers[i]), 1.0, grid);
            }
            continue;
        }
        if (ti < 0 && !params.local) {
            continue;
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
                const double x = params.geometry == 1 ? r1 : 1.0 / r1;
                double w = mbtr_pair_weight(params.weighting, r1, params.scale, params.threshold, params.r_cut,
                                            params.sharpness);
                if (!params.local && !zero_image) {
                    w *= 0.5;  // the pair is reached from both of its atoms
                }
                const std::int64_t block =
                    params.local ? t1 + 1 : mbtr_pair_index(ti < t1 ? ti : t1, ti < t1 ? t1 : ti, s_count);
                mbtr_broaden(row, block, x, w, grid);
                continue;
            }
            for (std::int64_t e2 = first; e2 < e1; ++e2) {
                const std::int32_t t2 = params.atom_types[params.graph.neighbors[e2]];
                const double r2 = mbtr_entry_distance(params.graph.squared_distances, e2);
                if (t2 < 0 || r2 <= kMbtrMinDistance) {
                    continue;
                }
                const double r3 = mbtr_separation(params.graph.vectors, e1, e2);
                const double w = mbtr_triple_weight(params.weighting, r1, r2, r3, params.scale, params.threshold,
                                                    params.r_cut, params.sharpness);
                const double at_centre = mbtr_angle_value(params.geometry, mbtr_clamped_cosine(r1, r2, r3));
                const std::int32_t low = t1 < t2 ? t1 : t2;
                const std::int32_t high = t1 < t2 ? t2 : t1;
                if (!params.local) {
                    mbtr_broaden(row, ti * pairs + mbtr_pair_index(low, high, s_count), at_centre, w, grid);
                    continue;
                }
                // Triples of the extended list (X, species 0 ... S - 1): the
                // centre's angle, then the angles at j1 and at j2.
                const std::int64_t a = low + 1;
                const std::int64_t b = high + 1;
                const std::int64_t centre_blocks = (s_count + 1) * (s_count + 2) / 2;
                mbtr_broaden(row, a * (s_count + 1) + b - a * (a + 1) / 2, at_centre, w, grid);
                const double at_j1 = mbtr_angle_value(params.geometry, mbtr_clamped_cosine(r1, r3, r2));
                mbtr_broaden(row, centre_blocks + t1 * (s_count + 1) + t2 + 1, at_j1, w, grid);
                const double at_j2 = mbtr_angle_value(params.geometry, mbtr_clamped_cosine(r2, r3, r1));
                mbtr_broaden(row, centre_blocks + t2 * (s_count + 1) + t1 + 1, at_j2, w, grid);
            }
        }
    }

    if (params.normalization == 1) {
        double squares = 0.0;
        for (std::int64_t f = 0; f < params.feature_count; ++f) {
            squares += row[f] * row[f];
        }
        const double norm = sqrt(squares);
        if (norm > 0.0) {
            mbtr_divide_row(row, params.feature_count, norm);
        }
    } else if (params.normalization == 2) {
        const std::int64_t atom_count = end_atom - first_atom;
        if (atom_count >= 1) {
            mbtr_divide_row(row, params.feature_count, static_cast<double>(atom_count));
        }
    } else if (params.normalization == 3 && !params.local && order != 1) {
        apply_valle_oganov(row, params.atom_types, params.cells + 9 * structure, first_atom, end_atom,
                           params.species_count, order, params.n);
    }
}

}  // namespace velloquarin::cuda
