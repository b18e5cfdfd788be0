// The stand-in's test modes, each catching the fault it is there for: thread
// orders (a missing barrier), poisoned shared memory (reliance on zeros),
// delayed device-to-host copies (a read before the synchronization), the
// unordered legacy stream (an upload not ordered before a kernel) and kernel
// pointer checks (a host pointer passed to a kernel).
#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cuda/core/context.h"
#include "cuda/core/launch.h"
#include "cuda/dpa4/device_buffer.h"
#include "expect_error.h"
#include "standin_device_arrays.h"
#include "standin_controls.h"
#include "standin_test_support.h"

namespace velloquarin::cuda {
namespace {

using standin::ScopedStream;
using standin::StandinTest;
using standin::ThreadOrder;

constexpr const char* kLaunchMessage = "CUDA test kernel launch failed";
constexpr unsigned int kThreads = 64;
constexpr unsigned int kBlocks = 40;

// The rank at which each thread ran in its block, before and after a barrier;
// threads at or past `active` leave before the barrier.
__global__ void record_run_order_kernel(unsigned int* tickets, std::int32_t* before, std::int32_t* after,
                                        unsigned int active) {
    const unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
    before[i] = static_cast<std::int32_t>(atomicAdd(tickets + 2 * blockIdx.x, 1u));
    if (threadIdx.x >= active) {
        return;
    }
    __syncthreads();
    after[i] = static_cast<std::int32_t>(atomicAdd(tickets + 2 * blockIdx.x + 1, 1u));
}

// Each thread reads the value its left neighbour wrote to shared memory, with
// or without the barrier that makes this correct.
__global__ void read_left_neighbour_kernel(std::int64_t* out, std::int64_t generation, bool with_barrier) {
    __shared__ std::int64_t slots[kThreads];
    const unsigned int t = threadIdx.x;
    slots[t] = generation * 1000000 + blockIdx.x * 1000 + t;
    if (with_barrier) {
        __syncthreads();
    }
    out[blockIdx.x * blockDim.x + t] = t == 0 ? -1 : slots[t - 1];
}

// Counts the block's threads in shared memory, clearing the counter first or
// relying on it starting at zero.
__global__ void count_block_threads_kernel(unsigned int* out, bool clear_first) {
    __shared__ unsigned int count[1];
    if (clear_first && threadIdx.x == 0) {
        count[0] = 0;
    }
    __syncthreads();
    atomicAdd(count, 1u);
    __syncthreads();
    if (threadIdx.x == 0) {
        out[blockIdx.x] = count[0];
    }
}

// Copies the block's shared array out as it finds it, then overwrites it.
__global__ void read_shared_first_kernel(double* out) {
    __shared__ double cells[kThreads];
    out[blockIdx.x * blockDim.x + threadIdx.x] = cells[threadIdx.x];
    cells[threadIdx.x] = 1.0;
}

template <class T>
__global__ void copy_kernel(const T* source, T* target, std::int64_t count) {
    const std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i < count) {
        target[i] = source[i];
    }
}

__global__ void add_kernel(double* values, std::int64_t count, double shift) {
    const std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i < count) {
        values[i] += shift;
    }
}

__global__ void clear_words_kernel(void* words, std::int64_t count) {
    const std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i < count) {
        static_cast<std::uint32_t*>(words)[i] = 0;
    }
}

template <class T>
bool is_poisoned(const T& value) {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    for (unsigned char byte : bytes) {
        if (byte != standin::kPoisonByte) {
            return false;
        }
    }
    return true;
}

std::vector<double> iota_values(std::size_t count, double first) {
    std::vector<double> values(count);
    std::iota(values.begin(), values.end(), first);
    return values;
}

using ThreadOrderTest = StandinTest;

struct OrderCase {
    const char* name;
    ThreadOrder order;
};
constexpr OrderCase kOrders[] = {
    {"index", ThreadOrder::index}, {"reversed", ThreadOrder::reversed}, {"shuffled", ThreadOrder::shuffled}};

