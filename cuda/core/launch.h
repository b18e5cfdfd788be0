// The one way kernels are launched, in both builds. Include only from .cu units.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <utility>

#include "cuda/core/context.h"

namespace velloquarin::cuda {

// Grid limit along x of every supported device.
constexpr std::int64_t kMaxGridBlocks = 2147483647;

// Blocks of `threads` threads that cover `items` items (at least one item).
inline unsigned int blocks_for(std::int64_t items, int threads) {
    const std::int64_t blocks = (items + threads - 1) / threads;
    if (items <= 0 || blocks > kMaxGridBlocks) {
        throw CudaOutOfMemory("CUDA launch grid is too large");
    }
    return static_cast<unsigned int>(blocks);
}

#ifdef VELLOQUARIN_STANDIN
template <class... Params, class... Args>
void launch_kernel(void (*kernel)(Params...), dim3 grid, dim3 block, cudaStream_t stream, Args&&... args) {
    standin::launch_kernel(kernel, grid, block, stream, std::forward<Args>(args)...);
}
#else
template <class... Params, class... Args>
void launch_kernel(void (*kernel)(Params...), dim3 grid, dim3 block, cudaStream_t stream, Args&&... args) {
    kernel<<<grid, block, 0, stream>>>(std::forward<Args>(args)...);
}
#endif

// Launches and checks the launch status with the caller's message. Every
// kernel states its block as __launch_bounds__(kThreads), kThreads being the
// constant its launch passes. With the thread count alone ptxas trades
// registers for resident blocks; the kernels where that trade spills on some
// target of sm_75 to sm_90 also state how few resident blocks are enough,
// __launch_bounds__(kThreads, 1) or (kThreads, 2), and keep their registers.
template <class... Params, class... Args>
void launch_checked(const char* message, void (*kernel)(Params...), dim3 grid, dim3 block, cudaStream_t stream,
                    Args&&... args) {
    launch_kernel(kernel, grid, block, stream, std::forward<Args>(args)...);
    check_cuda(cudaGetLastError(), message);
}

}  // namespace velloquarin::cuda
