// The CUDA execution context of a backend.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "cuda/core/cuda_status.h"
#include "cuda/core/device_allocation.h"
#include "cuda/core/host_values.h"

namespace velloquarin::cuda {

// The largest output buffer, in doubles: the largest count whose size in
// bytes fits 64 bits (2^61 - 1).
inline constexpr std::uint64_t kMaxOutputCount = 2305843009213693951ull;
inline constexpr const char* kOutputBufferTooLarge = "requested CUDA output buffer is too large";
// Growth of the algorithm storage; a byte count always fits size_t, so
// nothing is too large to ask for.
inline constexpr GrowthMessages kAlgorithmStorageGrowth{"could not release the CUDA algorithm storage",
                                                        "could not allocate the CUDA algorithm storage", nullptr};

// One device with one non-blocking stream, a grow-only output buffer of
// doubles, a grow-only byte workspace, and grow-only temporary storage of the
// device algorithms, apart from the workspace because families hold regions
// of the workspace across algorithm calls.
class CudaContext {
public:
    explicit CudaContext(int device);
    ~CudaContext();
    CudaContext(const CudaContext&) = delete;
    CudaContext& operator=(const CudaContext&) = delete;

    double* ensure_output(std::uint64_t count);
    void* ensure_workspace(std::uint64_t bytes);
    // As ensure_workspace, for the algorithm storage; 0 bytes only checks
    // that the context is open.
    void* ensure_algorithm_storage(std::uint64_t bytes);
    HostValues download_output(std::uint64_t count);
    HostValues download_output_range(std::uint64_t offset, std::uint64_t count);
    void synchronize();
    // Waits for the stream after an error, reporting nothing: queued copies
    // into host memory must land before that memory goes.
    void drain_after_error() noexcept;
    // Frees the output buffer, the workspace and the algorithm storage
    // (errors ignored); the context stays open and allocates them afresh.
    void release_buffers() noexcept;
    void close();

    int device = 0;
    cudaStream_t stream = nullptr;
    DeviceAllocation<double> output;
    DeviceAllocation<std::byte> workspace;
    DeviceAllocation<std::byte> algorithm_storage;
    bool closed = false;

private:
    void throw_if_closed() const;
    // Grows a byte buffer of the context (nothing for 0 bytes, but the closed check).
    void* ensure_bytes(DeviceAllocation<std::byte>& buffer, std::uint64_t bytes, const GrowthMessages& messages);
    HostValues copy_output(std::uint64_t offset, std::uint64_t count);
};

// Queues the copy of host.size() elements from the device into host, the
// array a result takes over; it lands at the stream's next synchronisation.
template <class Host>
void queue_download_into(Host& host, const typename Host::value_type* device, cudaStream_t stream,
                         const char* message) {
    if (host.empty()) {
        return;
    }
    check_cuda(cudaMemcpyAsync(host.data(), device, host.size() * sizeof(typename Host::value_type),
                               cudaMemcpyDeviceToHost, stream),
               message);
}

// Held while device-to-host copies into the caller's host memory are queued
// ahead of their wait: if an exception leaves the scope first, the stream is
// drained so that no copy lands after the memory is gone.
class QueuedDownloads {
public:
    explicit QueuedDownloads(CudaContext& context) : context_(context), exceptions_(std::uncaught_exceptions()) {}
    ~QueuedDownloads() {
        if (std::uncaught_exceptions() > exceptions_) {
            context_.drain_after_error();
        }
    }
    QueuedDownloads(const QueuedDownloads&) = delete;
    QueuedDownloads& operator=(const QueuedDownloads&) = delete;

private:
    CudaContext& context_;
    int exceptions_;
};

}  // namespace velloquarin::cuda