// Runs the order-recording kernel; (before, after) ranks per thread.
std::pair<std::vector<std::int32_t>, std::vector<std::int32_t>> run_orders(unsigned int active) {
    auto tickets = device_array<unsigned int>(2 * kBlocks);
    auto before = device_array<std::int32_t>(kBlocks * kThreads);
    auto after = device_array<std::int32_t>(kBlocks * kThreads, 0xff);
    launch_checked(kLaunchMessage, record_run_order_kernel, dim3(kBlocks), dim3(kThreads), nullptr, tickets.get(),
                   before.get(), after.get(), active);
    return {download<std::int32_t>(before, kBlocks * kThreads), download<std::int32_t>(after, kBlocks * kThreads)};
}

TEST_F(ThreadOrderTest, ThreadsRunInTheChosenOrderBetweenBarriers) {
    // The last 14 threads leave before the barrier, as in a partial block.
    constexpr unsigned int kActive = kThreads - 14;
    for (const OrderCase& c : kOrders) {
        SCOPED_TRACE(c.name);
        standin::set_thread_order(c.order, 5);
        const auto [before, after] = run_orders(kActive);
        std::vector<std::int32_t> identity(kThreads);
        std::iota(identity.begin(), identity.end(), 0);
        bool reshuffled = false;
        for (unsigned int b = 0; b < kBlocks; ++b) {
            std::vector<std::int32_t> first(before.begin() + b * kThreads, before.begin() + (b + 1) * kThreads);
            std::vector<std::int32_t> second(after.begin() + b * kThreads, after.begin() + b * kThreads + kActive);
            std::vector<std::int32_t> sorted = first;
            std::sort(sorted.begin(), sorted.end());
            ASSERT_EQ(sorted, identity) << "block " << b;  // every thread ran once
            std::sort(second.begin(), second.end());
            ASSERT_EQ(second, std::vector<std::int32_t>(identity.begin(), identity.begin() + kActive));
            for (unsigned int t = 0; t < kThreads; ++t) {
                const std::int32_t rank = first[t];
                if (c.order == ThreadOrder::index) {
                    ASSERT_EQ(rank, static_cast<std::int32_t>(t));
                }
                if (c.order == ThreadOrder::reversed) {
                    ASSERT_EQ(rank, static_cast<std::int32_t>(kThreads - 1 - t));
                }
            }
            if (c.order == ThreadOrder::shuffled) {
                EXPECT_NE(first, identity);
                // The order after the barrier is drawn again, not the first one kept.
                for (unsigned int t = 0; t + 1 < kActive; ++t) {
                    const bool first_order = first[t] < first[t + 1];
                    const bool second_order = after[b * kThreads + t] < after[b * kThreads + t + 1];
                    reshuffled = reshuffled || first_order != second_order;
                }
            }
        }
        if (c.order == ThreadOrder::shuffled) {
            EXPECT_TRUE(reshuffled);
        }
    }
}

TEST_F(ThreadOrderTest, AMissingBarrierChangesTheResultsWhenThreadsAreReordered) {
    std::int64_t generation = 0;
    for (const OrderCase& c : kOrders) {
        for (bool with_barrier : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (with_barrier ? " with the barrier" : " without the barrier"));
            standin::set_thread_order(c.order, 9);
            ++generation;
            auto out = device_array<std::int64_t>(kBlocks * kThreads);
            launch_checked(kLaunchMessage, read_left_neighbour_kernel, dim3(kBlocks), dim3(kThreads), nullptr,
                           out.get(), generation, with_barrier);
            const std::vector<std::int64_t> values = download<std::int64_t>(out, kBlocks * kThreads);
            int wrong = 0;
            for (unsigned int b = 0; b < kBlocks; ++b) {
                for (unsigned int t = 1; t < kThreads; ++t) {
                    wrong += values[b * kThreads + t] != generation * 1000000 + b * 1000 + t - 1;
                }
            }
            // Index order hides the missing barrier; the other orders show it.
            if (with_barrier || c.order == ThreadOrder::index) {
                EXPECT_EQ(wrong, 0);
            } else {
                EXPECT_GT(wrong, 0);
            }
        }
    }
}

