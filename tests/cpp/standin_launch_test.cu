// Kernel launches on the stand-in: configuration limits, the launch helper,
// barriers and shared memory, atomics across blocks running at once, and the
// order of work on a stream.
#include <sched.h>

#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cuda/core/context.h"
#include "cuda/core/launch.h"
#include "expect_error.h"
#include "standin_device_arrays.h"
#include "standin_controls.h"
#include "standin_test_support.h"

namespace velloquarin::cuda {
namespace {

using standin::ScopedStream;
using standin::StandinTest;

constexpr const char* kLaunchMessage = "CUDA test kernel launch failed";
constexpr int kScanThreads = 128;
// Doubles per thread, far above the largest descriptor kernel frame (about 13 KiB).
constexpr int kLargestThreadArray = 14112;

__global__ void count_threads_kernel(unsigned long long* counter) { atomicAdd(counter, 1ull); }

// Per block: the sum of its values by a tree reduction, and their inclusive
// prefix sums by a Hillis-Steele scan, both in shared memory.
__global__ void block_sum_and_scan_kernel(const std::int64_t* values, std::int64_t count, std::int64_t* sums,
                                          std::int64_t* prefix) {
    __shared__ std::int64_t reduction[kScanThreads];
    __shared__ std::int64_t scan[2][kScanThreads];
    const unsigned int t = threadIdx.x;
    const std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + t;
    const std::int64_t value = i < count ? values[i] : 0;
    reduction[t] = value;
    scan[0][t] = value;
    __syncthreads();
    for (unsigned int stride = blockDim.x / 2; stride > 0; stride /= 2) {
        if (t < stride) {
            reduction[t] += reduction[t + stride];
        }
        __syncthreads();
    }
    int source = 0;
    for (unsigned int offset = 1; offset < blockDim.x; offset *= 2) {
        scan[1 - source][t] = t >= offset ? scan[source][t] + scan[source][t - offset] : scan[source][t];
        source = 1 - source;
        __syncthreads();
    }
    if (i < count) {
        prefix[i] = scan[source][t];
    }
    if (t == 0) {
        sums[blockIdx.x] = reduction[0];
    }
}

// Odd threads leave before the barrier; even threads read another even thread's
// value after it.
__global__ void early_exit_kernel(std::int32_t* out) {
    __shared__ std::int32_t slots[kScanThreads];
    const unsigned int t = threadIdx.x;
    const unsigned int slot = blockIdx.x * blockDim.x + t;
    if (t % 2 == 1) {
        out[slot] = -1;
        return;
    }
    slots[t] = static_cast<std::int32_t>(blockIdx.x * 1000 + t);
    __syncthreads();
    out[slot] = slots[(t + 2) % blockDim.x];
}

// Six index values per thread, written before and after an optional barrier.
__global__ void record_indices_kernel(std::int32_t* out, bool with_barrier) {
    const unsigned int block = (blockIdx.z * gridDim.y + blockIdx.y) * gridDim.x + blockIdx.x;
    const unsigned int thread = (threadIdx.z * blockDim.y + threadIdx.y) * blockDim.x + threadIdx.x;
    std::int32_t* record = out + 12 * (block * blockDim.x * blockDim.y * blockDim.z + thread);
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1 && with_barrier) {
            __syncthreads();
        }
        std::int32_t* r = record + 6 * pass;
        r[0] = static_cast<std::int32_t>(blockIdx.x);
        r[1] = static_cast<std::int32_t>(blockIdx.y);
        r[2] = static_cast<std::int32_t>(blockIdx.z);
        r[3] = static_cast<std::int32_t>(threadIdx.x);
        r[4] = static_cast<std::int32_t>(threadIdx.y);
        r[5] = static_cast<std::int32_t>(threadIdx.z);
    }
}

