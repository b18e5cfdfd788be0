// The bound on the neighbor pairs that the angle descriptors walk in one GPU
// thread, checked from the row length a graph build leaves on the host.
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "cuda/graph/neighbor_graph.h"

namespace velloquarin::cuda {

// One thread walks every unordered pair of entries of its centres' rows, some
// 100 cycles a pair (gathers, a square root, a division, the weights): 2^24
// pairs keep it about a second at 1.7 GHz (rows of 5,793, water's at 24 A).
constexpr std::int64_t kMaxNeighborPairsPerThread = std::int64_t{1} << 24;

// Unordered pairs of entries of a row; within int64, rows being int32 counts.
constexpr std::int64_t neighbor_pairs_of_row(std::int64_t length) { return length * (length - 1) / 2; }

// The most centres whose rows of `longest` entries one thread may walk: 0
// when one centre alone passes the bound, any number for rows without pairs.
constexpr std::int64_t centres_within_pair_bound(std::int64_t longest) {
    const std::int64_t pairs = neighbor_pairs_of_row(longest);
    return pairs > 0 ? kMaxNeighborPairsPerThread / pairs : std::numeric_limits<std::int64_t>::max();
}

// Refuses with ValueError `message`, before the triple kernels, a graph whose
// longest row gives a thread of `centres_per_thread` centres more pairs.
inline void check_neighbor_pairs_per_thread(const NeighborGraph& graph, std::int64_t centres_per_thread,
                                            const char* message) {
    if (centres_within_pair_bound(graph.max_row_length) < centres_per_thread) {
        throw std::invalid_argument(message);
    }
}

}  // namespace velloquarin::cuda