using SharedMemoryPoisonTest = StandinTest;

TEST_F(SharedMemoryPoisonTest, EveryBlockStartsPoisoned) {
    // Far more blocks than workers: most follow a block that wrote 1.0.
    constexpr unsigned int kManyBlocks = 500;
    for (bool poison : {false, true}) {
        SCOPED_TRACE(poison ? "poisoned" : "default");
        standin::set_shared_memory_poison(poison);
        auto out = device_array<double>(kManyBlocks * kThreads);
        launch_checked(kLaunchMessage, read_shared_first_kernel, dim3(kManyBlocks), dim3(kThreads), nullptr, out.get());
        const std::vector<double> seen = download<double>(out, kManyBlocks * kThreads);
        const auto stale = std::count(seen.begin(), seen.end(), 1.0);
        if (poison) {
            EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), is_poisoned<double>));
        } else {
            // The previous block's data: what the poison is there to hide.
            EXPECT_GT(stale, 0);
        }
    }
}

TEST_F(SharedMemoryPoisonTest, RelianceOnZeroedSharedMemoryFails) {
    standin::set_shared_memory_poison(true);
    for (bool clear_first : {true, false}) {
        SCOPED_TRACE(clear_first ? "cleared" : "relying on zeros");
        auto out = device_array<unsigned int>(kBlocks);
        launch_checked(kLaunchMessage, count_block_threads_kernel, dim3(kBlocks), dim3(kThreads), nullptr, out.get(),
                       clear_first);
        const std::vector<unsigned int> counts = download<unsigned int>(out, kBlocks);
        for (unsigned int count : counts) {
            // Poison plus 64 wraps to 63.
            EXPECT_EQ(count, clear_first ? kThreads : kThreads - 1);
        }
    }
}

class DelayedCopyTest : public StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        standin::set_delayed_device_to_host_copies(true);
        ASSERT_EQ(cudaMemcpy(source.get(), expected.data(), kBytes, cudaMemcpyHostToDevice), cudaSuccess);
    }

    // Issues the copy of `source` into `host` on `stream`; host starts at -1.
    void issue_copy(cudaStream_t stream) {
        host.assign(kCount, -1.0);
        ASSERT_EQ(cudaMemcpyAsync(host.data(), source.get(), kBytes, cudaMemcpyDeviceToHost, stream), cudaSuccess);
    }

    bool host_poisoned() const { return std::all_of(host.begin(), host.end(), is_poisoned<double>); }

    static constexpr std::int64_t kCount = 300;
    static constexpr std::size_t kBytes = kCount * sizeof(double);
    const std::vector<double> expected = iota_values(kCount, 1.0);
    DeviceAllocation<double> source = device_array<double>(kCount);
    std::vector<double> host;
};

TEST_F(DelayedCopyTest, AReadBeforeTheSynchronizationSeesPoison) {
    ScopedStream stream;
    issue_copy(stream.get());
    EXPECT_TRUE(host_poisoned());
    ASSERT_EQ(cudaStreamSynchronize(stream.get()), cudaSuccess);
    EXPECT_EQ(host, expected);
}

TEST_F(DelayedCopyTest, TheSourceIsReadInStreamOrder) {
    ScopedStream stream;
    issue_copy(stream.get());
    launch_checked(kLaunchMessage, add_kernel, dim3(blocks_for(kCount, 128)), dim3(128), stream.get(), source.get(),
                   kCount, 100.0);
    ASSERT_EQ(cudaStreamSynchronize(stream.get()), cudaSuccess);
    EXPECT_EQ(host, expected);
}

