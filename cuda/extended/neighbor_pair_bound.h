// The bound on the neighbor pairs that the angle descriptors walk in one GPU
// thread, checked from the row length a graph build leaves on the host.
#pragma once

#include <cstdint>
#include <stdexcept>

#include "cuda/graph/neighbor_graph.h"

namespace velloquarin::cuda {

// One thread walks every unordered pair of entries of its centres' rows, some
// 100 cycles a pair (gathers, a square root, a division, the weights): 2^24
// pairs keep it about a second at 1.7 GHz (rows of 5,793, water's at 24 A).
constexpr std::int64_t kMaxNeighborPairsPerThread = std::int64_t{1} << 24;

// Refuses with ValueError `message`, before the triple kernels, a graph whose
// longest row gives a thread of `centres_per_thread` centres more pairs.
inline void check_neighbor_pairs_per_thread(const NeighborGraph& graph, std::int64_t centres_per_thread,
                                            const char* message) {
    // Within int64: rows are int32 counts.
    const std::int64_t longest = graph.max_row_length;
    const std::int64_t pairs_per_centre = longest * (longest - 1) / 2;
    if (centres_per_thread > 0 && pairs_per_centre > kMaxNeighborPairsPerThread / centres_per_thread) {
        throw std::invalid_argument(message);
    }
}

}  // namespace velloquarin::cuda
