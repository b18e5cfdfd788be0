// The injected device fault: a launch that faults as a kernel does on a GPU,
// reported by the first call that waits for the device, and from then on by
// every call that reports the device's state.
#include <cstdint>
#include <mutex>

#include "cuda_runtime.h"
#include "standin_controls.h"
#include "standin_internal.h"

namespace velloquarin::standin {

namespace {

struct FaultControls {
    std::mutex mutex;
    std::uint64_t countdown = 0;  // 0: disarmed
    cudaError_t armed_status = cudaSuccess;
    cudaError_t fault = cudaSuccess;  // set once the armed launch has come
    bool seen = false;                // a call that waits for the device has reported it
};

FaultControls& faults() {
    static auto* controls = new FaultControls;  // outlives static destructors of its users
    return *controls;
}

}  // namespace

void fault_nth_launch(std::uint64_t n, cudaError_t status) {
    FaultControls& controls = faults();
    std::lock_guard<std::mutex> lock(controls.mutex);
    controls.countdown = n;
    controls.armed_status = status;
    controls.fault = cudaSuccess;
    controls.seen = false;
}

namespace detail {

bool take_launch_fault() {
    FaultControls& controls = faults();
    std::lock_guard<std::mutex> lock(controls.mutex);
    if (controls.countdown == 0 || --controls.countdown != 0) {
        return false;
    }
    controls.fault = controls.armed_status;
    return true;
}

cudaError_t device_fault_at_wait() {
    FaultControls& controls = faults();
    std::lock_guard<std::mutex> lock(controls.mutex);
    controls.seen = controls.fault != cudaSuccess;
    return controls.fault;
}

cudaError_t device_fault_seen() {
    FaultControls& controls = faults();
    std::lock_guard<std::mutex> lock(controls.mutex);
    return controls.seen ? controls.fault : cudaSuccess;
}

void reset_fault_controls() { fault_nth_launch(0, cudaSuccess); }

}  // namespace detail
}  // namespace velloquarin::standin
