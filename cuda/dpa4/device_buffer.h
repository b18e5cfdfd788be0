// One device allocation of known size with exactly one owner: the weight
// tables of the DPA4 networks and the per-call index buffers of DPA4.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "cuda/core/context.h"

namespace velloquarin::cuda {

struct DeviceBuffer {
    void* data = nullptr;     // null when the buffer holds nothing
    std::uint64_t bytes = 0;  // element count times element width
};

// Frees the allocation (status ignored) and the record; never raises.
struct DeviceBufferRelease {
    void operator()(DeviceBuffer* buffer) const noexcept;
};

// Assigning a new holder to a slot stores the new buffer first and then
// releases the old one; reset() empties the slot.
using DeviceBufferHolder = std::unique_ptr<DeviceBuffer, DeviceBufferRelease>;

// The device pointer a kernel gets: null for an empty holder or buffer.
template <class Element>
Element* device_pointer(const DeviceBufferHolder& holder) noexcept {
    return holder ? static_cast<Element*>(holder->data) : nullptr;
}

// Copies `count` elements of `width` bytes (4 or 8) into a new buffer, on the
// context's stream, complete when this returns. An empty array makes no CUDA call.
// Failures go through check_cuda with `message`; nothing stays allocated.
DeviceBufferHolder upload_dpa4_buffer(CudaContext& context, const void* host, std::uint64_t count,
                                      std::uint64_t width, const char* message);
// The same on the context's stream with cudaMemcpyAsync; the host array may be
// released as soon as this returns.
DeviceBufferHolder upload_dpa4c_buffer(CudaContext& context, const void* host, std::uint64_t count,
                                       std::uint64_t width, const char* message);

template <class Element>
DeviceBufferHolder upload_dpa4_buffer(CudaContext& context, const std::vector<Element>& host, const char* message) {
    return upload_dpa4_buffer(context, host.data(), host.size(), sizeof(Element), message);
}

template <class Element>
DeviceBufferHolder upload_dpa4c_buffer(CudaContext& context, const std::vector<Element>& host, const char* message) {
    return upload_dpa4c_buffer(context, host.data(), host.size(), sizeof(Element), message);
}

}  // namespace velloquarin::cuda