TEST_F(DelayedCopyTest, TheCopyLandsOnlyWhereTheHostKnowsItFinished) {
    struct Case {
        const char* name;
        unsigned int flags;
        bool lands;
        void (*wait)(cudaStream_t copy_stream, DeviceAllocation<double>& scratch);
    };
    const Case cases[] = {
        {"another stream synchronized", cudaStreamNonBlocking, false,
         [](cudaStream_t, DeviceAllocation<double>&) {
             ScopedStream other;
             EXPECT_EQ(cudaStreamSynchronize(other.get()), cudaSuccess);
         }},
        {"the legacy stream synchronized", cudaStreamNonBlocking, false,
         [](cudaStream_t, DeviceAllocation<double>&) { EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess); }},
        {"a synchronous copy after a non-blocking stream's", cudaStreamNonBlocking, false,
         [](cudaStream_t, DeviceAllocation<double>& scratch) { download<double>(scratch, 1); }},
        {"a synchronous copy after a blocking stream's", cudaStreamDefault, true,
         [](cudaStream_t, DeviceAllocation<double>& scratch) { download<double>(scratch, 1); }},
        {"the stream synchronized", cudaStreamNonBlocking, true,
         [](cudaStream_t stream, DeviceAllocation<double>&) { EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess); }},
        {"cudaFree", cudaStreamNonBlocking, true,
         [](cudaStream_t, DeviceAllocation<double>& scratch) { scratch.release(); }},
        {"the stream destroyed", cudaStreamNonBlocking, true,
         [](cudaStream_t stream, DeviceAllocation<double>&) { EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cudaStream_t stream = nullptr;
        ASSERT_EQ(cudaStreamCreateWithFlags(&stream, c.flags), cudaSuccess);
        auto scratch = device_array<double>(1);
        issue_copy(stream);
        c.wait(stream, scratch);
        if (c.lands) {
            EXPECT_EQ(host, expected);
        } else {
            EXPECT_TRUE(host_poisoned());
        }
        if (std::string(c.name) != "the stream destroyed") {
            EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
        }
        EXPECT_EQ(host, expected);
    }
}

TEST_F(DelayedCopyTest, TheContextDownloadsSynchronize) {
    CudaContext context(0);
    double* output = context.ensure_output(kCount);
    ASSERT_EQ(cudaMemcpyAsync(output, expected.data(), kBytes, cudaMemcpyHostToDevice, context.stream), cudaSuccess);
    EXPECT_EQ(context.download_output(kCount), HostValues(expected.begin(), expected.end()));
    EXPECT_EQ(context.download_output_range(10, 5), HostValues(expected.begin() + 10, expected.begin() + 15));
}

TEST_F(DelayedCopyTest, SwitchingTheModeOffLandsWhatItHeld) {
    ScopedStream stream;
    issue_copy(stream.get());
    standin::set_delayed_device_to_host_copies(false);
    EXPECT_EQ(host, expected);
}

class UnorderedLegacyStreamTest : public StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        standin::set_unordered_legacy_stream(true);
    }

    // Copies `device` to `target` with a kernel on `stream`, and downloads it
    // on that stream.
    std::vector<double> read_on(cudaStream_t stream, const DeviceAllocation<double>& device) {
        launch_checked(kLaunchMessage, copy_kernel<double>, dim3(blocks_for(kCount, 128)), dim3(128), stream,
                       device.get(), target.get(), kCount);
        std::vector<double> host(kCount);
        EXPECT_EQ(cudaMemcpyAsync(host.data(), target.get(), kBytes, cudaMemcpyDeviceToHost, stream), cudaSuccess);
        EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
        return host;
    }

    static constexpr std::int64_t kCount = 500;
    static constexpr std::size_t kBytes = kCount * sizeof(double);
    const std::vector<double> expected = iota_values(kCount, 0.5);
    DeviceAllocation<double> target = device_array<double>(kCount);
};

