/*
 * Fills DeviceArray holders from host arrays. Each upload empties the holder, refuses a count
 * whose byte size would overflow 64 bits, allocates exactly n elements and queues an asynchronous
 * copy on the stream. The typed wrappers differ only in element size and count limit, so int64
 * tables share the 8-byte limit with doubles.
 */
#include "cuda/core/device_array.h"

#include "cuda/core/context.h"

namespace velloquarin::cuda {

namespace {

// The largest element counts whose size in bytes fits 64 bits.
constexpr std::uint64_t kMaxWordCount = (std::uint64_t{1} << 61) - 1;
// For example, (2^62 - 1) * 4 = 2^64 - 4 bytes, the most that fits.
constexpr std::uint64_t kMaxIntCount = (std::uint64_t{1} << 62) - 1;

void upload_elements(DeviceArray& array, const void* host, std::uint64_t n, std::uint64_t element_bytes,
                     std::uint64_t max_count, cudaStream_t stream, const char* message) {
    // Releasing first leaves the holder empty both for n = 0 and after a refused count.
    array.release();
    if (n == 0) {
        return;
    }
    if (n > max_count) {
        // Refused as the allocation itself would be.
        check_cuda(cudaErrorMemoryAllocation, message);
    }
    // Cannot overflow, since n is at most max_count.
    const std::uint64_t bytes = n * element_bytes;
    array.allocate(bytes, message);
    check_cuda(cudaMemcpyAsync(array.get(), host, bytes, cudaMemcpyHostToDevice, stream), message);
}

}  // namespace

void DeviceArray::free_checked(const char* message) {
    void* old = pointer_;
    pointer_ = nullptr;
    if (old != nullptr) {
        check_cuda(cudaFree(old), message);
    }
}

void DeviceArray::allocate(std::uint64_t bytes, const char* message) {
    // The old allocation is freed before the new one is made, so the two are never held at once.
    release();
    void* allocation = nullptr;
    check_cuda(cudaMalloc(&allocation, bytes), message);
    pointer_ = allocation;
}

void upload_double_array(DeviceArray& array, const double* host, std::uint64_t n, cudaStream_t stream,
                         const char* message) {
    upload_elements(array, host, n, sizeof(double), kMaxWordCount, stream, message);
}

void upload_double_array(DeviceArray& array, const std::int64_t* host, std::uint64_t n, cudaStream_t stream,
                         const char* message) {
    upload_elements(array, host, n, sizeof(std::int64_t), kMaxWordCount, stream, message);
}

void upload_int_array(DeviceArray& array, const std::int32_t* host, std::uint64_t n, cudaStream_t stream,
                      const char* message) {
    upload_elements(array, host, n, sizeof(std::int32_t), kMaxIntCount, stream, message);
}

}  // namespace velloquarin::cuda
