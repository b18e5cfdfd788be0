// Device side of the ordered sums: where a part starts and which segment
// holds it, and one output value of a step, for the step kernel and for the
// final steps that apply a family's own finish.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "cuda/core/batch_search.cuh"
#include "cuda/extended/extended_ordered_sums.h"

namespace velloquarin::cuda {

// Threads per block of the step kernel.
constexpr int kOrderedSumThreads = 64;

__host__ __device__ inline std::int64_t segment_first(const SegmentOffsets& offsets, std::int64_t segment) {
    return offsets.table != nullptr ? offsets.table[segment] : segment * offsets.uniform;
}

// The segment that holds `part`; segments without parts are never chosen.
__device__ inline std::int64_t segment_holding(const SegmentOffsets& offsets, std::int64_t segment_count,
                                               std::int64_t part) {
    return offsets.table != nullptr ? find_range(offsets.table, segment_count, part) : part / offsets.uniform;
}

// Column `column` of output part `part` of `segment`: its inputs added in
// order from 0.
__device__ inline double ordered_step_sum(const OrderedSumStep& step, std::int64_t segment, std::int64_t part,
                                          std::int64_t column) {
    const std::int64_t first = segment_first(step.in_offsets, segment) +
                               (part - segment_first(step.out_offsets, segment)) * step.inputs_per_output;
    const std::int64_t segment_end = segment_first(step.in_offsets, segment + 1);
    const std::int64_t end =
        segment_end - first > step.inputs_per_output ? first + step.inputs_per_output : segment_end;
    double sum = 0.0;
    for (std::int64_t k = first; k < end; ++k) {
        const double value = step.in[k * step.width + column];
        sum += step.squares ? value * value : value;
    }
    return sum;
}

// The output part and column of this thread's value; false past the last.
__device__ inline bool ordered_step_value(const OrderedSumStep& step, std::int64_t& part, std::int64_t& column) {
    const std::int64_t index = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (index >= step.output_count * step.width) {
        return false;
    }
    part = index / step.width;
    column = index - part * step.width;
    return true;
}

}  // namespace velloquarin::cuda
