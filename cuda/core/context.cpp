#include "cuda/core/context.h"

namespace velloquarin::cuda {

namespace {

bool is_unavailable_status(cudaError_t status) {
    return status == cudaErrorInsufficientDriver || status == cudaErrorNoDevice ||
           status == cudaErrorSystemDriverMismatch || status == cudaErrorUnknown;
}

}  // namespace

void check_cuda(cudaError_t status, const char* context) {
    if (status == cudaSuccess) {
        return;
    }
    (void)cudaGetLastError();
    std::string message = std::string(context) + ": " + cudaGetErrorString(status);
    if (status == cudaErrorMemoryAllocation) {
        throw CudaOutOfMemory(message);
    }
    if (is_unavailable_status(status)) {
        throw CudaUnavailable(message);
    }
    throw std::runtime_error(message);
}

CudaContext::CudaContext(int device_index) : device(device_index) {
    int count = 0;
    if (cudaGetDeviceCount(&count) != cudaSuccess || count < 1) {
        (void)cudaGetLastError();
        throw CudaUnavailable("CUDA device is unavailable");
    }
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
    check_cuda(cudaSetDevice(device), "could not select the CUDA device");
    if (count <= output_capacity) {
        return output;
    }
    if (count > kMaxOutputCount) {
        throw CudaOutOfMemory(kOutputBufferTooLarge);
    }
    if (output != nullptr) {
        check_cuda(cudaFree(output), "could not release the CUDA output buffer");
        output = nullptr;
    }
    output_capacity = 0;
    // Allocated through a local so that a failure leaves the buffer null
    // whatever the runtime writes into the pointer.
    void* allocation = nullptr;
    check_cuda(cudaMalloc(&allocation, count * sizeof(double)), "could not allocate the CUDA output buffer");
    output = static_cast<double*>(allocation);
    output_capacity = count;
    return output;
}

void* CudaContext::ensure_workspace(std::uint64_t bytes) {
    throw_if_closed();
    if (bytes == 0) {
        return nullptr;
    }
    check_cuda(cudaSetDevice(device), "could not select the CUDA device");
    if (bytes <= workspace_bytes) {
        return workspace;
    }
    if (workspace != nullptr) {
        check_cuda(cudaFree(workspace), "could not release the CUDA workspace");
        workspace = nullptr;
    }
    workspace_bytes = 0;
    void* allocation = nullptr;
    check_cuda(cudaMalloc(&allocation, bytes), "could not allocate the CUDA workspace");
    workspace = allocation;
    workspace_bytes = bytes;
    return workspace;
}

std::vector<double> CudaContext::copy_output(std::uint64_t offset, std::uint64_t count) {
    std::vector<double> host(count, 0.0);
    check_cuda(cudaMemcpyAsync(host.data(), output + offset, count * sizeof(double), cudaMemcpyDeviceToHost, stream),
               "could not copy descriptor data from the CUDA device");
    synchronize();
    return host;
}

std::vector<double> CudaContext::download_output(std::uint64_t count) {
    if (count == 0) {
        return {};
    }
    if (output == nullptr || count > output_capacity) {
        throw std::runtime_error("CUDA output buffer is not large enough");
    }
    return copy_output(0, count);
}

std::vector<double> CudaContext::download_output_range(std::uint64_t offset, std::uint64_t count) {
    if (count == 0) {
        return {};
    }
    if (output == nullptr || offset > output_capacity || count > output_capacity - offset) {
        throw std::runtime_error("CUDA output buffer is not large enough");
    }
    return copy_output(offset, count);
}

void CudaContext::synchronize() {
    if (!closed && stream != nullptr) {
        check_cuda(cudaStreamSynchronize(stream), "CUDA stream synchronization failed");
    }
}

void CudaContext::close() {
    if (closed) {
        return;
    }
    closed = true;
    if (stream != nullptr) {
        (void)cudaStreamSynchronize(stream);
    }
    if (output != nullptr) {
        (void)cudaFree(output);
    }
    output = nullptr;
    output_capacity = 0;
    if (workspace != nullptr) {
        (void)cudaFree(workspace);
    }
    workspace = nullptr;
    workspace_bytes = 0;
    if (stream != nullptr) {
        (void)cudaStreamDestroy(stream);
    }
    stream = nullptr;
    (void)cudaGetLastError();
}

}  // namespace velloquarin::cuda