// Each thread keeps the largest per-thread array across a barrier.
__global__ void large_thread_array_kernel(double* out) {
    volatile double scratch[kLargestThreadArray];
    const unsigned int t = threadIdx.x;
    for (int k = 0; k < kLargestThreadArray; ++k) {
        scratch[k] = static_cast<double>(t) + k;
    }
    __syncthreads();
    double sum = 0.0;
    for (int k = 0; k < kLargestThreadArray; ++k) {
        sum += scratch[k];
    }
    out[blockIdx.x * blockDim.x + t] = sum;
}

__global__ void contended_atomics_kernel(std::int64_t threads, int* count32, unsigned long long* count64, double* sum64,
                                         float* sum32, int* maximum, int* minimum, long long* maximum64) {
    const std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= threads) {
        return;
    }
    atomicAdd(count32, 1);
    atomicAdd(count64, 0x100000001ull);
    atomicAdd(sum64, 0.25);
    atomicAdd(sum32, 1.0f);
    const int scrambled = static_cast<int>((i * 7919) % 1000003);
    atomicMax(maximum, scrambled);
    atomicMin(minimum, -scrambled);
    atomicMax(maximum64, static_cast<long long>(scrambled) << 32);
}

// Increments by compare-and-swap loops, and swaps each thread's id into one slot.
__global__ void exchange_kernel(std::int64_t threads, int* cas_counter, unsigned long long* cas_counter64, int* slot,
                                int* previous) {
    const std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= threads) {
        return;
    }
    int seen = *cas_counter;
    for (;;) {
        const int old = atomicCAS(cas_counter, seen, seen + 1);
        if (old == seen) {
            break;
        }
        seen = old;
    }
    unsigned long long seen64 = *cas_counter64;
    for (;;) {
        const unsigned long long old = atomicCAS(cas_counter64, seen64, seen64 + 3ull);
        if (old == seen64) {
            break;
        }
        seen64 = old;
    }
    previous[i] = atomicExch(slot, static_cast<int>(i));
}

__global__ void scale_and_shift_kernel(double* values, std::int64_t count, double scale, double shift) {
    const std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i < count) {
        values[i] = values[i] * scale + shift;
    }
}

__global__ void divergent_barrier_kernel(int* out) {
    if (threadIdx.x == 0) {
        return;
    }
    __syncthreads();
    out[threadIdx.x] = 1;
}

unsigned long long count_threads(dim3 grid, dim3 block, cudaStream_t stream = nullptr) {
    auto counter = device_array<unsigned long long>(1);
    launch_checked(kLaunchMessage, count_threads_kernel, grid, block, stream, counter.get());
    return download<unsigned long long>(counter, 1)[0];
}

struct LaunchShape {
    const char* name;
    dim3 grid;
    dim3 block;
};

using LaunchTest = StandinTest;

TEST_F(LaunchTest, ShapesWithinTheLimitsRunEveryThread) {
    const LaunchShape shapes[] = {
        {"one thread", dim3(1), dim3(1)},
        {"largest block along x", dim3(3), dim3(1024)},
        {"largest block along y", dim3(2), dim3(1, 1024)},
        {"largest block along z", dim3(2), dim3(1, 1, 64)},
        {"square block", dim3(2, 3), dim3(32, 32)},
        {"cube block", dim3(1, 1, 2), dim3(16, 8, 8)},
        {"largest grid along y", dim3(1, 65535), dim3(1)},
        {"largest grid along z", dim3(1, 1, 65535), dim3(2)},
        {"many blocks", dim3(100000), dim3(3)},
    };
    for (const LaunchShape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const unsigned long long expected =
            1ull * shape.grid.x * shape.grid.y * shape.grid.z * shape.block.x * shape.block.y * shape.block.z;
        EXPECT_EQ(count_threads(shape.grid, shape.block), expected);
    }
}

