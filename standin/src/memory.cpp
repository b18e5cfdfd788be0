// Device memory: host allocations in a registry that every copy and clear is
// checked against, with the memory controls of the tests.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "cuda_runtime.h"
#include "standin_controls.h"
#include "standin_internal.h"

namespace {

// cudaMalloc returns pointers aligned to at least 256 bytes; kernels may rely on it.
constexpr std::size_t kAllocationAlignment = 256;
// Fresh device memory holds garbage on a GPU; all-ones bytes (NaN as doubles,
// -1 as integers) make a read of memory nobody wrote show up in the results
// instead of hiding behind the host allocator's zeros.
constexpr int kFreshMemoryByte = 0xff;

struct MemoryRegistry {
    // Copies and clears hold it shared, so that no allocation goes away under them.
    std::shared_mutex mutex;
    std::map<std::uintptr_t, std::size_t> allocations;  // base -> size
    std::uint64_t bytes_in_use = 0;
    std::uint64_t peak_bytes = 0;
    std::uint64_t allocation_count = 0;
    std::uint64_t capacity = 0;        // 0: the host's physical memory
    std::uint64_t fail_countdown = 0;  // 0: disarmed
};

MemoryRegistry& registry() {
    static auto* memory = new MemoryRegistry;  // outlives static destructors of its users
    return *memory;
}

// The device has as much memory as the host; a larger request fails with a
// status like on a GPU (and never reaches the allocator, which under
// AddressSanitizer would abort instead of returning null).
std::uint64_t physical_memory_bytes() {
    static const std::uint64_t bytes = [] {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long page_bytes = sysconf(_SC_PAGESIZE);
        if (pages <= 0 || page_bytes <= 0) {
            return std::uint64_t{1} << 40;
        }
        return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_bytes);
    }();
    return bytes;
}

// The allocation containing `address`, or end(); the caller holds the mutex.
std::map<std::uintptr_t, std::size_t>::const_iterator allocation_containing(const MemoryRegistry& memory,
                                                                            const void* address) {
    const auto value = reinterpret_cast<std::uintptr_t>(address);
    auto it = memory.allocations.upper_bound(value);
    if (it == memory.allocations.begin()) {
        return memory.allocations.end();
    }
    --it;
    return value - it->first < it->second ? it : memory.allocations.end();
}

// Whether [address, address + bytes) lies inside one live allocation (bytes > 0).
bool is_device_range(const MemoryRegistry& memory, const void* address, std::size_t bytes) {
    const auto it = allocation_containing(memory, address);
    if (it == memory.allocations.end()) {
        return false;
    }
    const std::size_t offset = reinterpret_cast<std::uintptr_t>(address) - it->first;
    return bytes <= it->second - offset;
}

// cudaMemcpyDefault tells the sides apart by their addresses: a side that
// starts inside an allocation is device memory and must stay inside it.
bool is_valid_default_side(const MemoryRegistry& memory, const void* address, std::size_t bytes) {
    if (address == nullptr) {
        return false;
    }
    if (allocation_containing(memory, address) == memory.allocations.end()) {
        return true;
    }
    return is_device_range(memory, address, bytes);
}

bool is_valid_copy(const MemoryRegistry& memory, void* dst, const void* src, std::size_t bytes,
                   cudaMemcpyKind kind) {
    switch (kind) {
        case cudaMemcpyHostToHost:
            return dst != nullptr && src != nullptr;
        case cudaMemcpyHostToDevice:
            return is_device_range(memory, dst, bytes) && src != nullptr;
        case cudaMemcpyDeviceToHost:
            return dst != nullptr && is_device_range(memory, src, bytes);
        case cudaMemcpyDeviceToDevice:
            return is_device_range(memory, dst, bytes) && is_device_range(memory, src, bytes);
        case cudaMemcpyDefault:
            return is_valid_default_side(memory, dst, bytes) && is_valid_default_side(memory, src, bytes);
    }
    return false;
}

// Whether the armed fail_nth_allocation picks this allocation.
bool injected_failure(MemoryRegistry& memory) {
    if (memory.fail_countdown == 0) {
        return false;
    }
    return --memory.fail_countdown == 0;
}

bool exceeds_capacity(const MemoryRegistry& memory, std::size_t bytes) {
    const std::uint64_t limit = memory.capacity != 0 ? memory.capacity : physical_memory_bytes();
    return memory.bytes_in_use > limit || bytes > limit - memory.bytes_in_use;
}

cudaError_t copy(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind) {
    if (bytes == 0) {
        return cudaSuccess;
    }
    auto& memory = registry();
    std::shared_lock<std::shared_mutex> lock(memory.mutex);
    if (!is_valid_copy(memory, dst, src, bytes, kind)) {
        return velloquarin::standin::detail::fail(cudaErrorInvalidValue);
    }
    std::memmove(dst, src, bytes);
    return cudaSuccess;
}

}  // namespace

