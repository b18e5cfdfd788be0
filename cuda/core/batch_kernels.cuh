// Device code of the batch staging.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace velloquarin::cuda {

// One thread per atom; the copy is memory bound, so small blocks cost nothing.
constexpr int kStageThreads = 32;

// Copies interleaved x y z positions into three planes of `stride` values.
// Offsets are 64-bit: 2 * stride + t passes 2^31 on batches of about a
// billion atoms of capacity.
__global__ void __launch_bounds__(kStageThreads)
    stage_positions_aos_to_soa_kernel(std::int64_t n_atoms, std::int64_t stride, const double* positions,
                                      double* positions_soa) {
    const std::int64_t t = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (t >= n_atoms) {
        return;
    }
    positions_soa[t] = positions[3 * t];
    positions_soa[stride + t] = positions[3 * t + 1];
    positions_soa[2 * stride + t] = positions[3 * t + 2];
}

}  // namespace velloquarin::cuda
