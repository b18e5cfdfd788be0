// The one status-to-exception mapping of the system, and its error types.
#pragma once

#include <cuda_runtime.h>

#include <stdexcept>
#include <string>

namespace velloquarin::cuda {

class CudaUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class CudaOutOfMemory : public std::runtime_error {
public:
    // A size refused before any allocation ("... is too large").
    using std::runtime_error::runtime_error;
    // An allocation the runtime refused (status 2): memory that may be found
    // by freeing what is held, where a refused size would be refused again.
    static CudaOutOfMemory refused_allocation(const std::string& message) {
        CudaOutOfMemory error(message);
        error.refused_allocation_ = true;
        return error;
    }
    bool is_refused_allocation() const noexcept { return refused_allocation_; }

private:
    bool refused_allocation_ = false;
};

// Returns on success; otherwise clears the runtime's last error (so a failure
// the caller recovers from does not resurface at the next launch check) and
// throws "<context>: <CUDA error text>" typed by the status.
void check_cuda(cudaError_t status, const char* context);

// A size refused before the runtime is asked, in check_cuda's words for a
// failed allocation ("<context>: out of memory") but not as the runtime's
// refusal: freeing held buffers would not make it fit.
[[noreturn]] void throw_refused_size(const char* context);

// cudaSetDevice(device) for the graph builders and the NEP expansion, which
// report any failure as a plain std::runtime_error with `message` alone; the
// runtime's last error is cleared as by check_cuda.
void select_device_plainly(int device, const char* message);

}  // namespace velloquarin::cuda
