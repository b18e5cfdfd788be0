#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "cuda/core/context.h"
#include "cuda/core/launch.h"
#include "expect_error.h"
#include "standin_controls.h"
#include "standin_test_support.h"

namespace velloquarin::cuda {
namespace {

namespace standin = velloquarin::standin;

// The largest double count whose byte size fits in 64 bits: 8 * (2^61 - 1) = 2^64 - 8.
constexpr std::uint64_t kLargestOutputCount = 2305843009213693951ull;  // 2^61 - 1

__global__ void fill_index_kernel(std::int64_t count, double* output) {
    // The global thread index is widened to 64 bits before the multiply, so a large grid cannot
    // overflow it.
    const std::int64_t t = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    // The guard lets a 32-thread block write only the first count entries, here 0..3.
    if (t < count) {
        output[t] = static_cast<double>(t);
    }
}

class ContextTest : public standin::DeviceMemoryTest {};

TEST_F(ContextTest, MissingDeviceIsUnavailable) {
    standin::set_device_count(0);
    VQ_EXPECT_ERROR(CudaUnavailable, CudaContext(0), "CUDA device is unavailable");
    // The device count is restored before the loop, so each case fails only through the forced
    // query status.
    standin::reset_controls();
    for (cudaError_t status :
         {cudaErrorInsufficientDriver, cudaErrorNoDevice, cudaErrorSystemDriverMismatch, cudaErrorUnknown}) {
        SCOPED_TRACE(static_cast<int>(status));
        standin::set_device_query_status(status);
        VQ_EXPECT_ERROR(CudaUnavailable, CudaContext(0), "CUDA device is unavailable");
        // The failed query leaves nothing behind for the next launch check.
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
    // No failed construction leaves device memory allocated.
    EXPECT_EQ(standin::bytes_in_use(), start_bytes);
}

TEST_F(ContextTest, DeviceIndexOutsideTheCountIsUnavailable) {
    // Index -1 and index 1 both fall outside the default device count.
    VQ_EXPECT_ERROR(CudaUnavailable, CudaContext(-1), "requested CUDA device is unavailable");
    VQ_EXPECT_ERROR(CudaUnavailable, CudaContext(1), "requested CUDA device is unavailable");
    standin::set_device_count(3);
    VQ_EXPECT_ERROR(CudaUnavailable, CudaContext(3), "requested CUDA device is unavailable");
    // Within the count, but the device cannot be selected: a plain runtime error.
    VQ_EXPECT_ERROR(std::runtime_error, CudaContext(2), "could not select the CUDA device: invalid device ordinal");
}

TEST_F(ContextTest, CheckCudaMapsStatusesToExceptions) {
    // The message is the step name, a colon and cudaGetErrorString's text. Allocation failures
    // become CudaOutOfMemory, the driver, no-device, mismatch and unknown statuses become
    // CudaUnavailable, and any other status becomes a plain runtime_error.
    EXPECT_NO_THROW(check_cuda(cudaSuccess, "step"));
    VQ_EXPECT_ERROR(CudaOutOfMemory, check_cuda(cudaErrorMemoryAllocation, "step"), "step: out of memory");
    VQ_EXPECT_ERROR(CudaUnavailable, check_cuda(cudaErrorInsufficientDriver, "step"),
                    "step: CUDA driver version is insufficient for CUDA runtime version");
    VQ_EXPECT_ERROR(CudaUnavailable, check_cuda(cudaErrorNoDevice, "step"), "step: no CUDA-capable device is detected");
    VQ_EXPECT_ERROR(CudaUnavailable, check_cuda(cudaErrorSystemDriverMismatch, "step"),
                    "step: system has unsupported display driver / cuda driver combination");
    VQ_EXPECT_ERROR(CudaUnavailable, check_cuda(cudaErrorUnknown, "step"), "step: unknown error");
    VQ_EXPECT_ERROR(std::runtime_error, check_cuda(cudaErrorInvalidValue, "step"), "step: invalid argument");
    VQ_EXPECT_ERROR(std::runtime_error, check_cuda(cudaErrorInvalidConfiguration, "step"),
                    "step: invalid configuration argument");
    VQ_EXPECT_ERROR(std::runtime_error, check_cuda(cudaErrorIllegalAddress, "step"),
                    "step: an illegal memory access was encountered");
}

TEST_F(ContextTest, OutputGrowsOnlyAndIsReused) {
    CudaContext context(0);
    // Before any buffer exists, a zero count returns null without allocating.
    EXPECT_EQ(context.ensure_output(0), nullptr);
    EXPECT_EQ(new_allocations(), 0u);

    double* first = context.ensure_output(100);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(context.output.capacity(), 100);
    EXPECT_EQ(context.ensure_output(100), first);
    EXPECT_EQ(context.ensure_output(7), first);
    // Once a buffer exists, smaller requests and zero return it unchanged.
    EXPECT_EQ(context.ensure_output(0), first);
    EXPECT_EQ(new_allocations(), 1u);
    EXPECT_EQ(new_bytes(), 100 * sizeof(double));

    // A replacement takes half as much again, so that slowly growing results
    // do not reallocate on every call.
    ASSERT_NE(context.ensure_output(101), nullptr);
    EXPECT_EQ(context.output.capacity(), 150);
    EXPECT_EQ(new_allocations(), 2u);
    // The old buffer was freed before the new one was made.
    EXPECT_EQ(new_bytes(), 150 * sizeof(double));
    EXPECT_NE(context.ensure_output(150), nullptr);
    EXPECT_EQ(new_allocations(), 2u);
    // Headroom that does not fit gives way to the exact count.
    standin::set_memory_capacity(start_bytes + 200 * sizeof(double));
    // After the 150-double buffer is freed, the headroom of 225 doubles does not fit under the
    // 200-double cap, so the exact 151 is allocated.
    ASSERT_NE(context.ensure_output(151), nullptr);
    EXPECT_EQ(context.output.capacity(), 151);
    // The failed headroom attempt leaves no last error behind.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(ContextTest, OutputCountLimit) {
    CudaContext context(0);
    ASSERT_NE(context.ensure_output(4), nullptr);
    const std::uint64_t allocations = new_allocations();
    VQ_EXPECT_ERROR(CudaOutOfMemory, context.ensure_output(kLargestOutputCount + 1),
                    "requested CUDA output buffer is too large");
    // UINT64_MAX is refused by the same check, so the byte size never wraps around.
    VQ_EXPECT_ERROR(CudaOutOfMemory, context.ensure_output(UINT64_MAX), "requested CUDA output buffer is too large");
    EXPECT_EQ(new_allocations(), allocations);
    // Refused before anything was freed: the buffer is still there.
    EXPECT_EQ(context.output.capacity(), 4);

    // The largest count passes the check and reaches the allocator.
    standin::set_memory_capacity(1u << 20);
    VQ_EXPECT_ERROR(CudaOutOfMemory, context.ensure_output(kLargestOutputCount),
                    "could not allocate the CUDA output buffer: out of memory");
    // Once past the check, the old four-double buffer is freed before the allocation fails, which
    // leaves nothing.
    EXPECT_EQ(context.output.get(), nullptr);
    EXPECT_EQ(context.output.capacity(), 0);
}

TEST_F(ContextTest, FailedAllocationLeavesNoBuffer) {
    CudaContext context(0);
    ASSERT_NE(context.ensure_output(8), nullptr);
    // The next allocation fails, which is the replacement for the 8-double buffer after that
    // buffer has been freed.
    standin::fail_nth_allocation(1);
    VQ_EXPECT_ERROR(CudaOutOfMemory, context.ensure_output(64),
                    "could not allocate the CUDA output buffer: out of memory");
    EXPECT_EQ(context.output.get(), nullptr);
    EXPECT_EQ(context.output.capacity(), 0);
    EXPECT_EQ(standin::bytes_in_use(), start_bytes);
    // The next request allocates again, even a small one.
    ASSERT_NE(context.ensure_output(8), nullptr);
    EXPECT_EQ(context.output.capacity(), 8);

    ASSERT_NE(context.ensure_workspace(16), nullptr);
    standin::fail_nth_allocation(1);
    VQ_EXPECT_ERROR(CudaOutOfMemory, context.ensure_workspace(32),
                    "could not allocate the CUDA workspace: out of memory");
    EXPECT_EQ(context.workspace.get(), nullptr);
    EXPECT_EQ(context.workspace.bytes(), 0u);
    ASSERT_NE(context.ensure_workspace(16), nullptr);
    EXPECT_EQ(context.workspace.bytes(), 16u);
}

TEST_F(ContextTest, FailedReleaseLeavesNoBufferToReuse) {
    CudaContext context(0);
    // Freed behind the context's back, the old buffers cannot be freed again.
    ASSERT_EQ(cudaFree(context.ensure_output(4)), cudaSuccess);
    VQ_EXPECT_ERROR(std::runtime_error, context.ensure_output(8),
                    "could not release the CUDA output buffer: invalid argument");
    EXPECT_EQ(context.output.get(), nullptr);
    EXPECT_EQ(context.output.capacity(), 0);
    ASSERT_EQ(cudaFree(context.ensure_workspace(16)), cudaSuccess);
    VQ_EXPECT_ERROR(std::runtime_error, context.ensure_workspace(32),
                    "could not release the CUDA workspace: invalid argument");
    EXPECT_EQ(context.workspace.get(), nullptr);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    // A smaller request allocates afresh instead of handing out the freed buffer.
    EXPECT_NE(context.ensure_output(2), nullptr);
    EXPECT_NE(context.ensure_workspace(8), nullptr);
    // Only the two new buffers are counted: 2 doubles of output and 8 bytes of workspace.
    EXPECT_EQ(new_bytes(), 2 * sizeof(double) + 8);
}

TEST_F(ContextTest, RecoveredAllocationFailureDoesNotFailTheNextLaunch) {
    CudaContext context(0);
    standin::fail_nth_allocation(1);
    // The first allocation fails and is caught. The second call then succeeds and leaves the
    // output the kernel fills.
    EXPECT_THROW(context.ensure_output(4), CudaOutOfMemory);
    double* output = context.ensure_output(4);
    // launch_checked would report a status left over from the failed allocation, so passing shows
    // that none remains.
    EXPECT_NO_THROW(launch_checked("CUDA test kernel launch failed", fill_index_kernel, dim3(1), dim3(32),
                                   context.stream, std::int64_t{4}, output));
    EXPECT_EQ(context.download_output(4), (HostValues{0.0, 1.0, 2.0, 3.0}));
}

TEST_F(ContextTest, WorkspaceOfZeroBytesKeepsTheWorkspace) {
    CudaContext context(0);
    EXPECT_EQ(context.ensure_workspace(0), nullptr);
    EXPECT_EQ(new_allocations(), 0u);
    void* workspace = context.ensure_workspace(256);
    ASSERT_NE(workspace, nullptr);
    // A zero-byte request returns null but keeps the 256-byte workspace, which a later smaller
    // request reuses.
    EXPECT_EQ(context.ensure_workspace(0), nullptr);
    EXPECT_EQ(context.workspace.get(), workspace);
    EXPECT_EQ(context.workspace.bytes(), 256u);
    EXPECT_EQ(context.ensure_workspace(100), workspace);
    EXPECT_EQ(new_allocations(), 1u);
}

TEST_F(ContextTest, AlgorithmStorageGrowsOnlyApartFromTheWorkspace) {
    CudaContext context(0);
    EXPECT_EQ(context.ensure_algorithm_storage(0), nullptr);
    void* storage = context.ensure_algorithm_storage(512);
    ASSERT_NE(storage, nullptr);
    EXPECT_EQ(context.ensure_algorithm_storage(0), nullptr);
    EXPECT_EQ(context.ensure_algorithm_storage(300), storage);
    EXPECT_EQ(context.algorithm_storage.bytes(), 512u);
    void* workspace = context.ensure_workspace(512);
    // Algorithm storage is a separate buffer from the workspace, so each has its own allocation.
    EXPECT_NE(workspace, storage);
    EXPECT_EQ(new_allocations(), 2u);

    // The failed growth of the storage frees only the storage, and the workspace keeps its
    // pointer.
    standin::fail_nth_allocation(1);
    VQ_EXPECT_ERROR(CudaOutOfMemory, context.ensure_algorithm_storage(1024),
                    "could not allocate the CUDA algorithm storage: out of memory");
    EXPECT_EQ(context.algorithm_storage.get(), nullptr);
    EXPECT_EQ(context.algorithm_storage.bytes(), 0u);
    EXPECT_EQ(context.workspace.get(), workspace);
    ASSERT_NE(context.ensure_algorithm_storage(64), nullptr);
    // The bytes held are the 512 of the workspace plus the 64 of the new storage.
    EXPECT_EQ(new_bytes(), 512u + 64u);
}

TEST_F(ContextTest, DownloadsCopyTheRequestedRange) {
    CudaContext context(0);
    EXPECT_TRUE(context.download_output(0).empty());
    // Without a buffer the capacity is zero, so any non-zero download is refused.
    VQ_EXPECT_ERROR(std::runtime_error, context.download_output(1), "CUDA output buffer is not large enough");

    const std::vector<double> host{1.5, -2.0, 3.25, 4.0, 5.5};
    double* output = context.ensure_output(host.size());
    ASSERT_EQ(cudaMemcpy(output, host.data(), host.size() * sizeof(double), cudaMemcpyHostToDevice), cudaSuccess);

    EXPECT_EQ(context.download_output(5), HostValues(host.begin(), host.end()));
    EXPECT_EQ(context.download_output(2), (HostValues{1.5, -2.0}));
    // A range returns count values starting at offset, and it is refused when offset + count
    // exceeds the capacity of 5.
    EXPECT_EQ(context.download_output_range(1, 3), (HostValues{-2.0, 3.25, 4.0}));
    EXPECT_EQ(context.download_output_range(4, 1), (HostValues{5.5}));
    // An empty range that starts at the end is allowed, while (6, 1) and (1, 5) both run past it.
    EXPECT_TRUE(context.download_output_range(5, 0).empty());
    VQ_EXPECT_ERROR(std::runtime_error, context.download_output(6), "CUDA output buffer is not large enough");
    VQ_EXPECT_ERROR(std::runtime_error, context.download_output_range(1, 5), "CUDA output buffer is not large enough");
    VQ_EXPECT_ERROR(std::runtime_error, context.download_output_range(6, 1), "CUDA output buffer is not large enough");
    // offset + count wraps around 2^64: still refused.
    VQ_EXPECT_ERROR(std::runtime_error, context.download_output_range(2, UINT64_MAX),
                    "CUDA output buffer is not large enough");
}

TEST_F(ContextTest, ReleasedBuffersAreAllocatedAfreshAtTheirExactSize) {
    CudaContext context(0);
    context.ensure_output(1000);
    // The growth to 1100 rounds up to 1000 * 1.5 = 1500.
    context.ensure_output(1100);  // grown by half again
    context.ensure_workspace(4096);
    context.ensure_algorithm_storage(512);
    EXPECT_EQ(context.output.capacity(), 1500);
    context.release_buffers();
    // A second release has nothing left to free.
    context.release_buffers();
    EXPECT_EQ(standin::bytes_in_use(), start_bytes);
    // Releasing buffers keeps the context open, with its stream.
    EXPECT_FALSE(context.closed);
    EXPECT_NE(context.stream, nullptr);
    EXPECT_TRUE(context.output.empty());
    EXPECT_TRUE(context.workspace.empty());
    EXPECT_TRUE(context.algorithm_storage.empty());

    // As on a fresh context: no headroom over the request.
    ASSERT_NE(context.ensure_output(1100), nullptr);
    ASSERT_NE(context.ensure_workspace(100), nullptr);
    EXPECT_EQ(context.output.capacity(), 1100);
    EXPECT_EQ(context.workspace.bytes(), 100u);
    EXPECT_EQ(standin::bytes_in_use(), start_bytes + 1100 * sizeof(double) + 100);
}

TEST_F(ContextTest, CloseFreesEverythingAndIsIdempotent) {
    {
        CudaContext context(0);
        context.ensure_output(1000);
        context.ensure_workspace(4096);
        context.ensure_algorithm_storage(512);
        EXPECT_GT(standin::bytes_in_use(), start_bytes);
        // Closing frees all three buffers and the stream, and sets closed.
        context.close();
        EXPECT_EQ(standin::bytes_in_use(), start_bytes);
        EXPECT_TRUE(context.closed);
        EXPECT_EQ(context.stream, nullptr);
        EXPECT_EQ(context.output.get(), nullptr);
        EXPECT_EQ(context.output.capacity(), 0);
        EXPECT_EQ(context.workspace.get(), nullptr);
        EXPECT_EQ(context.workspace.bytes(), 0u);
        EXPECT_EQ(context.algorithm_storage.get(), nullptr);

        EXPECT_NO_THROW(context.close());
        // Once closed, synchronize does nothing and a zero-length download still returns empty.
        EXPECT_NO_THROW(context.synchronize());
        EXPECT_TRUE(context.download_output(0).empty());
        VQ_EXPECT_ERROR(std::runtime_error, context.download_output(1), "CUDA output buffer is not large enough");
        VQ_EXPECT_ERROR(std::runtime_error, context.ensure_output(1), "CUDA execution context is closed");
        // A closed context refuses even a zero-byte request, which on an open context would return
        // null.
        VQ_EXPECT_ERROR(std::runtime_error, context.ensure_workspace(0), "CUDA execution context is closed");
        VQ_EXPECT_ERROR(std::runtime_error, context.ensure_algorithm_storage(0), "CUDA execution context is closed");
        // Only the three allocations made before the close were ever counted.
        EXPECT_EQ(new_allocations(), 3u);
    }  // destroying the closed context frees nothing twice
    EXPECT_EQ(standin::bytes_in_use(), start_bytes);

    {
        CudaContext context(0);
        context.ensure_output(10);
    }  // the destructor closes
    EXPECT_EQ(standin::bytes_in_use(), start_bytes);
}

// Copies land only at a wait here: an error between queuing a download and
// its wait must still drain the stream before the host word goes.
TEST_F(ContextTest, QueuedDownloadsDrainWhenAnErrorLeavesTheScope) {
    // Held back by this mode, device-to-host copies land only when the stream is waited on.
    standin::set_delayed_device_to_host_copies(true);
    CudaContext context(0);
    double* device = context.ensure_output(1);
    const double value = 42.0;
    // Only device-to-host copies are held back, so this upload lands at once.
    ASSERT_EQ(cudaMemcpyAsync(device, &value, sizeof(value), cudaMemcpyHostToDevice, context.stream), cudaSuccess);
    double landed = 0.0;
    try {
        // Unwinding through the QueuedDownloads scope must drain the stream before the host value
        // is read.
        const QueuedDownloads queued(context);
        ASSERT_EQ(cudaMemcpyAsync(&landed, device, sizeof(landed), cudaMemcpyDeviceToHost, context.stream),
                  cudaSuccess);
        throw std::runtime_error("failed before the wait");
    } catch (const std::runtime_error&) {
    }
    // The value reached landed during the unwind, before the catch ran.
    EXPECT_EQ(landed, 42.0);
    {
        // Without an error the scope leaves the copy to its own wait.
        double pending = 0.0;
        const QueuedDownloads queued(context);
        ASSERT_EQ(cudaMemcpyAsync(&pending, device, sizeof(pending), cudaMemcpyDeviceToHost, context.stream),
                  cudaSuccess);
        // With no exception, the scope ends without draining, so the copy is still pending until
        // synchronize.
        EXPECT_NE(pending, 42.0);
        context.synchronize();
        EXPECT_EQ(pending, 42.0);
    }
    // Closing the context ends the test with no work left queued.
    context.close();
}

}  // namespace
}  // namespace velloquarin::cuda
