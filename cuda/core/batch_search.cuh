// Which structure of a batch an atom, entry or item belongs to, found on the
// device (or host) from the batch's prefix offsets.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace velloquarin::cuda {

// Largest r in [0, ranges - 1] with offsets[r] <= item: the range of a
// prefix-offset array holding item. Empty ranges (equal consecutive offsets)
// are never chosen.
__host__ __device__ inline std::int64_t find_range(const std::int64_t* offsets, std::int64_t ranges,
                                                   std::int64_t item) {
    std::int64_t lo = 0;
    std::int64_t hi = ranges;
    while (lo + 1 < hi) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        if (offsets[mid] <= item) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// The structure of a batch that holds atom (or entry) item.
__host__ __device__ inline int find_structure(const std::int64_t* offsets, int structures, std::int64_t item) {
    return static_cast<int>(find_range(offsets, structures, item));
}

}  // namespace velloquarin::cuda
