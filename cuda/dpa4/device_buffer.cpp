/*
 * Size check and device selection shared by the DPA4 uploads.
 */
#include "cuda/dpa4/device_buffer.h"

#include <cuda_runtime.h>

#include <cstddef>
#include <limits>

namespace velloquarin::cuda {

void prepare_dpa_upload(CudaContext& context, std::uint64_t count, std::uint64_t width, const char* message,
                        const char* device_message) {
    // The division test runs first, so the product is formed only when it fits in 64 bits; width
    // must not be zero.
    if (count > std::numeric_limits<std::uint64_t>::max() / width ||
        count * width > std::numeric_limits<std::size_t>::max()) {
        throw_refused_size(message);
    }
    check_cuda(cudaSetDevice(context.device), device_message);
}

}  // namespace velloquarin::cuda
