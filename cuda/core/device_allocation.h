// The one owner of a typed device allocation, and the typed uploads that fill
// one; no Python, so kernel drivers can use them.
#pragma once

#include <cuda_runtime.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <type_traits>
#include <vector>

#include "cuda/core/cuda_status.h"

namespace velloquarin::cuda {

// How a growth reports its failures.
struct GrowthMessages {
    const char* release;   // the old array could not be freed
    const char* allocate;  // cudaMalloc failed
    // A count whose size in bytes would not fit: CudaOutOfMemory with this
    // text, or, when null, a failed allocation reported with `allocate`.
    const char* too_large;
};

// The largest element count whose size in bytes fits size_t
// (2^62 - 1 for int32, 2^61 - 1 for 8-byte words on 64-bit hosts).
template <class Element>
constexpr std::uint64_t max_device_elements() {
    return std::numeric_limits<std::size_t>::max() / sizeof(Element);
}

// The largest count a holder records (as int64) whose size in bytes fits size_t.
template <class Element>
constexpr std::uint64_t max_held_elements() {
    return std::min<std::uint64_t>(max_device_elements<Element>(), std::numeric_limits<std::int64_t>::max());
}

// What the replacement of a buffer of `held` elements allocates for a request
// of `count`: half as much again as it held, or the request when that is more,
// so that slowly growing requests reallocate (and wait in cudaFree for the
// whole device) a logarithmic number of times. Rounded down to a multiple of
// every factor the request and the old capacity share, so that a buffer asked
// for whole records (3 words per atom) keeps holding whole records, and never
// more than a holder records. A first allocation (`held` 0) and a request
// beyond the limits stay exact: size checks apply to what was asked.
template <class Element>
std::uint64_t grown_count(std::uint64_t count, std::uint64_t held) {
    constexpr std::uint64_t limit = max_held_elements<Element>();
    if (held == 0 || count >= limit) {
        return count;
    }
    const std::uint64_t grown = held > limit / 3 * 2 ? limit : held + held / 2;
    const std::uint64_t granule = std::gcd(count, held);
    return std::max(count, grown / granule * granule);
}

// A new allocation of `count` (> 0) elements; a count whose size in bytes
// does not fit is refused as `messages` say, never wrapped.
template <class Element>
Element* allocate_device_elements(std::uint64_t count, const GrowthMessages& messages) {
    if (count > max_device_elements<Element>()) {
        if (messages.too_large != nullptr) {
            throw CudaOutOfMemory(messages.too_large);
        }
        throw_refused_size(messages.allocate);
    }
    void* allocation = nullptr;
    check_cuda(cudaMalloc(&allocation, static_cast<std::size_t>(count) * sizeof(Element)), messages.allocate);
    return static_cast<Element*>(allocation);
}

// Owns `capacity()` elements of device memory (null with capacity 0 when
// empty); move-only, freed on every exit. Converts to the raw device pointer
// so that kernel arguments and readers take it as they would a pointer.
template <class Element>
class DeviceAllocation {
public:
    DeviceAllocation() = default;
    ~DeviceAllocation() { release(); }
    DeviceAllocation(const DeviceAllocation&) = delete;
    DeviceAllocation& operator=(const DeviceAllocation&) = delete;
    DeviceAllocation(DeviceAllocation&& other) noexcept : data_(other.data_), capacity_(other.capacity_) {
        other.data_ = nullptr;
        other.capacity_ = 0;
    }
    DeviceAllocation& operator=(DeviceAllocation&& other) noexcept {
        if (this != &other) {
            release();
            data_ = other.data_;
            capacity_ = other.capacity_;
            other.data_ = nullptr;
            other.capacity_ = 0;
        }
        return *this;
    }

    Element* get() const noexcept { return data_; }
    operator Element*() const noexcept { return data_; }
    std::int64_t capacity() const noexcept { return capacity_; }
    std::uint64_t bytes() const noexcept { return static_cast<std::uint64_t>(capacity_) * sizeof(Element); }
    bool empty() const noexcept { return data_ == nullptr; }

    // A byte allocation is cut into typed regions by its user:
    // static_cast<double*>(workspace) reads as it would on a void pointer.
    template <class Region, class Byte = Element, std::enable_if_t<std::is_same_v<Byte, std::byte>, int> = 0>
    explicit operator Region*() const noexcept {
        return static_cast<Region*>(static_cast<void*>(data_));
    }

