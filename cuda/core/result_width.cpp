/*
 * Enforces the result-size limits declared in result_width.h.
 */
#include "cuda/core/result_width.h"

#include <algorithm>

#include "cuda/core/checked_sizes.h"

namespace velloquarin::cuda {

void check_result_width(std::int64_t rows, std::int64_t cols) {
    if (cols <= 0) {
        return;  // nothing to hold
    }
    if (cols > kMaxResultColumns) {
        throw CudaOutOfMemory(kOutputBufferTooLarge);
    }
    // Negative rows count as zero, so only the column bound applies; checked_multiply reports
    // overflow with the same message.
    const auto row_count = static_cast<std::uint64_t>(std::max<std::int64_t>(rows, 0));
    const std::uint64_t values = checked_multiply(row_count, static_cast<std::uint64_t>(cols), kOutputBufferTooLarge);
    if (values > kMaxOutputCount) {
        throw CudaOutOfMemory(kOutputBufferTooLarge);
    }
}

}  // namespace velloquarin::cuda
