// Test arrays in device memory for the stand-in's launch tests, filled and
// read with plain runtime calls on the legacy stream.
#pragma once

#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <cstdint>
#include <vector>

#include "cuda/core/device_array.h"

namespace velloquarin::cuda {

// `count` elements with every byte set to `byte`.
template <class T>
DeviceArray device_array(std::uint64_t count, int byte = 0) {
    DeviceArray array;
    array.allocate(count * sizeof(T), "could not allocate the test array");
    EXPECT_EQ(cudaMemsetAsync(array.get(), byte, count * sizeof(T)), cudaSuccess);
    return array;
}

template <class T>
DeviceArray upload(const std::vector<T>& host) {
    DeviceArray array = device_array<T>(host.size());
    EXPECT_EQ(cudaMemcpy(array.get(), host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
    return array;
}

// A synchronous copy into host memory: the legacy stream's work has finished.
template <class T>
std::vector<T> download(const DeviceArray& array, std::uint64_t count) {
    std::vector<T> host(count);
    EXPECT_EQ(cudaMemcpy(host.data(), array.get(), count * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
    return host;
}

}  // namespace velloquarin::cuda
