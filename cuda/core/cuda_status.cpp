/*
 * Turns a CUDA status into one of three exceptions: an allocation refusal becomes a
 * CudaOutOfMemory marked as refused, missing-driver and missing-device statuses become
 * CudaUnavailable, and the rest become std::runtime_error.
 */
#include "cuda/core/cuda_status.h"

#include <string>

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
    // Only this status gets the refused mark, which the backend's retry looks for before freeing
    // held buffers and running again.
    if (status == cudaErrorMemoryAllocation) {
        throw CudaOutOfMemory::refused_allocation(message);
    }
    if (is_unavailable_status(status)) {
        throw CudaUnavailable(message);
    }
    throw std::runtime_error(message);
}

void throw_refused_size(const char* context) {
    throw CudaOutOfMemory(std::string(context) + ": " + cudaGetErrorString(cudaErrorMemoryAllocation));
}

void select_device_plainly(int device, const char* message) {
    if (cudaSetDevice(device) != cudaSuccess) {
        (void)cudaGetLastError();
        throw std::runtime_error(message);
    }
}

}  // namespace velloquarin::cuda