    // Grow-only: keeps the allocation when it holds `count` elements, else
    // frees it before anything else and allocates grown_count elements, or
    // exactly `count` when those do not fit; old contents are not kept.
    // After any failure the holder is empty.
    template <class Count>
    void ensure(Count count, const GrowthMessages& messages) {
        // Nothing to hold; also keeps a negative signed count away from the allocator.
        if (!(count > Count{0}) || static_cast<std::uint64_t>(count) <= static_cast<std::uint64_t>(capacity_)) {
            return;
        }
        const auto held = static_cast<std::uint64_t>(capacity_);
        free_checked(messages.release);
        allocate_grown(static_cast<std::uint64_t>(count), held, messages);
    }

    // On an empty holder, for a request of `count` (> 0) elements that
    // replaces a buffer of `held`: allocates grown_count elements, or exactly
    // `count` when those do not fit. After a failure the holder is empty.
    void allocate_grown(std::uint64_t count, std::uint64_t held, const GrowthMessages& messages) {
        const std::uint64_t grown = grown_count<Element>(count, held);
        if (grown > count && allocate_if_it_fits(grown, messages)) {
            return;
        }
        data_ = allocate_device_elements<Element>(count, messages);
        capacity_ = static_cast<std::int64_t>(count);
    }

    // Frees where the failure matters: the holder is empty afterwards even
    // when cudaFree fails, which throws through check_cuda with `message`.
    void free_checked(const char* message) {
        Element* old = data_;
        data_ = nullptr;
        capacity_ = 0;
        if (old != nullptr) {
            check_cuda(cudaFree(old), message);
        }
    }

    // Frees for destructors and release(): never throws. A failed free is
    // ignored, and its status cleared so that it does not resurface at the
    // next launch check.
    void release() noexcept {
        if (data_ != nullptr && cudaFree(data_) != cudaSuccess) {
            (void)cudaGetLastError();
        }
        data_ = nullptr;
        capacity_ = 0;
    }

private:
    // Headroom is optional: when `count` elements do not fit (out of memory)
    // the error is cleared and nothing is held; any other failure throws.
    bool allocate_if_it_fits(std::uint64_t count, const GrowthMessages& messages) {
        void* allocation = nullptr;
        const cudaError_t status = cudaMalloc(&allocation, static_cast<std::size_t>(count) * sizeof(Element));
        if (status == cudaErrorMemoryAllocation) {
            (void)cudaGetLastError();
            return false;
        }
        check_cuda(status, messages.allocate);
        data_ = static_cast<Element*>(allocation);
        capacity_ = static_cast<std::int64_t>(count);
        return true;
    }

    Element* data_ = nullptr;
    std::int64_t capacity_ = 0;
};

// Grows `target` to `count` elements and queues their copy from `host` on the
// stream (nothing for 0); the host data must stay alive until the stream has
// passed the copy.
template <class Element, class Count>
void upload_into(DeviceAllocation<Element>& target, const Element* host, Count count, cudaStream_t stream,
                 const GrowthMessages& messages, const char* copy_message) {
    target.ensure(count, messages);
    if (!(count > Count{0})) {
        return;
    }
    check_cuda(cudaMemcpyAsync(target.get(), host, static_cast<std::size_t>(count) * sizeof(Element),
                               cudaMemcpyHostToDevice, stream),
               copy_message);
}

// A new allocation of `count` elements with their copy from `host` queued on
// the stream; every failure goes through check_cuda with `message`, and an
// empty array stays null without a CUDA call. The host data must outlive the copy.
template <class Element>
DeviceAllocation<Element> upload_device(const Element* host, std::uint64_t count, cudaStream_t stream,
                                        const char* message) {
    DeviceAllocation<Element> target;
    upload_into(target, host, count, stream, GrowthMessages{message, message, nullptr}, message);
    return target;
}

template <class Element>
DeviceAllocation<Element> upload_device(const std::vector<Element>& host, cudaStream_t stream, const char* message) {
    return upload_device(host.data(), host.size(), stream, message);
}

}  // namespace velloquarin::cuda
