// The context's output buffer, zeroed before kernels accumulate into it.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>

#include "cuda/core/context.h"

namespace velloquarin::cuda {

// The context's output for `value_count` values, cleared on the stream unless
// there is nothing to write; a failed clear is reported with `message`.
inline double* cleared_output(CudaContext& context, std::int64_t value_count, const char* message) {
    double* output = context.ensure_output(static_cast<std::uint64_t>(value_count));
    if (value_count > 0) {
        check_cuda(cudaMemsetAsync(output, 0, static_cast<std::size_t>(value_count) * sizeof(double), context.stream),
                   message);
    }
    return output;
}

}  // namespace velloquarin::cuda
