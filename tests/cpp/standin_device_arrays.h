// Typed test arrays in device memory: allocated, filled and uploaded with
// plain runtime calls, read back with the downloads of host_batch.h.
#pragma once

#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "cuda/core/device_allocation.h"
#include "host_batch.h"

namespace velloquarin::cuda {

inline constexpr GrowthMessages kTestArrayMessages{"could not free the test array", "could not allocate the test array",
                                                   nullptr};

// `count` elements as cudaMalloc leaves them (the stand-in fills them with
// all-ones bytes).
template <class T>
DeviceAllocation<T> unfilled_array(std::uint64_t count) {
    DeviceAllocation<T> array;
    array.ensure(count, kTestArrayMessages);
    return array;
}

// `count` elements with every byte set to `byte`, cleared on the legacy stream.
template <class T>
DeviceAllocation<T> device_array(std::uint64_t count, int byte = 0) {
    DeviceAllocation<T> array = unfilled_array<T>(count);
    EXPECT_EQ(cudaMemsetAsync(array.get(), byte, array.bytes()), cudaSuccess);
    return array;
}

// A copy of `host` that has landed on the device when this returns; an empty
// array stays null.
template <class T>
DeviceAllocation<T> upload(const std::vector<T>& host, cudaStream_t stream = nullptr) {
    DeviceAllocation<T> array = upload_device(host, stream, "could not upload the test array");
    EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    return array;
}

// The first `count` elements, copied on `stream` after its earlier work.
template <class T>
std::vector<T> download(const DeviceAllocation<T>& array, std::uint64_t count, cudaStream_t stream) {
    std::vector<T> host(count);
    EXPECT_EQ(cudaMemcpyAsync(host.data(), array.get(), count * sizeof(T), cudaMemcpyDeviceToHost, stream),
              cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    return host;
}

// Uploads of any element type that live as long as the keeper, for fixtures
// that hand kernels raw pointers.
class DeviceArrayKeeper {
public:
    template <class T>
    T* upload(const std::vector<T>& host) {
        auto array = std::make_shared<DeviceAllocation<T>>(cuda::upload(host));
        held_.push_back(array);
        return array->get();
    }

private:
    // Type-erased owners; each frees its allocation with its own element type.
    std::vector<std::shared_ptr<void>> held_;
};

}  // namespace velloquarin::cuda