TEST_F(LaunchTest, ShapesBeyondTheLimitsAreInvalidConfigurations) {
    const LaunchShape shapes[] = {
        {"empty grid along x", dim3(0), dim3(32)},           {"empty grid along y", dim3(4, 0), dim3(32)},
        {"empty grid along z", dim3(4, 1, 0), dim3(32)},     {"grid too long along x", dim3(2147483648u), dim3(1)},
        {"grid too long along y", dim3(1, 65536), dim3(1)},  {"grid too long along z", dim3(1, 1, 65536), dim3(1)},
        {"empty block along x", dim3(1), dim3(0)},           {"empty block along y", dim3(1), dim3(32, 0)},
        {"empty block along z", dim3(1), dim3(32, 1, 0)},    {"block too long along x", dim3(1), dim3(1025)},
        {"block too long along y", dim3(1), dim3(1, 1025)},  {"block too long along z", dim3(1), dim3(1, 1, 65)},
        {"block of 2048 threads", dim3(1), dim3(32, 32, 2)}, {"block of 1024 x 2 threads", dim3(1), dim3(1024, 2)},
    };
    auto counter = device_array<unsigned long long>(1);
    for (const LaunchShape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        // The status waits for the next cudaGetLastError; the kernel does not run.
        launch_kernel(count_threads_kernel, shape.grid, shape.block, nullptr, counter.get());
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        VQ_EXPECT_ERROR(
            std::runtime_error,
            launch_checked(kLaunchMessage, count_threads_kernel, shape.grid, shape.block, nullptr, counter.get()),
            "CUDA test kernel launch failed: invalid configuration argument");
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
    EXPECT_EQ(download<unsigned long long>(counter, 1)[0], 0u);
}

TEST_F(LaunchTest, DynamicSharedMemoryIsAnInvalidConfiguration) {
    struct CountingBody final : standin::KernelBody {
        std::atomic<int> runs{0};
        void run() override { ++runs; }
    } body;
    standin::launch(dim3(1), dim3(1), 16, nullptr, body);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    standin::launch(dim3(2), dim3(3), 0, nullptr, body);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(body.runs.load(), 6);
}

TEST_F(LaunchTest, InvalidStreamIsAnInvalidHandle) {
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
    auto counter = device_array<unsigned long long>(1);
    launch_kernel(count_threads_kernel, dim3(1), dim3(32), stream, counter.get());
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
    VQ_EXPECT_ERROR(std::runtime_error,
                    launch_checked(kLaunchMessage, count_threads_kernel, dim3(1), dim3(32), stream, counter.get()),
                    "CUDA test kernel launch failed: invalid resource handle");
    EXPECT_EQ(download<unsigned long long>(counter, 1)[0], 0u);
    ScopedStream live;
    EXPECT_EQ(count_threads(dim3(2), dim3(32), live.get()), 64u);
}

TEST_F(LaunchTest, EarlierFailureSurfacesAtTheLaunchCheck) {
    // Like the runtime: the check after a launch reports any unread failure.
    EXPECT_EQ(cudaSetDevice(5), cudaErrorInvalidDevice);
    auto counter = device_array<unsigned long long>(1);
    VQ_EXPECT_ERROR(std::runtime_error,
                    launch_checked(kLaunchMessage, count_threads_kernel, dim3(1), dim3(1), nullptr, counter.get()),
                    "CUDA test kernel launch failed: invalid device ordinal");
}

TEST_F(LaunchTest, BlocksForCoversTheItems) {
    EXPECT_EQ(blocks_for(1, 128), 1u);
    EXPECT_EQ(blocks_for(128, 128), 1u);
    EXPECT_EQ(blocks_for(129, 128), 2u);
    EXPECT_EQ(blocks_for(kMaxGridBlocks * 64, 64), static_cast<unsigned int>(kMaxGridBlocks));
    VQ_EXPECT_ERROR(CudaOutOfMemory, blocks_for(kMaxGridBlocks * 64 + 1, 64), "CUDA launch grid is too large");
    VQ_EXPECT_ERROR(CudaOutOfMemory, blocks_for(0, 64), "CUDA launch grid is too large");
}

TEST_F(LaunchTest, EveryThreadSeesItsOwnIndices) {
    const dim3 grid(3, 2, 2);
    const dim3 block(4, 3, 2);
    const std::uint64_t threads = 12ull * 24;
    for (bool with_barrier : {false, true}) {
        SCOPED_TRACE(with_barrier ? "with a barrier" : "without a barrier");
        auto out = device_array<std::int32_t>(threads * 12);
        launch_checked(kLaunchMessage, record_indices_kernel, grid, block, nullptr, out.get(), with_barrier);
        const std::vector<std::int32_t> records = download<std::int32_t>(out, threads * 12);
        std::size_t at = 0;
        for (unsigned int bz = 0; bz < grid.z; ++bz) {
            for (unsigned int by = 0; by < grid.y; ++by) {
                for (unsigned int bx = 0; bx < grid.x; ++bx) {
                    for (unsigned int tz = 0; tz < block.z; ++tz) {
                        for (unsigned int ty = 0; ty < block.y; ++ty) {
                            for (unsigned int tx = 0; tx < block.x; ++tx) {
                                for (int pass = 0; pass < 2; ++pass) {
                                    const std::vector<std::int32_t> expected{
                                        static_cast<std::int32_t>(bx), static_cast<std::int32_t>(by),
                                        static_cast<std::int32_t>(bz), static_cast<std::int32_t>(tx),
                                        static_cast<std::int32_t>(ty), static_cast<std::int32_t>(tz)};
                                    EXPECT_EQ(std::vector<std::int32_t>(records.begin() + at, records.begin() + at + 6),
                                              expected);
                                    at += 6;
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}

struct ScanReference {
    std::vector<std::int64_t> sums;
    std::vector<std::int64_t> prefix;
};

ScanReference block_sums_and_scans(const std::vector<std::int64_t>& values) {
    ScanReference reference;
    for (std::size_t start = 0; start < values.size(); start += kScanThreads) {
        const std::size_t end = std::min(values.size(), start + kScanThreads);
        std::int64_t running = 0;
        for (std::size_t i = start; i < end; ++i) {
            running += values[i];
            reference.prefix.push_back(running);
        }
        reference.sums.push_back(running);
    }
    return reference;
}

std::vector<std::int64_t> random_values(std::size_t count, unsigned int seed) {
    std::mt19937_64 generator(seed);
    std::uniform_int_distribution<std::int64_t> distribution(-1000000000000, 1000000000000);
    std::vector<std::int64_t> values(count);
    for (auto& value : values) {
        value = distribution(generator);
    }
    return values;
}

// Runs the block scan kernel over `values` on `stream` and compares with the host.
void expect_block_scans(const std::vector<std::int64_t>& values, cudaStream_t stream) {
    const auto count = static_cast<std::int64_t>(values.size());
    const unsigned int blocks = blocks_for(count, kScanThreads);
    auto input = upload(values);
    auto sums = device_array<std::int64_t>(blocks);
    auto prefix = device_array<std::int64_t>(values.size());
    launch_checked(kLaunchMessage, block_sum_and_scan_kernel, dim3(blocks), dim3(kScanThreads), stream, input.get(),
                   count, sums.get(), prefix.get());
    const ScanReference reference = block_sums_and_scans(values);
    EXPECT_EQ(download<std::int64_t>(sums, blocks), reference.sums);
    EXPECT_EQ(download<std::int64_t>(prefix, values.size()), reference.prefix);
}

using BarrierTest = StandinTest;

TEST_F(BarrierTest, BlockReductionAndScanAreExactOverManyBlocks) {
    // The last block is partial: its missing values count as zeros.
    expect_block_scans(random_values(kScanThreads * 5000 - 37, 11), nullptr);
}

TEST_F(BarrierTest, LaunchesFromSeveralHostThreadsAtOnce) {
    constexpr int kHostThreads = 4;
    constexpr int kLaunches = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kHostThreads; ++t) {
        threads.emplace_back([t] {
            ScopedStream stream;
            for (int launch = 0; launch < kLaunches; ++launch) {
                expect_block_scans(random_values(kScanThreads * (50 + 13 * launch) + t, 100 * t + launch),
                                   stream.get());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

TEST_F(BarrierTest, ThreadsThatFinishedCountAsArrived) {
    constexpr unsigned int kBlocks = 300;
    auto out = device_array<std::int32_t>(kBlocks * kScanThreads);
    launch_checked(kLaunchMessage, early_exit_kernel, dim3(kBlocks), dim3(kScanThreads), nullptr, out.get());
    const std::vector<std::int32_t> values = download<std::int32_t>(out, kBlocks * kScanThreads);
    for (unsigned int b = 0; b < kBlocks; ++b) {
        for (unsigned int t = 0; t < kScanThreads; ++t) {
            const std::int32_t expected =
                t % 2 == 1 ? -1 : static_cast<std::int32_t>(b * 1000 + (t + 2) % kScanThreads);
            ASSERT_EQ(values[b * kScanThreads + t], expected) << "block " << b << " thread " << t;
        }
    }
}

TEST_F(BarrierTest, ThreadsKeepLargeArraysAcrossBarriers) {
    constexpr unsigned int kBlocks = 16;
    constexpr unsigned int kThreads = 64;
    auto out = device_array<double>(kBlocks * kThreads);
    launch_checked(kLaunchMessage, large_thread_array_kernel, dim3(kBlocks), dim3(kThreads), nullptr, out.get());
    const std::vector<double> sums = download<double>(out, kBlocks * kThreads);
    const double n = kLargestThreadArray;
    for (unsigned int i = 0; i < kBlocks * kThreads; ++i) {
        ASSERT_EQ(sums[i], n * (i % kThreads) + n * (n - 1) / 2) << i;
    }
}

using AtomicsTest = StandinTest;

TEST_F(AtomicsTest, ContendedUpdatesAreExact) {
    constexpr std::int64_t kThreads = std::int64_t{1} << 20;
    auto count32 = device_array<int>(1);
    auto count64 = device_array<unsigned long long>(1);
    auto sum64 = device_array<double>(1);
    auto sum32 = device_array<float>(1);
    auto maximum = upload(std::vector<int>{-1});
    auto minimum = upload(std::vector<int>{1});
    auto maximum64 = upload(std::vector<long long>{-1});
    launch_checked(kLaunchMessage, contended_atomics_kernel, dim3(blocks_for(kThreads, 256)), dim3(256), nullptr,
                   kThreads, count32.get(), count64.get(), sum64.get(), sum32.get(), maximum.get(), minimum.get(),
                   maximum64.get());
    long long largest = 0;
    for (std::int64_t i = 0; i < kThreads; ++i) {
        largest = std::max<long long>(largest, (i * 7919) % 1000003);
    }
    EXPECT_EQ(download<int>(count32, 1)[0], kThreads);
    EXPECT_EQ(download<unsigned long long>(count64, 1)[0], 0x100000001ull * kThreads);
    EXPECT_EQ(download<double>(sum64, 1)[0], 0.25 * kThreads);
    EXPECT_EQ(download<float>(sum32, 1)[0], static_cast<float>(kThreads));
    EXPECT_EQ(download<int>(maximum, 1)[0], largest);
    EXPECT_EQ(download<int>(minimum, 1)[0], -largest);
    EXPECT_EQ(download<long long>(maximum64, 1)[0], largest << 32);
}

TEST_F(AtomicsTest, CompareAndSwapAndExchange) {
    constexpr std::int64_t kThreads = 200000;
    auto counter = device_array<int>(1);
    auto counter64 = upload(std::vector<unsigned long long>{0xffffffff00000000ull});
    auto slot = upload(std::vector<int>{-7});
    auto previous = device_array<int>(kThreads);
    launch_checked(kLaunchMessage, exchange_kernel, dim3(blocks_for(kThreads, 128)), dim3(128), nullptr, kThreads,
                   counter.get(), counter64.get(), slot.get(), previous.get());
    EXPECT_EQ(download<int>(counter, 1)[0], kThreads);
    EXPECT_EQ(download<unsigned long long>(counter64, 1)[0], 0xffffffff00000000ull + 3ull * kThreads);
    // Every value that was ever in the slot came out exactly once.
    std::vector<int> seen = download<int>(previous, kThreads);
    seen.push_back(download<int>(slot, 1)[0]);
    std::sort(seen.begin(), seen.end());
    std::vector<int> expected(kThreads + 1);
    expected[0] = -7;
    std::iota(expected.begin() + 1, expected.end(), 0);
    EXPECT_EQ(seen, expected);
}

using StreamOrderTest = StandinTest;

TEST_F(StreamOrderTest, CopiesClearsAndKernelsRunInOrder) {
    constexpr std::int64_t kCount = 1000;
    ScopedStream stream;
    std::vector<double> host(kCount);
    std::iota(host.begin(), host.end(), 1.0);
    auto values = device_array<double>(kCount);
    const std::uint64_t bytes = kCount * sizeof(double);
    ASSERT_EQ(cudaMemcpyAsync(values.get(), host.data(), bytes, cudaMemcpyHostToDevice, stream.get()), cudaSuccess);
    launch_checked(kLaunchMessage, scale_and_shift_kernel, dim3(blocks_for(kCount, 128)), dim3(128), stream.get(),
                   values.get(), kCount, 2.0, 0.0);
    ASSERT_EQ(cudaMemsetAsync(values.get(), 0, 100 * sizeof(double), stream.get()), cudaSuccess);
    launch_checked(kLaunchMessage, scale_and_shift_kernel, dim3(blocks_for(kCount, 128)), dim3(128), stream.get(),
                   values.get(), kCount, 1.0, 1.0);
    std::vector<double> back(kCount, -1.0);
    ASSERT_EQ(cudaMemcpyAsync(back.data(), values.get(), bytes, cudaMemcpyDeviceToHost, stream.get()), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(stream.get()), cudaSuccess);
    for (std::int64_t i = 0; i < kCount; ++i) {
        ASSERT_EQ(back[i], i < 100 ? 1.0 : 2.0 * (i + 1) + 1.0) << i;
    }
}

// The cores the process may run on, not the machine's: a pinned run gets as
// many workers as it has cores.
TEST_F(LaunchTest, OneWorkerPerUsableCore) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    EXPECT_EQ(standin::worker_count(), CPU_COUNT(&allowed));
}

using StandinDeathTest = StandinTest;

TEST_F(StandinDeathTest, BarrierAfterThreadZeroFinishedIsAKernelBug) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto out = device_array<int>(32);
            launch_checked(kLaunchMessage, divergent_barrier_kernel, dim3(1), dim3(32), nullptr, out.get());
        },
        "__syncthreads\\(\\) was reached by thread \\(1, 0, 0\\) of block \\(0, 0, 0\\) after thread 0");
}

TEST_F(StandinDeathTest, BarrierOutsideAKernel) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(__syncthreads(), "__syncthreads\\(\\) was called outside a kernel");
}

#if defined(__SANITIZE_ADDRESS__)
// Device memory is exactly as long as requested, so the sanitizer sees this.
__global__ void write_one_past_kernel(std::int32_t* out, std::int64_t count) {
    const std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i <= count) {
        out[i] = 1;
    }
}

TEST_F(StandinDeathTest, AddressSanitizerSeesAKernelOverrun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            constexpr std::int64_t kCount = 100;
            auto out = device_array<std::int32_t>(kCount);
            launch_checked(kLaunchMessage, write_one_past_kernel, dim3(1), dim3(128), nullptr, out.get(), kCount);
        },
        "heap-buffer-overflow");
}
#endif

}  // namespace
}  // namespace velloquarin::cuda
