// Scoped device allocations of one call and the one-shot uploads that fill
// them; no Python, so kernel drivers can use them.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace velloquarin::cuda {

// Owns one device pointer (null when empty); frees it on every exit.
class DeviceArray {
public:
    DeviceArray() = default;
    ~DeviceArray() { release(); }
    DeviceArray(const DeviceArray&) = delete;
    DeviceArray& operator=(const DeviceArray&) = delete;
    DeviceArray(DeviceArray&& other) noexcept : pointer_(other.pointer_) { other.pointer_ = nullptr; }
    DeviceArray& operator=(DeviceArray&& other) noexcept {
        if (this != &other) {
            release();
            pointer_ = other.pointer_;
            other.pointer_ = nullptr;
        }
        return *this;
    }

    // Frees the allocation, ignoring the status; never throws.
    void release() noexcept {
        if (pointer_ != nullptr) {
            (void)cudaFree(pointer_);
            pointer_ = nullptr;
        }
    }

    // Frees the allocation where its failure matters; the holder is empty
    // afterwards even when cudaFree fails, which throws through check_cuda
    // with `message`.
    void free_checked(const char* message);

    // Allocates `bytes` bytes in place of what was held; a failed allocation
    // leaves the holder empty and throws through check_cuda with `message`.
    void allocate(std::uint64_t bytes, const char* message);

    template <class T = void>
    T* get() const {
        return static_cast<T*>(pointer_);
    }
    bool empty() const { return pointer_ == nullptr; }

private:
    void* pointer_ = nullptr;
};

// Allocate n elements and queue their host-to-device copy on `stream`; n = 0
// leaves the holder empty (kernels receive null). The host data must outlive
// the copy. int64 tables go through upload_double_array as 8-byte words.
void upload_double_array(DeviceArray& array, const double* host, std::uint64_t n, cudaStream_t stream,
                         const char* message);
void upload_double_array(DeviceArray& array, const std::int64_t* host, std::uint64_t n, cudaStream_t stream,
                         const char* message);
void upload_int_array(DeviceArray& array, const std::int32_t* host, std::uint64_t n, cudaStream_t stream,
                      const char* message);

}  // namespace velloquarin::cuda
