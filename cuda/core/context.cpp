/*
 * Opens one device with a non-blocking stream, then grows the output buffer, the workspace and the
 * algorithm storage on demand, each growth first checking that the context is open and selecting
 * the device. Downloads copy from the output buffer on the stream and wait for it before returning
 * the host values. Closing is one-way: it waits for the stream, frees the three buffers, destroys
 * the stream and clears the runtime's last error. release_buffers alone frees the buffers and
 * leaves the context usable for later growth.
 */
#include "cuda/core/context.h"

namespace velloquarin::cuda {

namespace {

constexpr GrowthMessages kOutputGrowth{"could not release the CUDA output buffer",
                                       "could not allocate the CUDA output buffer", kOutputBufferTooLarge};
// A byte count always fits size_t, so nothing is too large to ask for.
constexpr GrowthMessages kWorkspaceGrowth{"could not release the CUDA workspace",
                                          "could not allocate the CUDA workspace", nullptr};

template <class Element>
std::uint64_t held_elements(const DeviceAllocation<Element>& allocation) {
    return static_cast<std::uint64_t>(allocation.capacity());
}

}  // namespace

CudaContext::CudaContext(int device_index) : device(device_index) {
    int count = 0;
    // A failed query and a machine with no device are both reported as CudaUnavailable; the
    // runtime's last error is cleared first so a later status check does not report this failure
    // again.
    if (cudaGetDeviceCount(&count) != cudaSuccess || count < 1) {
        (void)cudaGetLastError();
        throw CudaUnavailable("CUDA device is unavailable");
    }
    // With a count of 1, only device 0 is accepted.
    if (device < 0 || device >= count) {
        throw CudaUnavailable("requested CUDA device is unavailable");
    }
    check_cuda(cudaSetDevice(device), "could not select the CUDA device");
    cudaStream_t created = nullptr;
    check_cuda(cudaStreamCreateWithFlags(&created, cudaStreamNonBlocking), "could not create the CUDA stream");
    stream = created;
}

CudaContext::~CudaContext() { close(); }

void CudaContext::throw_if_closed() const {
    if (closed) {
        throw std::runtime_error("CUDA execution context is closed");
    }
}

double* CudaContext::ensure_output(std::uint64_t count) {
    throw_if_closed();
    // The device is selected again on each growth, since a call may run on a thread whose current
    // device differs.
    check_cuda(cudaSetDevice(device), "could not select the CUDA device");
    // Refused before anything is freed: the old buffer stays usable.
    if (count > kMaxOutputCount) {
        throw CudaOutOfMemory(kOutputBufferTooLarge);
    }
    output.ensure(count, kOutputGrowth);
    return output;
}

void* CudaContext::ensure_bytes(DeviceAllocation<std::byte>& buffer, std::uint64_t bytes,
                                const GrowthMessages& messages) {
    throw_if_closed();
    // Zero bytes allocates nothing and yields a null pointer, but a closed context is still
    // refused.
    if (bytes == 0) {
        return nullptr;
    }
    check_cuda(cudaSetDevice(device), "could not select the CUDA device");
    buffer.ensure(bytes, messages);
    return buffer.get();
}

void* CudaContext::ensure_workspace(std::uint64_t bytes) { return ensure_bytes(workspace, bytes, kWorkspaceGrowth); }

void* CudaContext::ensure_algorithm_storage(std::uint64_t bytes) {
    return ensure_bytes(algorithm_storage, bytes, kAlgorithmStorageGrowth);
}

HostValues CudaContext::copy_output(std::uint64_t offset, std::uint64_t count) {
    HostValues host(count);
    check_cuda(cudaMemcpyAsync(host.data(), output + offset, count * sizeof(double), cudaMemcpyDeviceToHost, stream),
               "could not copy descriptor data from the CUDA device");
    // The copy is asynchronous, so the stream is waited on before the host values are handed back
    // complete.
    synchronize();
    return host;
}

HostValues CudaContext::download_output(std::uint64_t count) {
    if (count == 0) {
        return {};
    }
    // An empty buffer refuses any nonzero count; a zero count never reaches the buffer at all.
    if (output.empty() || count > held_elements(output)) {
        throw std::runtime_error("CUDA output buffer is not large enough");
    }
    return copy_output(0, count);
}

HostValues CudaContext::download_output_range(std::uint64_t offset, std::uint64_t count) {
    if (count == 0) {
        return {};
    }
    // The offset is checked first so the subtraction cannot wrap: with 12 held, offset 10 and
    // count 5 fail because 5 exceeds 2.
    if (output.empty() || offset > held_elements(output) || count > held_elements(output) - offset) {
        throw std::runtime_error("CUDA output buffer is not large enough");
    }
    return copy_output(offset, count);
}

void CudaContext::synchronize() {
    // On a closed context this returns without waiting and reports nothing.
    if (!closed && stream != nullptr) {
        check_cuda(cudaStreamSynchronize(stream), "CUDA stream synchronization failed");
    }
}

void CudaContext::drain_after_error() noexcept {
    if (!closed && stream != nullptr) {
        (void)cudaStreamSynchronize(stream);
        (void)cudaGetLastError();
    }
}

void CudaContext::release_buffers() noexcept {
    output.release();
    workspace.release();
    algorithm_storage.release();
}

void CudaContext::close() {
    if (closed) {
        return;
    }
    closed = true;
    // Queued kernels and copies must finish before their buffers are freed below.
    if (stream != nullptr) {
        (void)cudaStreamSynchronize(stream);
    }
    release_buffers();
    if (stream != nullptr) {
        (void)cudaStreamDestroy(stream);
    }
    // With the stream null, synchronize and drain_after_error do nothing afterwards.
    stream = nullptr;
    (void)cudaGetLastError();
}

}  // namespace velloquarin::cuda
