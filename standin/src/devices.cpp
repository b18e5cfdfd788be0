// The one device of the stand-in and the controls that hide it.
#include <atomic>

#include "cuda_runtime.h"
#include "standin_controls.h"
#include "standin_internal.h"

namespace {

std::atomic<int> g_device_count{1};
// Held as an int and cast back to cudaError_t at each read. Any value other than cudaSuccess makes
// both device queries fail with it.
std::atomic<int> g_query_status{cudaSuccess};

}  // namespace

namespace velloquarin::standin {

// Negative counts become 0; for example, -3 stores 0, and cudaSetDevice then fails with
// cudaErrorNoDevice.
void set_device_count(int count) { g_device_count.store(count < 0 ? 0 : count); }

void set_device_query_status(cudaError_t status) { g_query_status.store(static_cast<int>(status)); }

namespace detail {

void reset_device_controls() {
    g_device_count.store(1);
    g_query_status.store(cudaSuccess);
}

}  // namespace detail
}  // namespace velloquarin::standin

using velloquarin::standin::detail::fail;

// A null pointer is rejected before the injected status is checked.
cudaError_t cudaGetDeviceCount(int* count) {
    if (count == nullptr) {
        return fail(cudaErrorInvalidValue);
    }
    const auto status = static_cast<cudaError_t>(g_query_status.load());
    if (status != cudaSuccess) {
        return fail(status);
    }
    *count = g_device_count.load();
    return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
    // The checks run in a fixed order: a device fault already reported by a wait comes first, then
    // the injected query status, then the missing device, then the device number.
    if (const cudaError_t fault = velloquarin::standin::detail::device_fault_seen(); fault != cudaSuccess) {
        return fail(fault);
    }
    const auto status = static_cast<cudaError_t>(g_query_status.load());
    if (status != cudaSuccess) {
        return fail(status);
    }
    if (g_device_count.load() == 0) {
        return fail(cudaErrorNoDevice);
    }
    // Only device 0 exists, whatever count the controls report.
    if (device != 0) {
        return fail(cudaErrorInvalidDevice);
    }
    return cudaSuccess;
}
