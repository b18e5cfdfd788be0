// The DPA4 and DPA4C uploads of weight tables and per-call index buffers:
// the typed upload, after selecting the network's device.
#pragma once

#include <cstdint>
#include <vector>

#include "cuda/core/context.h"
#include "cuda/core/device_allocation.h"

namespace velloquarin::cuda {

// Refuses `count` elements of `width` bytes whose size does not fit, as
// throw_refused_size with `message`, then selects the context's device
// (`device_message` on failure).
void prepare_dpa_upload(CudaContext& context, std::uint64_t count, std::uint64_t width, const char* message,
                        const char* device_message);

// Copies the array into a new allocation on the context's stream, complete
// when this returns. An empty array makes no CUDA call and stays null.
// Failures go through check_cuda with `message`; nothing stays allocated.
template <class Element>
DeviceAllocation<Element> upload_dpa4_buffer(CudaContext& context, const std::vector<Element>& host,
                                             const char* message) {
    if (host.empty()) {
        return {};
    }
    prepare_dpa_upload(context, host.size(), sizeof(Element), message, "could not select the DPA4 CUDA device");
    DeviceAllocation<Element> buffer = upload_device(host, context.stream, message);
    check_cuda(cudaStreamSynchronize(context.stream), message);
    return buffer;
}

// The same without waiting: the copy is queued on the context's stream, whose
// kernels read the buffer. The copy reads pageable memory, so the caller keeps
// the host array until it has synchronised the stream.
template <class Element>
DeviceAllocation<Element> upload_dpa4c_buffer(CudaContext& context, const std::vector<Element>& host,
                                              const char* message) {
    if (host.empty()) {
        return {};
    }
    prepare_dpa_upload(context, host.size(), sizeof(Element), message, "could not select the CUDA device for DPA4C");
    return upload_device(host, context.stream, message);
}

}  // namespace velloquarin::cuda