namespace velloquarin::standin {

std::uint64_t bytes_in_use() {
    auto& memory = registry();
    std::shared_lock<std::shared_mutex> lock(memory.mutex);
    return memory.bytes_in_use;
}

std::uint64_t live_allocations() {
    auto& memory = registry();
    std::shared_lock<std::shared_mutex> lock(memory.mutex);
    return memory.allocations.size();
}

std::uint64_t allocation_count() {
    auto& memory = registry();
    std::shared_lock<std::shared_mutex> lock(memory.mutex);
    return memory.allocation_count;
}

void set_memory_capacity(std::uint64_t bytes) {
    auto& memory = registry();
    std::unique_lock<std::shared_mutex> lock(memory.mutex);
    memory.capacity = bytes;
}

std::uint64_t peak_bytes_in_use() {
    auto& memory = registry();
    std::shared_lock<std::shared_mutex> lock(memory.mutex);
    return memory.peak_bytes;
}

void reset_peak_bytes_in_use() {
    auto& memory = registry();
    std::unique_lock<std::shared_mutex> lock(memory.mutex);
    memory.peak_bytes = memory.bytes_in_use;
}

void fail_nth_allocation(std::uint64_t n) {
    auto& memory = registry();
    std::unique_lock<std::shared_mutex> lock(memory.mutex);
    memory.fail_countdown = n;
}

namespace detail {

void reset_memory_controls() {
    auto& memory = registry();
    std::unique_lock<std::shared_mutex> lock(memory.mutex);
    memory.capacity = 0;
    memory.fail_countdown = 0;
    memory.peak_bytes = memory.bytes_in_use;
}

}  // namespace detail
}  // namespace velloquarin::standin

using velloquarin::standin::detail::fail;
using velloquarin::standin::detail::is_live_stream;

cudaError_t cudaMalloc(void** pointer, size_t bytes) {
    if (pointer == nullptr) {
        return fail(cudaErrorInvalidValue);
    }
    if (bytes == 0) {
        *pointer = nullptr;
        return cudaSuccess;
    }
    auto& memory = registry();
    {
        // The bytes are reserved first, so that filling a large block holds no lock.
        std::unique_lock<std::shared_mutex> lock(memory.mutex);
        if (injected_failure(memory) || exceeds_capacity(memory, bytes)) {
            return fail(cudaErrorMemoryAllocation);
        }
        memory.bytes_in_use += bytes;
        if (memory.bytes_in_use > memory.peak_bytes) {
            memory.peak_bytes = memory.bytes_in_use;
        }
    }
    // Exactly `bytes` long, so that AddressSanitizer sees a kernel overrun.
    void* block = nullptr;
    if (posix_memalign(&block, kAllocationAlignment, bytes) != 0) {
        block = nullptr;
    }
    if (block != nullptr) {
        std::memset(block, kFreshMemoryByte, bytes);
    }
    std::unique_lock<std::shared_mutex> lock(memory.mutex);
    if (block == nullptr) {
        memory.bytes_in_use -= bytes;
        return fail(cudaErrorMemoryAllocation);
    }
    memory.allocations.emplace(reinterpret_cast<std::uintptr_t>(block), bytes);
    ++memory.allocation_count;
    *pointer = block;
    return cudaSuccess;
}

cudaError_t cudaFree(void* pointer) {
    if (pointer == nullptr) {
        return cudaSuccess;
    }
    velloquarin::standin::detail::wait_for_running_launches();
    auto& memory = registry();
    std::unique_lock<std::shared_mutex> lock(memory.mutex);
    const auto it = memory.allocations.find(reinterpret_cast<std::uintptr_t>(pointer));
    if (it == memory.allocations.end()) {
        return fail(cudaErrorInvalidValue);
    }
    memory.bytes_in_use -= it->second;
    memory.allocations.erase(it);
    std::free(pointer);
    return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind) {
    return copy(dst, src, bytes, kind);
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind, cudaStream_t stream) {
    if (!is_live_stream(stream)) {
        return fail(cudaErrorInvalidResourceHandle);
    }
    // Runs now: the source is read before the call returns.
    return copy(dst, src, bytes, kind);
}

cudaError_t cudaMemsetAsync(void* pointer, int value, size_t bytes, cudaStream_t stream) {
    if (!is_live_stream(stream)) {
        return fail(cudaErrorInvalidResourceHandle);
    }
    if (bytes == 0) {
        return cudaSuccess;
    }
    auto& memory = registry();
    std::shared_lock<std::shared_mutex> lock(memory.mutex);
    if (!is_device_range(memory, pointer, bytes)) {
        return fail(cudaErrorInvalidValue);
    }
    std::memset(pointer, value, bytes);
    return cudaSuccess;
}
