// Streams: opaque handles in a registry. Work runs at call time, so a stream
// only has to be known, with its flags; a handle is never dereferenced, so a
// stale or made-up one is refused with a status instead of crashing. The test
// modes hold some work back in per-stream queues, completed where the real
// runtime guarantees the host that the work has finished.
#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cuda_runtime.h"
#include "standin_internal.h"

namespace {

using velloquarin::standin::detail::QueuedWork;

// Handles are numbered, never reused, and tagged so that they do not look
// like small integers or host pointers.
constexpr std::uintptr_t kStreamHandleTag = std::uintptr_t{0x5eed} << 48;
// The key of the legacy default stream among the queues.
constexpr std::uintptr_t kLegacyStream = 0;

using Queue = std::vector<std::unique_ptr<QueuedWork>>;

struct StreamRegistry {
    std::mutex mutex;
    std::unordered_map<std::uintptr_t, unsigned int> live;  // handle -> creation flags
    std::uintptr_t next_number = 1;
    // Held while work is queued or completed, so that a queue completes in
    // order even when several host threads synchronize at once. Taken before
    // `mutex` and before the memory registry's lock, never after them.
    std::mutex work_mutex;
    std::map<std::uintptr_t, Queue> queues;  // under work_mutex
};

StreamRegistry& streams() {
    static auto* registry = new StreamRegistry;  // outlives static destructors of its users
    return *registry;
}

std::uintptr_t key(cudaStream_t stream) { return reinterpret_cast<std::uintptr_t>(stream); }

bool is_blocking(StreamRegistry& registry, std::uintptr_t handle) {
    std::lock_guard<std::mutex> lock(registry.mutex);
    const auto it = registry.live.find(handle);
    return it != registry.live.end() && it->second == cudaStreamDefault;
}

// Under work_mutex.
void complete_queue(StreamRegistry& registry, std::uintptr_t handle) {
    const auto it = registry.queues.find(handle);
    if (it == registry.queues.end()) {
        return;
    }
    Queue queue = std::move(it->second);
    registry.queues.erase(it);
    for (auto& work : queue) {
        work->complete();
    }
}

// Under work_mutex: the legacy stream waits for the blocking streams' earlier
// work, and they for its.
void complete_legacy_and_blocking(StreamRegistry& registry) {
    std::vector<std::uintptr_t> handles;
    for (const auto& entry : registry.queues) {
        if (entry.first == kLegacyStream || is_blocking(registry, entry.first)) {
            handles.push_back(entry.first);
        }
    }
    for (std::uintptr_t handle : handles) {
        complete_queue(registry, handle);
    }
}

}  // namespace

namespace velloquarin::standin::detail {

bool is_live_stream(cudaStream_t stream) {
    if (stream == nullptr) {
        return true;
    }
    auto& registry = streams();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return registry.live.count(key(stream)) != 0;
}

Issue issue_on(cudaStream_t stream) {
    if (!modes().unordered_legacy_stream.load(std::memory_order_relaxed)) {
        return Issue::now;
    }
    if (stream == nullptr) {
        return Issue::queued;
    }
    auto& registry = streams();
    if (is_blocking(registry, key(stream))) {
        std::lock_guard<std::mutex> lock(registry.work_mutex);
        complete_queue(registry, kLegacyStream);
    }
    return Issue::now;
}

void enqueue(cudaStream_t stream, std::unique_ptr<QueuedWork> work) {
    auto& registry = streams();
    std::lock_guard<std::mutex> lock(registry.work_mutex);
    registry.queues[key(stream)].push_back(std::move(work));
}

void complete_stream(cudaStream_t stream) {
    auto& registry = streams();
    std::lock_guard<std::mutex> lock(registry.work_mutex);
    if (stream == nullptr) {
        complete_legacy_and_blocking(registry);
    } else {
        complete_queue(registry, key(stream));
    }
}

void complete_all_streams() {
    auto& registry = streams();
    std::lock_guard<std::mutex> lock(registry.work_mutex);
    // The legacy stream first: blocking streams' later work came after it.
    complete_queue(registry, kLegacyStream);
    while (!registry.queues.empty()) {
        complete_queue(registry, registry.queues.begin()->first);
    }
}

}  // namespace velloquarin::standin::detail

using velloquarin::standin::detail::fail;

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags) {
    if (stream == nullptr || (flags != cudaStreamDefault && flags != cudaStreamNonBlocking)) {
        return fail(cudaErrorInvalidValue);
    }
    auto& registry = streams();
    std::lock_guard<std::mutex> lock(registry.mutex);
    const std::uintptr_t handle = kStreamHandleTag | (registry.next_number++ << 4);
    registry.live.emplace(handle, flags);
    *stream = reinterpret_cast<cudaStream_t>(handle);
    return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
    if (!velloquarin::standin::detail::is_live_stream(stream)) {
        return fail(cudaErrorInvalidResourceHandle);
    }
    velloquarin::standin::detail::count_stream_wait(stream);
    velloquarin::standin::detail::complete_stream(stream);
    if (const cudaError_t fault = velloquarin::standin::detail::device_fault_at_wait(); fault != cudaSuccess) {
        return fail(fault);
    }
    return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
    // The null stream cannot be destroyed.
    if (stream == nullptr || !velloquarin::standin::detail::is_live_stream(stream)) {
        return fail(cudaErrorInvalidResourceHandle);
    }
    // The runtime finishes the stream's work after the call returns; this is
    // the last point where it can land.
    velloquarin::standin::detail::complete_stream(stream);
    auto& registry = streams();
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (registry.live.erase(key(stream)) == 0) {
        return fail(cudaErrorInvalidResourceHandle);
    }
    return cudaSuccess;
}
