// Status texts and the per-thread last error.
#include "cuda_runtime.h"
#include "standin_internal.h"
#include "standin_status_texts.h"

namespace {

// Like the runtime's: one per host thread, kept until cudaGetLastError reads it.
thread_local cudaError_t t_last_error = cudaSuccess;

}  // namespace

namespace velloquarin::standin::detail {

cudaError_t fail(cudaError_t status) {
    if (status != cudaSuccess) {
        t_last_error = status;
    }
    return status;
}

}  // namespace velloquarin::standin::detail

cudaError_t cudaGetLastError(void) {
    const cudaError_t status = t_last_error;
    t_last_error = cudaSuccess;
    return status;
}

const char* cudaGetErrorString(cudaError_t status) {
    for (const auto& entry : velloquarin::standin::kStatusTexts) {
        if (entry.code == static_cast<int>(status)) {
            return entry.text;
        }
    }
    return velloquarin::standin::kUnrecognizedStatusText;
}
