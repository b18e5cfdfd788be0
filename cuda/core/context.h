// The CUDA execution context of a backend.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cuda/core/cuda_status.h"
#include "cuda/core/device_allocation.h"

namespace velloquarin::cuda {

// The largest output buffer, in doubles: the largest count whose size in
// bytes fits 64 bits (2^61 - 1).
inline constexpr std::uint64_t kMaxOutputCount = 2305843009213693951ull;
inline constexpr const char* kOutputBufferTooLarge = "requested CUDA output buffer is too large";

// One device with one non-blocking stream, a grow-only output buffer of
// doubles and a grow-only byte workspace.
class CudaContext {
public:
    explicit CudaContext(int device);
    ~CudaContext();
    CudaContext(const CudaContext&) = delete;
    CudaContext& operator=(const CudaContext&) = delete;

    double* ensure_output(std::uint64_t count);
    void* ensure_workspace(std::uint64_t bytes);
    std::vector<double> download_output(std::uint64_t count);
    std::vector<double> download_output_range(std::uint64_t offset, std::uint64_t count);
    void synchronize();
    void close();

    int device = 0;
    cudaStream_t stream = nullptr;
    DeviceAllocation<double> output;
    DeviceAllocation<std::byte> workspace;
    bool closed = false;

private:
    void throw_if_closed() const;
    std::vector<double> copy_output(std::uint64_t offset, std::uint64_t count);
};

}  // namespace velloquarin::cuda
