// Device memory: host allocations in a registry that every copy and clear is
// checked against, with the memory controls of the tests, and copies and
// clears in the stream order of the test modes.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "cuda_runtime.h"
#include "standin_controls.h"
#include "standin_internal.h"

namespace {

// cudaMalloc returns pointers aligned to at least 256 bytes; kernels may rely on it.
constexpr std::size_t kAllocationAlignment = 256;
// Fresh device memory holds garbage on a GPU; poison (NaN as doubles, -1 as
// integers) makes a read of memory nobody wrote show up in the results
// instead of hiding behind the host allocator's zeros.
constexpr int kFreshMemoryByte = velloquarin::standin::kPoisonByte;

struct MemoryRegistry {
    // Copies and clears hold it shared, so that no allocation goes away under them.
    std::shared_mutex mutex;
    std::map<std::uintptr_t, std::size_t> allocations;  // base -> size
    std::uint64_t bytes_in_use = 0;
    std::uint64_t peak_bytes = 0;
    std::uint64_t allocation_count = 0;
    std::uint64_t capacity = 0;        // 0: the host's physical memory
    std::uint64_t fail_countdown = 0;  // 0: disarmed
    std::uint64_t fail_run = 0;        // failures left once the countdown has reached its allocation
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

bool is_valid_copy(const MemoryRegistry& memory, void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind) {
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
    if (memory.fail_countdown > 1) {
        --memory.fail_countdown;
        return false;
    }
    if (--memory.fail_run == 0) {
        memory.fail_countdown = 0;
    }
    return true;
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

using velloquarin::standin::detail::Issue;
using velloquarin::standin::detail::QueuedWork;

// Which sides of a valid copy are host memory.
struct CopySides {
    bool from_host = false;
    bool to_host = false;
};

bool is_host_side(const MemoryRegistry& memory, const void* address) {
    return allocation_containing(memory, address) == memory.allocations.end();
}

// The sides of a copy, or false when it is not valid.
bool checked_sides(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind, CopySides* sides) {
    auto& memory = registry();
    std::shared_lock<std::shared_mutex> lock(memory.mutex);
    if (!is_valid_copy(memory, dst, src, bytes, kind)) {
        return false;
    }
    sides->from_host = kind == cudaMemcpyHostToHost || kind == cudaMemcpyHostToDevice ||
                       (kind == cudaMemcpyDefault && is_host_side(memory, src));
    sides->to_host = kind == cudaMemcpyHostToHost || kind == cudaMemcpyDeviceToHost ||
                     (kind == cudaMemcpyDefault && is_host_side(memory, dst));
    return true;
}

// The direction of a successful copy, for the counters.
velloquarin::standin::detail::CopyDirection copy_direction(void* dst, const void* src, cudaMemcpyKind kind) {
    using velloquarin::standin::detail::CopyDirection;
    bool from_host = kind == cudaMemcpyHostToHost || kind == cudaMemcpyHostToDevice;
    bool to_host = kind == cudaMemcpyHostToHost || kind == cudaMemcpyDeviceToHost;
    if (kind == cudaMemcpyDefault) {
        auto& memory = registry();
        std::shared_lock<std::shared_mutex> lock(memory.mutex);
        from_host = is_host_side(memory, src);
        to_host = is_host_side(memory, dst);
    }
    if (from_host) {
        return to_host ? CopyDirection::host_to_host : CopyDirection::host_to_device;
    }
    return to_host ? CopyDirection::device_to_host : CopyDirection::device_to_device;
}

// Counts a copy that the runtime accepted; returns its direction.
velloquarin::standin::detail::CopyDirection counted_copy(void* dst, const void* src, std::size_t bytes,
                                                         cudaMemcpyKind kind) {
    const auto direction = copy_direction(dst, src, kind);
    velloquarin::standin::detail::count_copy(direction, bytes);
    return direction;
}

bool counted(cudaError_t status, std::size_t bytes) {
    return status == cudaSuccess && bytes != 0 && velloquarin::standin::counting();
}

std::vector<unsigned char> snapshot(const void* src, std::size_t bytes) {
    const auto* begin = static_cast<const unsigned char*>(src);
    auto& memory = registry();
    std::shared_lock<std::shared_mutex> lock(memory.mutex);
    return std::vector<unsigned char>(begin, begin + bytes);
}

void timed_memset(void* pointer, int value, std::size_t bytes) {
    const velloquarin::standin::detail::WorkTimer timer(velloquarin::standin::detail::TimedWork::memset);
    std::memset(pointer, value, bytes);
}

void poison(void* dst, std::size_t bytes) { std::memset(dst, velloquarin::standin::kPoisonByte, bytes); }

// Work that touches memory when it completes, under the registry's lock so
// that no allocation goes away under it.
template <class Action>
class LockedWork final : public QueuedWork {
public:
    explicit LockedWork(Action action) : action_(std::move(action)) {}
    void complete() override {
        auto& memory = registry();
        std::shared_lock<std::shared_mutex> lock(memory.mutex);
        action_();
    }

private:
    Action action_;
};

template <class Action>
std::unique_ptr<QueuedWork> locked_work(Action action) {
    return std::make_unique<LockedWork<Action>>(std::move(action));
}

// Bytes read when the copy was issued, written into `dst` when it completes.
std::unique_ptr<QueuedWork> snapshot_copy(void* dst, std::vector<unsigned char> data) {
    return locked_work([dst, data = std::move(data)] { std::memcpy(dst, data.data(), data.size()); });
}

bool overlap(const void* a, const void* b, std::size_t bytes) {
    const auto x = reinterpret_cast<std::uintptr_t>(a);
    const auto y = reinterpret_cast<std::uintptr_t>(b);
    return x < y + bytes && y < x + bytes;
}

// Poisons a destination that work queued on a stream will write, so that
// reading it before the work completes shows; a device range under the lock.
void poison_destination(void* dst, std::size_t bytes, bool host) {
    if (host) {
        poison(dst, bytes);
        return;
    }
    auto& memory = registry();
    std::shared_lock<std::shared_mutex> lock(memory.mutex);
    poison(dst, bytes);
}

// A valid copy that waits in the queue of `stream`: a host source is read now.
void enqueue_copy(void* dst, const void* src, std::size_t bytes, const CopySides& sides, cudaStream_t stream) {
    std::unique_ptr<QueuedWork> work;
    if (sides.from_host) {
        work = snapshot_copy(dst, snapshot(src, bytes));
    } else {
        // Read from device memory when it completes.
        work = locked_work([dst, src, bytes] { std::memmove(dst, src, bytes); });
    }
    if (sides.from_host || !overlap(dst, src, bytes)) {
        poison_destination(dst, bytes, sides.to_host);
    }
    velloquarin::standin::detail::enqueue(stream, std::move(work));
}

enum class CopyCall { synchronous, asynchronous };

// A copy issued on `stream` (the legacy stream for cudaMemcpy), in the order
// of the test modes.
cudaError_t copy_in_stream_order(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind,
                                 cudaStream_t stream, CopyCall call) {
    const auto& modes = velloquarin::standin::detail::modes();
    const bool delayed = modes.delayed_copies.load(std::memory_order_relaxed);
    if (bytes == 0 || (!delayed && !modes.unordered_legacy_stream.load(std::memory_order_relaxed))) {
        return copy(dst, src, bytes, kind);
    }
    CopySides sides;
    if (!checked_sides(dst, src, bytes, kind, &sides)) {
        return velloquarin::standin::detail::fail(cudaErrorInvalidValue);
    }
    // A synchronous copy into host memory returns with the data, so the
    // legacy stream's earlier work has finished.
    if (call == CopyCall::synchronous && sides.to_host) {
        velloquarin::standin::detail::complete_stream(nullptr);
        return copy(dst, src, bytes, kind);
    }
    if (velloquarin::standin::detail::issue_on(stream) == Issue::queued) {
        enqueue_copy(dst, src, bytes, sides, stream);
        return cudaSuccess;
    }
    if (delayed && call == CopyCall::asynchronous && sides.to_host && !sides.from_host) {
        // Read in stream order now, seen by the host only after synchronizing.
        auto landing = snapshot_copy(dst, snapshot(src, bytes));
        poison(dst, bytes);
        velloquarin::standin::detail::enqueue(stream, std::move(landing));
        return cudaSuccess;
    }
    return copy(dst, src, bytes, kind);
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

void fail_nth_allocation(std::uint64_t n, std::uint64_t count) {
    auto& memory = registry();
    std::unique_lock<std::shared_mutex> lock(memory.mutex);
    memory.fail_countdown = count == 0 ? 0 : n;
    memory.fail_run = count;
}

namespace detail {

bool is_device_address(const void* address) {
    const auto value = reinterpret_cast<std::uintptr_t>(address);
    auto& memory = registry();
    std::shared_lock<std::shared_mutex> lock(memory.mutex);
    auto it = memory.allocations.upper_bound(value);
    if (it == memory.allocations.begin()) {
        return false;
    }
    --it;
    return value - it->first <= it->second;
}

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
    velloquarin::standin::detail::count_allocation();
    return cudaSuccess;
}

cudaError_t cudaFree(void* pointer) {
    if (pointer == nullptr) {
        return cudaSuccess;
    }
    velloquarin::standin::detail::count_host_wait();
    velloquarin::standin::detail::complete_all_streams();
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
    velloquarin::standin::detail::count_free();
    if (const cudaError_t fault = velloquarin::standin::detail::device_fault_at_wait(); fault != cudaSuccess) {
        return fail(fault);
    }
    return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind) {
    // On the legacy stream: a copy to device memory may return before it
    // lands. The host waits all the same: a GPU stages a pageable source.
    const cudaError_t status = copy_in_stream_order(dst, src, bytes, kind, nullptr, CopyCall::synchronous);
    if (counted(status, bytes)) {
        velloquarin::standin::detail::count_host_wait();
        counted_copy(dst, src, bytes, kind);
    }
    return status;
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind, cudaStream_t stream) {
    if (!is_live_stream(stream)) {
        return fail(cudaErrorInvalidResourceHandle);
    }
    // A host source is read before the call returns.
    const cudaError_t status = copy_in_stream_order(dst, src, bytes, kind, stream, CopyCall::asynchronous);
    if (counted(status, bytes)) {
        using velloquarin::standin::detail::CopyDirection;
        const CopyDirection direction = counted_copy(dst, src, bytes, kind);
        // A GPU returns from a copy into pageable host memory once it has landed.
        if (direction == CopyDirection::device_to_host) {
            velloquarin::standin::detail::count_device_to_host_wait(stream);
        } else if (direction != CopyDirection::host_to_host) {
            velloquarin::standin::detail::count_stream_work(stream);
        }
    }
    return status;
}

cudaError_t cudaMemsetAsync(void* pointer, int value, size_t bytes, cudaStream_t stream) {
    if (!is_live_stream(stream)) {
        return fail(cudaErrorInvalidResourceHandle);
    }
    if (bytes == 0) {
        return cudaSuccess;
    }
    const bool queued = velloquarin::standin::detail::issue_on(stream) == Issue::queued;
    auto& memory = registry();
    std::shared_lock<std::shared_mutex> lock(memory.mutex);
    if (!is_device_range(memory, pointer, bytes)) {
        return fail(cudaErrorInvalidValue);
    }
    velloquarin::standin::detail::count_memset(bytes);
    velloquarin::standin::detail::count_stream_work(stream);
    if (queued) {
        poison(pointer, bytes);
        lock.unlock();
        velloquarin::standin::detail::enqueue(
            stream, locked_work([pointer, value, bytes] { timed_memset(pointer, value, bytes); }));
        return cudaSuccess;
    }
    timed_memset(pointer, value, bytes);
    return cudaSuccess;
}
