// Device work of the host build that runs outside the runtime calls: Thrust's
// host system runs the scans and sorts of the device algorithms on the
// calling thread, over device memory. It reports itself to the counters.
#pragma once

#include <chrono>

namespace velloquarin::standin {

// One device algorithm, from construction to destruction.
class DeviceAlgorithmScope {
public:
    DeviceAlgorithmScope();
    ~DeviceAlgorithmScope();
    DeviceAlgorithmScope(const DeviceAlgorithmScope&) = delete;
    DeviceAlgorithmScope& operator=(const DeviceAlgorithmScope&) = delete;

private:
    bool counted_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace velloquarin::standin