bool all_poisoned(const std::vector<double>& values) {
    return std::all_of(values.begin(), values.end(), is_poisoned<double>);
}

TEST_F(UnorderedLegacyStreamTest, AnUploadOnTheLegacyStreamIsNotOrderedBeforeANonBlockingStream) {
    ScopedStream stream;
    DeviceAllocation<double> weights = unfilled_array<double>(kCount);
    ASSERT_EQ(cudaMemcpy(weights.get(), expected.data(), kBytes, cudaMemcpyHostToDevice), cudaSuccess);
    EXPECT_TRUE(all_poisoned(read_on(stream.get(), weights)));
    // Once the host waits for the legacy stream, the kernel sees the data.
    ASSERT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
    EXPECT_EQ(read_on(stream.get(), weights), expected);
}

TEST_F(UnorderedLegacyStreamTest, ABlockingStreamWaitsForTheLegacyStream) {
    cudaStream_t blocking = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&blocking, cudaStreamDefault), cudaSuccess);
    DeviceAllocation<double> weights = unfilled_array<double>(kCount);
    std::vector<double> source = expected;
    ASSERT_EQ(cudaMemcpy(weights.get(), source.data(), kBytes, cudaMemcpyHostToDevice), cudaSuccess);
    // The host source was read by the call.
    std::fill(source.begin(), source.end(), -3.0);
    EXPECT_EQ(read_on(blocking, weights), expected);
    EXPECT_EQ(cudaStreamDestroy(blocking), cudaSuccess);
}

TEST_F(UnorderedLegacyStreamTest, LegacyWorkRunsInItsOrderWhenTheHostWaits) {
    DeviceAllocation<double> values = unfilled_array<double>(kCount);
    ASSERT_EQ(cudaMemcpyAsync(values.get(), expected.data(), kBytes, cudaMemcpyHostToDevice, nullptr), cudaSuccess);
    launch_checked(kLaunchMessage, add_kernel, dim3(blocks_for(kCount, 128)), dim3(128), nullptr, values.get(), kCount,
                   10.0);
    ASSERT_EQ(cudaMemsetAsync(values.get(), 0, 8 * sizeof(double), nullptr), cudaSuccess);
    launch_checked(kLaunchMessage, add_kernel, dim3(blocks_for(kCount, 128)), dim3(128), nullptr, values.get(), kCount,
                   1.0);
    // A synchronous copy into host memory waits for all of it, in order.
    const std::vector<double> host = download<double>(values, kCount);
    for (std::int64_t i = 0; i < kCount; ++i) {
        ASSERT_EQ(host[i], i < 8 ? 1.0 : expected[i] + 11.0) << i;
    }
}

// Copies both buffers with kernels on the context's stream and downloads them.
std::pair<std::vector<float>, std::vector<std::int64_t>> read_buffers(CudaContext& context,
                                                                      const DeviceAllocation<float>& floats,
                                                                      const DeviceAllocation<std::int64_t>& words) {
    const std::int64_t float_count = floats.capacity();
    const std::int64_t word_count = words.capacity();
    auto float_copy = unfilled_array<float>(float_count);
    auto word_copy = unfilled_array<std::int64_t>(word_count);
    launch_checked(kLaunchMessage, copy_kernel<float>, dim3(1), dim3(32), context.stream, floats.get(),
                   float_copy.get(), float_count);
    launch_checked(kLaunchMessage, copy_kernel<std::int64_t>, dim3(1), dim3(32), context.stream, words.get(),
                   word_copy.get(), word_count);
    context.synchronize();
    return {download<float>(float_copy, float_count), download<std::int64_t>(word_copy, word_count)};
}

