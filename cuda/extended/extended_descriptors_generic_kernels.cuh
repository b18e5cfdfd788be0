// Device code of the generic moment descriptors: one thread per atom sums the
// Cartesian tensor powers of its unit pair vectors per channel, then writes
// the full traces of the even ranks and the contractions of channel pairs.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "cuda/extended/extended_descriptors_generic.h"
#include "cuda/graph/pair_graph_view.h"
#include "cuda/local/spherical_math.h"

namespace velloquarin::cuda {

// Threads per block of the generic moment kernel.
constexpr int kGenericThreads = 64;
// The channel tables are walked per pair; more channels would make the
// contraction block (C (C + 1) / 2 per rank) larger than any useful row.
constexpr std::int32_t kMaxGenericChannels = 256;
// Highest tensor rank the kernel computes; its per-thread product scratch is
// sized for it.
constexpr std::int32_t kMaxGenericRank = 5;
// Components of ranks 0..5: (3^6 - 1) / 2.
constexpr int kMaxGenericComponents = 364;
// Keeps t finite when r_min and r_max nearly coincide.
constexpr double kGenericMinSpan = 1e-12;

__device__ inline double generic_chebyshev(std::int32_t k, double xi) {
    double previous = 1.0;
    if (k == 0) {
        return previous;
    }
    double current = xi;
    for (std::int32_t n = 2; n <= k; ++n) {
        const double next = 2.0 * xi * current - previous;
        previous = current;
        current = next;
    }
    return current;
}

// Σ_q M[4 a_0 9^(h-1) + ... + 4 a_(h-1)] over the base-3 digits a of q: the
// h-fold trace of a rank-2h moment.
__device__ inline double generic_full_trace(const double* moment, std::int32_t half_rank) {
    std::int64_t terms = 1;
    for (std::int32_t m = 0; m < half_rank; ++m) {
        terms *= 3;
    }
    double sum = 0.0;
    for (std::int64_t q = 0; q < terms; ++q) {
        std::int64_t index = 0;
        std::int64_t digits = q;
        std::int64_t weight = terms * terms / 9;  // 9^(h-1)
        for (std::int32_t m = 0; m < half_rank; ++m) {
            index += 4 * (digits % 3) * weight;
            digits /= 3;
            weight /= 9;
        }
        sum += moment[index];
    }
    return sum;
}

__global__ void __launch_bounds__(kGenericThreads) generic_moment_kernel(const GenericMomentParams params) {
    const std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= params.n_atoms || params.channel_count > kMaxGenericChannels || params.max_rank > kMaxGenericRank) {
        return;
    }
    double* moments = params.workspace + i * params.channel_count * params.components;
    for (std::int64_t v = 0; v < params.channel_count * params.components; ++v) {
        moments[v] = 0.0;
    }

    // rank_start[k]: first component of rank k within a channel.
    std::int64_t rank_start[kMaxGenericRank + 2];
    rank_start[0] = 0;
    std::int64_t rank_size = 1;
    for (std::int32_t k = 0; k <= params.max_rank; ++k) {
        rank_start[k + 1] = rank_start[k] + rank_size;
        rank_size *= 3;
    }

    double products[kMaxGenericComponents];
    const double span = fmax(params.r_max - params.r_min, kGenericMinSpan);
    for (std::int64_t e = params.graph.row_offsets[i]; e < params.graph.row_offsets[i + 1]; ++e) {
        const double r = sqrt(fmax(params.graph.squared_distances[e], 0.0));
        if (r < params.r_min || r > params.r_max) {
            continue;
        }
        const std::int32_t s =
            species_index(params.species, params.species_count, params.graph.numbers[params.graph.neighbors[e]]);
        if (s < 0) {
            continue;
        }
        const double t = (r - params.r_min) / span;
        const double taper = (cos(kPi * t) + 1.0) / 2.0;
        const double smooth = taper * taper;
        const double xi = 2.0 * t - 1.0;
        const double inverse_r = 1.0 / r;
        const double u[3] = {params.graph.vectors[3 * e] * inverse_r, params.graph.vectors[3 * e + 1] * inverse_r,
                             params.graph.vectors[3 * e + 2] * inverse_r};
        for (std::int32_t c = 0; c < params.channel_count; ++c) {
            if (params.channel_species[c] != s) {
                continue;
            }
            const std::int32_t f = params.channel_indices[c] / params.basis_size;
            const std::int32_t k = params.channel_indices[c] % params.basis_size;
            const double radial = (smooth * pow(fmax(t, 0.0), static_cast<double>(f))) * generic_chebyshev(k, xi);
            // Rank k component q extends rank k-1 component q mod 3^(k-1) by its
            // most significant digit, so every product runs left to right.
            products[0] = radial;
            for (std::int32_t rank = 1; rank <= params.max_rank; ++rank) {
                const std::int64_t lower = rank_start[rank] - rank_start[rank - 1];
                for (std::int64_t q = 0; q < 3 * lower; ++q) {
                    products[rank_start[rank] + q] = products[rank_start[rank - 1] + q % lower] * u[q / lower];
                }
            }
            double* moment = moments + c * params.components;
            for (std::int64_t q = 0; q < params.components; ++q) {
                moment[q] += products[q];
            }
        }
    }

    double* row = params.out + i * params.feature_count;
    const std::int64_t half_ranks = params.max_rank / 2 + 1;
    const std::int64_t trace_count = params.channel_count * half_ranks;
    const std::int64_t pair_count = static_cast<std::int64_t>(params.channel_count) * (params.channel_count + 1) / 2;
    for (std::int64_t j = 0; j < params.feature_count; ++j) {
        if (j < trace_count) {
            const double* moment = moments + (j / half_ranks) * params.components;
            const std::int32_t half_rank = static_cast<std::int32_t>(j % half_ranks);
            row[j] = half_rank == 0 ? moment[0] : generic_full_trace(moment + rank_start[2 * half_rank], half_rank);
            continue;
        }
        const std::int64_t shifted = j - trace_count;
        const std::int32_t rank = static_cast<std::int32_t>((shifted / pair_count) % (params.max_rank + 1));
        std::int64_t p = shifted % pair_count;
        std::int64_t a = 0;
        while (p >= params.channel_count - a) {
            p -= params.channel_count - a;
            ++a;
        }
        const std::int64_t b = a + p;
        const double* left = moments + a * params.components + rank_start[rank];
        const double* right = moments + b * params.components + rank_start[rank];
        double sum = 0.0;
        for (std::int64_t q = 0; q < rank_start[rank + 1] - rank_start[rank]; ++q) {
            sum += left[q] * right[q];
        }
        row[j] = sum;
    }
}

}  // namespace velloquarin::cuda
