// The stand-in's counters of device work: what one call of each kind adds,
// and nothing while they are off.
#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <cstdint>
#include <vector>

#include "cuda/core/launch.h"
#include "standin_controls.h"
#include "standin_device_work.h"
#include "standin_test_support.h"

namespace velloquarin::standin {
namespace {

constexpr std::size_t kValues = 96;
constexpr std::size_t kBytes = kValues * sizeof(double);
constexpr unsigned int kBlocks = 3;
constexpr unsigned int kThreads = 32;  // kBlocks * kThreads == kValues

__global__ void double_values_kernel(double* values) {
    const unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
    values[i] *= 2.0;
}

// One of each counted call: an allocation, an upload, a clear, a launch, a
// device-to-device and a device-to-host copy, a stream synchronisation, a
// synchronous copy, a device algorithm and a free. Returns the doubled values.
std::vector<double> one_of_each(cudaStream_t stream) {
    std::vector<double> host(kValues, 1.5);
    double* values = nullptr;
    EXPECT_EQ(cudaMalloc(&values, 2 * kBytes), cudaSuccess);
    EXPECT_EQ(cudaMemcpyAsync(values, host.data(), kBytes, cudaMemcpyHostToDevice, stream), cudaSuccess);
    EXPECT_EQ(cudaMemsetAsync(values + kValues, 0, kBytes / 2, stream), cudaSuccess);
    cuda::launch_checked("counted launch failed", double_values_kernel, dim3(kBlocks), dim3(kThreads), stream, values);
    EXPECT_EQ(cudaMemcpyAsync(values + kValues, values, kBytes, cudaMemcpyDefault, stream), cudaSuccess);
    EXPECT_EQ(cudaMemcpyAsync(host.data(), values + kValues, kBytes, cudaMemcpyDeviceToHost, stream), cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    double first = 0.0;
    EXPECT_EQ(cudaMemcpy(&first, values, sizeof(first), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(first, 3.0);
    { const DeviceAlgorithmScope algorithm; }
    EXPECT_EQ(cudaFree(values), cudaSuccess);
    return host;
}

using StandinCountersTest = StandinTest;

TEST_F(StandinCountersTest, CountEachCallWhileOnAndNothingWhileOff) {
    ScopedStream stream;
    ASSERT_FALSE(counting());
    one_of_each(stream.get());
    const DeviceCounters off = counters();
    EXPECT_EQ(off.allocations + off.frees + off.host_waits + off.launches + off.memsets + off.algorithms, 0u);
    EXPECT_EQ(off.host_to_device_bytes + off.device_to_host_bytes + off.device_to_device_bytes, 0u);

    set_counting(true);
    const std::vector<double> doubled = one_of_each(stream.get());
    set_counting(false);
    EXPECT_EQ(doubled, std::vector<double>(kValues, 3.0));
    one_of_each(stream.get());  // off again: adds nothing

    const DeviceCounters c = counters();
    EXPECT_EQ(c.allocations, 1u);
    EXPECT_EQ(c.frees, 1u);
    // The device-to-host copy, the synchronous copy and the free; the
    // synchronisation right after the copy finds the stream idle.
    EXPECT_EQ(c.host_waits, 3u);
    EXPECT_EQ(c.host_to_device_copies, 1u);
    EXPECT_EQ(c.host_to_device_bytes, kBytes);
    EXPECT_EQ(c.device_to_device_copies, 1u);  // cudaMemcpyDefault between two device ranges
    EXPECT_EQ(c.device_to_device_bytes, kBytes);
    EXPECT_EQ(c.device_to_host_copies, 2u);
    EXPECT_EQ(c.device_to_host_bytes, kBytes + sizeof(double));
    EXPECT_EQ(c.memsets, 1u);
    EXPECT_EQ(c.memset_bytes, kBytes / 2);
    EXPECT_EQ(c.launches, 1u);
    EXPECT_EQ(c.launch_threads, std::uint64_t{kBlocks} * kThreads);
    EXPECT_GT(c.kernel_nanoseconds, 0u);
    EXPECT_GT(c.memset_nanoseconds, 0u);
    EXPECT_EQ(c.algorithms, 1u);

    reset_counters();
    EXPECT_EQ(counters().launches, 0u);
    set_counting(true);
    reset_controls();  // switches them off and clears them
    EXPECT_FALSE(counting());
}

// The host waits of a sequence of calls on one stream, counted from zero.
template <class Calls>
std::uint64_t waits_of(Calls calls) {
    reset_counters();
    set_counting(true);
    calls();
    set_counting(false);
    return counters().host_waits;
}

TEST_F(StandinCountersTest, ADeviceToHostCopyWaitsAndLeavesTheStreamIdle) {
    ScopedStream scoped;
    cudaStream_t stream = scoped.get();
    std::vector<double> host(kValues, 1.0);
    double* values = nullptr;
    ASSERT_EQ(cudaMalloc(&values, kBytes), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(values, host.data(), kBytes, cudaMemcpyHostToDevice), cudaSuccess);
    const auto upload = [&] { cudaMemcpyAsync(values, host.data(), kBytes, cudaMemcpyHostToDevice, stream); };
    const auto download = [&] { cudaMemcpyAsync(host.data(), values, kBytes, cudaMemcpyDeviceToHost, stream); };
    const auto launch = [&] {
        cuda::launch_checked("counted launch failed", double_values_kernel, dim3(kBlocks), dim3(kThreads), stream,
                             values);
    };
    const auto synchronize = [&] { cudaStreamSynchronize(stream); };
    // Each copy into host memory is a wait, back to back too.
    EXPECT_EQ(waits_of([&] { launch(), download(), download(), synchronize(); }), 2u);
    // A synchronisation waits for work issued since the last wait: a launch,
    // an upload, a clear, a device algorithm.
    EXPECT_EQ(waits_of([&] { launch(), synchronize(), synchronize(); }), 1u);
    EXPECT_EQ(waits_of([&] { download(), launch(), synchronize(); }), 2u);
    EXPECT_EQ(waits_of([&] { download(), upload(), synchronize(); }), 2u);
    EXPECT_EQ(waits_of([&] {
                  download();
                  cudaMemsetAsync(values, 0, kBytes, stream);
                  synchronize();
              }),
              2u);
    EXPECT_EQ(waits_of([&] {
                  download();
                  { const DeviceAlgorithmScope algorithm; }
                  synchronize();
              }),
              2u);
    // Another stream's copy leaves this one busy.
    ScopedStream other;
    EXPECT_EQ(waits_of([&] {
                  launch();
                  cudaMemcpyAsync(host.data(), values, kBytes, cudaMemcpyDeviceToHost, other.get());
                  synchronize();
              }),
              2u);
    EXPECT_EQ(cudaFree(values), cudaSuccess);
}

TEST_F(StandinCountersTest, RefusedCallsAreNotCounted) {
    set_counting(true);
    void* pointer = nullptr;
    fail_nth_allocation(1);
    EXPECT_EQ(cudaMalloc(&pointer, 64), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaMalloc(&pointer, 0), cudaSuccess);  // nothing allocated
    std::vector<unsigned char> host(64);
    EXPECT_EQ(cudaMemcpy(host.data(), host.data() + 1, 8, cudaMemcpyDeviceToHost), cudaErrorInvalidValue);
    cuda::launch_kernel(double_values_kernel, dim3(0), dim3(kThreads), nullptr, static_cast<double*>(nullptr));
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    const DeviceCounters c = counters();
    EXPECT_EQ(c.allocations + c.launches + c.device_to_host_copies + c.host_waits, 0u);
}

}  // namespace
}  // namespace velloquarin::standin
