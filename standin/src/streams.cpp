// Streams: opaque handles in a registry. All work runs at call time, so a
// stream only has to be known; a handle is never dereferenced, so a stale or
// made-up one is refused with a status instead of crashing.
#include <cstdint>
#include <mutex>
#include <unordered_set>

#include "cuda_runtime.h"
#include "standin_internal.h"

namespace {

// Handles are numbered, never reused, and tagged so that they do not look
// like small integers or host pointers.
constexpr std::uintptr_t kStreamHandleTag = std::uintptr_t{0x5eed} << 48;

struct StreamRegistry {
    std::mutex mutex;
    std::unordered_set<std::uintptr_t> live;
    std::uintptr_t next_number = 1;
};

StreamRegistry& streams() {
    static auto* registry = new StreamRegistry;  // outlives static destructors of its users
    return *registry;
}

}  // namespace

namespace velloquarin::standin::detail {

bool is_live_stream(cudaStream_t stream) {
    if (stream == nullptr) {
        return true;
    }
    auto& registry = streams();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return registry.live.count(reinterpret_cast<std::uintptr_t>(stream)) != 0;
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
    registry.live.insert(handle);
    *stream = reinterpret_cast<cudaStream_t>(handle);
    return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
    // Work on a stream has finished when its call returned.
    if (!velloquarin::standin::detail::is_live_stream(stream)) {
        return fail(cudaErrorInvalidResourceHandle);
    }
    return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
    // The null stream cannot be destroyed.
    if (stream == nullptr) {
        return fail(cudaErrorInvalidResourceHandle);
    }
    auto& registry = streams();
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (registry.live.erase(reinterpret_cast<std::uintptr_t>(stream)) == 0) {
        return fail(cudaErrorInvalidResourceHandle);
    }
    return cudaSuccess;
}
