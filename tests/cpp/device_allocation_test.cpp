// The typed owner of device memory: its growth rule, its frees, the refusal
// of counts too large for size_t, moves, typed regions of a byte allocation,
// and the typed uploads.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cuda/core/context.h"
#include "cuda/core/device_allocation.h"
#include "expect_error.h"
#include "host_batch.h"
#include "standin_controls.h"
#include "standin_test_support.h"

namespace velloquarin::cuda {
namespace {

namespace standin = velloquarin::standin;

constexpr GrowthMessages kGrowth{"could not release CUDA test storage", "could not allocate CUDA test storage",
                                 nullptr};

class DeviceAllocationTest : public standin::DeviceMemoryTest {
protected:
    CudaContext context{0};
};

TEST_F(DeviceAllocationTest, UploadsEveryWidthAndFreesOnScopeExit) {
    const std::vector<double> doubles{1.5, -2.0, 3.25};
    const std::vector<std::int64_t> words{-1, std::int64_t{1} << 40};
    const std::vector<std::int32_t> ints{7, -8, 9, 10};
    {
        const DeviceAllocation<double> a = upload_device(doubles, context.stream, "could not upload doubles");
        const DeviceAllocation<std::int64_t> b = upload_device(words, context.stream, "could not upload words");
        const DeviceAllocation<std::int32_t> c =
            upload_device(ints.data(), ints.size(), context.stream, "could not upload ints");
        context.synchronize();
        EXPECT_EQ(new_bytes(), 3 * 8 + 2 * 8 + 4 * 4);
        EXPECT_EQ(a.capacity(), 3);
        EXPECT_EQ(c.bytes(), 16u);
        EXPECT_EQ(download(a, 3), doubles);
        EXPECT_EQ(download(b, 2), words);
        EXPECT_EQ(download(c, 4), ints);
    }
    EXPECT_EQ(new_bytes(), 0u);
}

TEST_F(DeviceAllocationTest, NothingToHoldAllocatesNothing) {
    DeviceAllocation<double> array = upload_device(static_cast<const double*>(nullptr), 0, context.stream, "empty");
    EXPECT_TRUE(array.empty());
    EXPECT_EQ(array.get(), nullptr);
    EXPECT_EQ(array.capacity(), 0);
    // A zero or negative signed count never reaches the allocator.
    array.ensure(0, kGrowth);
    array.ensure(std::int64_t{-5}, kGrowth);
    array.ensure(std::int32_t{-1}, kGrowth);
    EXPECT_TRUE(array.empty());
    EXPECT_EQ(new_allocations(), 0u);
}

TEST_F(DeviceAllocationTest, GrowthKeepsWhatFitsAndReplacesWhatDoesNot) {
    const std::vector<std::int32_t> values{4, 5, 6, 7};
    DeviceAllocation<std::int32_t> array;
    upload_into(array, values.data(), 4, context.stream, kGrowth, "could not copy");
    std::int32_t* const first = array.get();
    array.ensure(3, kGrowth);
    upload_into(array, values.data(), 2, context.stream, kGrowth, "could not copy");
    context.synchronize();
    // Kept with its contents beyond the copied ones.
    EXPECT_EQ(array.get(), first);
    EXPECT_EQ(array.capacity(), 4);
    EXPECT_EQ(download(array, 4), values);
    EXPECT_EQ(new_allocations(), 1u);

    const std::uint64_t live = standin::live_allocations();
    array.ensure(std::uint64_t{10}, kGrowth);
    EXPECT_EQ(array.capacity(), 10);  // exactly the count, no headroom
    EXPECT_EQ(new_bytes(), 40u);
    EXPECT_EQ(standin::live_allocations(), live);  // the old allocation is gone
}

TEST_F(DeviceAllocationTest, FailedGrowthLeavesTheHolderEmpty) {
    const std::vector<double> values{1.0, 2.0};
    DeviceAllocation<double> array = upload_device(values, context.stream, "could not upload old");
    standin::fail_nth_allocation(1);
    VQ_EXPECT_ERROR(CudaOutOfMemory, upload_into(array, values.data(), 3, context.stream, kGrowth, "copy"),
                    "could not allocate CUDA test storage: out of memory");
    EXPECT_TRUE(array.empty());
    EXPECT_EQ(array.capacity(), 0);
    EXPECT_EQ(new_bytes(), 0u);  // the old allocation went first
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(DeviceAllocationTest, CountsTooLargeForSizeTAreRefusedWithoutAllocating) {
    static_assert(max_device_elements<std::int32_t>() == (std::uint64_t{1} << 62) - 1);
    static_assert(max_device_elements<double>() == (std::uint64_t{1} << 61) - 1);
    const double value = 1.0;
    DeviceAllocation<double> words;
    VQ_EXPECT_ERROR(CudaOutOfMemory, words = upload_device(&value, std::uint64_t{1} << 61, context.stream, "big"),
                    "big: out of memory");
    DeviceAllocation<std::int32_t> ints;
    VQ_EXPECT_ERROR(CudaOutOfMemory, ints.ensure(std::uint64_t{1} << 62, kGrowth),
                    "could not allocate CUDA test storage: out of memory");
    // With a message of its own the refusal says so instead.
    const GrowthMessages named{kGrowth.release, kGrowth.allocate, "requested CUDA test storage is too large"};
    VQ_EXPECT_ERROR(CudaOutOfMemory, ints.ensure(~std::uint64_t{0}, named), "requested CUDA test storage is too large");
    EXPECT_TRUE(words.empty());
    EXPECT_TRUE(ints.empty());
    EXPECT_EQ(standin::allocation_count(), start_allocations);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(DeviceAllocationTest, FreesEmptyTheHolderAndAFailedFreeDoesNotLinger) {
    DeviceAllocation<float> array;
    array.ensure(8, kGrowth);
    array.free_checked("could not release");
    EXPECT_TRUE(array.empty());
    EXPECT_EQ(array.capacity(), 0);
    EXPECT_EQ(new_bytes(), 0u);
    EXPECT_NO_THROW(array.free_checked("could not release"));

    array.ensure(8, kGrowth);
    ASSERT_EQ(cudaFree(array.get()), cudaSuccess);  // behind the holder's back
    VQ_EXPECT_ERROR(std::runtime_error, array.free_checked("could not release CUDA neighbor output offsets"),
                    "could not release CUDA neighbor output offsets: invalid argument");
    EXPECT_TRUE(array.empty());
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);

    // The quiet free of destructors clears the status as well.
    array.ensure(8, kGrowth);
    ASSERT_EQ(cudaFree(array.get()), cudaSuccess);
    EXPECT_NO_THROW(array.release());
    EXPECT_TRUE(array.empty());
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    array.release();
}

TEST_F(DeviceAllocationTest, MovesHandOverOwnershipAndCapacity) {
    DeviceAllocation<std::int64_t> target;
    target.ensure(4, kGrowth);
    {
        DeviceAllocation<std::int64_t> source;
        source.ensure(16, kGrowth);
        std::int64_t* const pointer = source.get();
        target = std::move(source);  // frees what the target held
        EXPECT_TRUE(source.empty());
        EXPECT_EQ(source.capacity(), 0);
        EXPECT_EQ(target.get(), pointer);
        EXPECT_EQ(target.capacity(), 16);
        EXPECT_EQ(new_bytes(), 128u);
    }
    DeviceAllocation<std::int64_t> built(std::move(target));
    EXPECT_TRUE(target.empty());
    EXPECT_EQ(built.capacity(), 16);
    EXPECT_EQ(new_bytes(), 128u);
    built.release();
    EXPECT_EQ(new_bytes(), 0u);
}

TEST_F(DeviceAllocationTest, ByteAllocationIsCutIntoTypedRegions) {
    DeviceAllocation<std::byte> bytes;
    bytes.ensure(64, kGrowth);
    auto* doubles = static_cast<double*>(bytes);
    EXPECT_EQ(static_cast<void*>(doubles), static_cast<void*>(bytes.get()));
    const std::vector<double> host{0.5, -1.0};
    ASSERT_EQ(cudaMemcpy(doubles + 6, host.data(), 16, cudaMemcpyHostToDevice), cudaSuccess);
    std::vector<double> back(2);
    ASSERT_EQ(cudaMemcpy(back.data(), static_cast<const double*>(bytes) + 6, 16, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(back, host);
}

}  // namespace
}  // namespace velloquarin::cuda