TEST_F(UnorderedLegacyStreamTest, NetworkUploadsAreOrderedBeforeTheContextsKernels) {
    CudaContext context(0);
    const std::vector<float> weights{1.5f, -2.0f, 3.25f, 8.0f};
    const std::vector<std::int64_t> indices{-1, std::int64_t{1} << 40, 7};
    {
        SCOPED_TRACE("DPA4 buffers");
        const DeviceAllocation<float> floats = upload_dpa4_buffer(context, weights, "could not upload floats");
        const DeviceAllocation<std::int64_t> words = upload_dpa4_buffer(context, indices, "could not upload words");
        EXPECT_EQ(read_buffers(context, floats, words), std::make_pair(weights, indices));
    }
    {
        SCOPED_TRACE("DPA4C buffers");
        const DeviceAllocation<float> floats = upload_dpa4c_buffer(context, weights, "could not upload floats");
        const DeviceAllocation<std::int64_t> words = upload_dpa4c_buffer(context, indices, "could not upload words");
        EXPECT_EQ(read_buffers(context, floats, words), std::make_pair(weights, indices));
    }
}

using KernelPointerCheckTest = StandinTest;

TEST_F(KernelPointerCheckTest, AHostPointerFailsTheLaunchAndTheKernelDoesNotRun) {
    constexpr std::int64_t kCount = 64;
    std::vector<std::uint32_t> host(kCount, 5u);
    for (bool checked : {false, true}) {
        SCOPED_TRACE(checked ? "checked" : "default");
        standin::set_kernel_pointer_checks(checked);
        std::fill(host.begin(), host.end(), 5u);
        if (checked) {
            VQ_EXPECT_ERROR(std::runtime_error,
                            launch_checked(kLaunchMessage, clear_words_kernel, dim3(1), dim3(kCount), nullptr,
                                           static_cast<void*>(host.data()), kCount),
                            "CUDA test kernel launch failed: an illegal memory access was encountered");
            EXPECT_EQ(host, std::vector<std::uint32_t>(kCount, 5u));
        } else {
            // Without the check a host pointer works here, as it never would on a GPU.
            launch_checked(kLaunchMessage, clear_words_kernel, dim3(1), dim3(kCount), nullptr,
                           static_cast<void*>(host.data()), kCount);
            EXPECT_EQ(host, std::vector<std::uint32_t>(kCount, 0u));
        }
    }
}

TEST_F(KernelPointerCheckTest, NullInteriorAndEndPointersPassAFreedOneDoesNot) {
    standin::set_kernel_pointer_checks(true);
    constexpr std::int64_t kCount = 16;
    auto words = device_array<std::uint32_t>(kCount, 0x11);
    auto* base = words.get();
    launch_checked(kLaunchMessage, clear_words_kernel, dim3(1), dim3(1), nullptr, static_cast<void*>(nullptr),
                   std::int64_t{0});
    launch_checked(kLaunchMessage, clear_words_kernel, dim3(1), dim3(8), nullptr, static_cast<void*>(base + 8),
                   std::int64_t{8});
    launch_checked(kLaunchMessage, clear_words_kernel, dim3(1), dim3(1), nullptr, static_cast<void*>(base + kCount),
                   std::int64_t{0});
    const std::vector<std::uint32_t> cleared = download<std::uint32_t>(words, kCount);
    for (std::int64_t i = 0; i < kCount; ++i) {
        EXPECT_EQ(cleared[i], i < 8 ? 0x11111111u : 0u) << i;
    }
    auto stale = device_array<double>(kCount);
    double* freed = stale.get();
    stale.release();
    VQ_EXPECT_ERROR(std::runtime_error,
                    launch_checked(kLaunchMessage, add_kernel, dim3(1), dim3(kCount), nullptr, freed, kCount, 1.0),
                    "CUDA test kernel launch failed: an illegal memory access was encountered");
    // The failure is not sticky: the next launch runs.
    launch_checked(kLaunchMessage, clear_words_kernel, dim3(1), dim3(kCount), nullptr, static_cast<void*>(base),
                   kCount);
    EXPECT_EQ(download<std::uint32_t>(words, kCount), std::vector<std::uint32_t>(kCount, 0u));
}

}  // namespace
}  // namespace velloquarin::cuda
