#include "cuda/dpa4/device_buffer.h"

#include <cuda_runtime.h>

#include <limits>
#include <stdexcept>

namespace velloquarin::cuda {

void DeviceBufferRelease::operator()(DeviceBuffer* buffer) const noexcept {
    if (buffer == nullptr) {
        return;
    }
    // A failed free must not leave its status for the next launch check.
    if (buffer->data != nullptr && cudaFree(buffer->data) != cudaSuccess) {
        (void)cudaGetLastError();
    }
    delete buffer;
}

namespace {

enum class CopyMode { synchronous, on_stream };

DeviceBufferHolder upload_buffer(CudaContext& context, const void* host, std::uint64_t count, std::uint64_t width,
                                 const char* message, const char* device_message, CopyMode mode) {
    if (width != 4 && width != 8) {
        throw std::invalid_argument("device buffers hold 4- or 8-byte elements");
    }
    DeviceBufferHolder buffer(new DeviceBuffer{});
    if (count == 0) {
        return buffer;
    }
    if (count > std::numeric_limits<std::uint64_t>::max() / width ||
        count * width > std::numeric_limits<std::size_t>::max()) {
        check_cuda(cudaErrorMemoryAllocation, message);
    }
    const std::uint64_t bytes = count * width;
    check_cuda(cudaSetDevice(context.device), device_message);
    void* data = nullptr;
    check_cuda(cudaMalloc(&data, static_cast<std::size_t>(bytes)), message);
    buffer->data = data;
    buffer->bytes = bytes;
    // On the context's stream, whose kernels read the buffer: nothing orders
    // a copy on the legacy stream before them.
    check_cuda(cudaMemcpyAsync(data, host, static_cast<std::size_t>(bytes), cudaMemcpyHostToDevice, context.stream),
               message);
    if (mode == CopyMode::synchronous) {
        check_cuda(cudaStreamSynchronize(context.stream), message);
    }
    return buffer;
}

}  // namespace

DeviceBufferHolder upload_dpa4_buffer(CudaContext& context, const void* host, std::uint64_t count,
                                      std::uint64_t width, const char* message) {
    return upload_buffer(context, host, count, width, message, "could not select the DPA4 CUDA device",
                         CopyMode::synchronous);
}

DeviceBufferHolder upload_dpa4c_buffer(CudaContext& context, const void* host, std::uint64_t count,
                                       std::uint64_t width, const char* message) {
    return upload_buffer(context, host, count, width, message, "could not select the CUDA device for DPA4C",
                         CopyMode::on_stream);
}

}  // namespace velloquarin::cuda
