// Device code of "ACSF": one thread per atom sums the radial functions over
// its neighbour row, then the angular functions over every unordered pair of
// entries of that row.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "cuda/extended/extended_descriptors_acsf.h"
#include "cuda/graph/pair_graph_view.h"
#include "cuda/local/spherical_math.h"

namespace velloquarin::cuda {

// Threads per block of the ACSF kernel.
constexpr int kAcsfThreads = 64;

__device__ inline double acsf_distance(const double* squared_distances, std::int64_t e) {
    return sqrt(fmax(0.0, squared_distances[e]));
}

// max(0, (1 + lambda cos) / 2) to the power zeta; pow gives 1 for 0^0.
__device__ inline double acsf_angular_factor(double lambda, double zeta, double cos_theta) {
    return pow(fmax(0.0, (1.0 + lambda * cos_theta) / 2.0), zeta);
}

__global__ void __launch_bounds__(kAcsfThreads) acsf_kernel(const AcsfParams params) {
    const std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= params.n_atoms) {
        return;
    }
    const std::int64_t s_count = params.species_count;
    const std::int64_t radial_width = 1 + static_cast<std::int64_t>(params.g2_count) + params.g3_count;
    const std::int64_t angular_width = static_cast<std::int64_t>(params.g4_count) + params.g5_count;
    const std::int64_t feature_count = s_count * radial_width + angular_width * (s_count * (s_count + 1) / 2);
    double* row = params.out + i * feature_count;
    const std::int64_t first = params.graph.row_offsets[i];
    const std::int64_t end = params.graph.row_offsets[i + 1];

    for (std::int64_t e = first; e < end; ++e) {
        const std::int32_t s =
            species_index(params.species, params.species_count, params.graph.numbers[params.graph.neighbors[e]]);
        if (s < 0) {
            continue;
        }
        const double r = acsf_distance(params.graph.squared_distances, e);
        // The graph holds only distances up to rc, so there is no range test.
        const double c = cosine_cutoff(r, params.cutoff);
        double* block = row + s * radial_width;
        block[0] += c;
        for (std::int32_t p = 0; p < params.g2_count; ++p) {
            const double eta = params.g2[2 * static_cast<std::int64_t>(p)];
            const double offset = r - params.g2[2 * static_cast<std::int64_t>(p) + 1];
            block[1 + p] += c * exp(-eta * (offset * offset));
        }
        for (std::int32_t q = 0; q < params.g3_count; ++q) {
            block[1 + params.g2_count + q] += c * cos(params.g3[q] * r);
        }
    }

    if (angular_width == 0) {
        return;
    }
    double* angular_row = row + s_count * radial_width;
    for (std::int64_t e1 = first; e1 < end; ++e1) {
        const std::int32_t s1 =
            species_index(params.species, params.species_count, params.graph.numbers[params.graph.neighbors[e1]]);
        if (s1 < 0) {
            continue;
        }
        const double r1 = acsf_distance(params.graph.squared_distances, e1);
        const double c1 = cosine_cutoff(r1, params.cutoff);
        const double* v1 = params.graph.vectors + 3 * e1;
        for (std::int64_t e2 = first; e2 < e1; ++e2) {
            const std::int32_t s2 =
                species_index(params.species, params.species_count, params.graph.numbers[params.graph.neighbors[e2]]);
            if (s2 < 0) {
                continue;
            }
            const double r2 = acsf_distance(params.graph.squared_distances, e2);
            const double c2 = cosine_cutoff(r2, params.cutoff);
            const double* v2 = params.graph.vectors + 3 * e2;
            const double dx = v1[0] - v2[0];
            const double dy = v1[1] - v2[1];
            const double dz = v1[2] - v2[2];
            const double r3_squared = dx * dx + dy * dy + dz * dz;
            const double r3 = sqrt(r3_squared);
            double cos_theta = 0.0;
            if (r1 > 0.0 && r2 > 0.0) {
                cos_theta = (v1[0] * v2[0] + v1[1] * v2[1] + v1[2] * v2[2]) / (r1 * r2);
                cos_theta = fmin(1.0, fmax(-1.0, cos_theta));
            }
            const std::int64_t a = s1 < s2 ? s1 : s2;
            const std::int64_t b = s1 < s2 ? s2 : s1;
            double* block = angular_row + (a * s_count + b - a * (a + 1) / 2) * angular_width;
            // Q sums the stored squared distances, not the rounded lengths.
            const double q = params.graph.squared_distances[e1] + params.graph.squared_distances[e2];
            const double pair_cutoff = c1 * c2;
            // Past rc the third side's cutoff and exponential are both 0: G4
            // gets nothing (adding 0 * A could turn an infinite A into NaN).
            if (r3 <= params.cutoff) {
                const double c3 = cosine_cutoff(r3, params.cutoff);
                for (std::int32_t t = 0; t < params.g4_count; ++t) {
                    const double* set = params.g4 + 3 * static_cast<std::int64_t>(t);
                    const double factor = acsf_angular_factor(set[2], set[1], cos_theta);
                    block[t] += pair_cutoff * c3 * 2.0 * factor * exp(-set[0] * (q + r3_squared));
                }
            }
            for (std::int32_t t = 0; t < params.g5_count; ++t) {
                const double* set = params.g5 + 3 * static_cast<std::int64_t>(t);
                const double factor = acsf_angular_factor(set[2], set[1], cos_theta);
                block[params.g4_count + t] += pair_cutoff * 2.0 * factor * exp(-set[0] * q);
            }
        }
    }
}

}  // namespace velloquarin::cuda
