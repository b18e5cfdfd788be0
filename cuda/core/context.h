// The CUDA execution context of a backend and the one status-to-exception
// mapping of the system.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace velloquarin::cuda {

class CudaUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class CudaOutOfMemory : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The largest output buffer, in doubles: the largest count whose size in
// bytes fits 64 bits (2^61 - 1).
inline constexpr std::uint64_t kMaxOutputCount = 2305843009213693951ull;
inline constexpr const char* kOutputBufferTooLarge = "requested CUDA output buffer is too large";

// Returns on success; otherwise clears the runtime's last error (so a failure
// the caller recovers from does not resurface at the next launch check) and
// throws "<context>: <CUDA error text>" typed by the status.
void check_cuda(cudaError_t status, const char* context);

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
    double* output = nullptr;
    std::uint64_t output_capacity = 0;
    void* workspace = nullptr;
    std::uint64_t workspace_bytes = 0;
    bool closed = false;

private:
    void throw_if_closed() const;
    std::vector<double> copy_output(std::uint64_t offset, std::uint64_t count);
};

}  // namespace velloquarin::cuda
