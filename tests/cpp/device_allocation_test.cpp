// The typed owner of device memory: its growth rule, its frees, the refusal
// of counts too large for size_t, moves, typed regions of a byte allocation,
// and the typed uploads.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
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
    EXPECT_EQ(array.capacity(), 10);  // the count, more than half as much again as before
    EXPECT_EQ(new_bytes(), 40u);
    EXPECT_EQ(standin::live_allocations(), live);  // the old allocation is gone
    array.ensure(11, kGrowth);
    EXPECT_EQ(array.capacity(), 15);  // half as much again as it held
    EXPECT_EQ(new_bytes(), 60u);
}

// A replacement grows to max(count, 1.5 x capacity), in multiples of what the
// request and the capacity share; first allocations and requests at the
// limits stay exact, and the growth never passes what a holder records.
TEST(GrownCount, HalfAsMuchAgainWithinTheLimits) {
    constexpr std::uint64_t kWords = max_device_elements<double>();
    constexpr std::uint64_t kBytes = std::numeric_limits<std::int64_t>::max();
    static_assert(max_held_elements<double>() == kWords && max_held_elements<std::byte>() == kBytes);
    EXPECT_EQ(grown_count<double>(100, 0), 100u);
    EXPECT_EQ(grown_count<double>(101, 100), 150u);
    EXPECT_EQ(grown_count<double>(400, 100), 400u);
    EXPECT_EQ(grown_count<double>(33, 30), 45u);  // whole records of 3 stay whole
    EXPECT_EQ(grown_count<double>(36, 33), 48u);  // 49 is not
    EXPECT_EQ(grown_count<double>(kWords + 1, 4), kWords + 1);
    EXPECT_EQ(grown_count<double>(kWords, 4), kWords);
    EXPECT_EQ(grown_count<double>(kWords - 1, kWords - 2), kWords);
    EXPECT_EQ(grown_count<std::byte>(kBytes - 1, kBytes - 2), kBytes);
    EXPECT_EQ(grown_count<std::byte>(kBytes / 3 * 2 + 2, kBytes / 3 * 2 + 1), kBytes);
    EXPECT_EQ(grown_count<std::byte>(kBytes / 2 + 1, kBytes / 2), kBytes / 2 + kBytes / 4);
    EXPECT_EQ(grown_count<std::byte>(~std::uint64_t{0}, kBytes), ~std::uint64_t{0});
}

TEST_F(DeviceAllocationTest, SlowlyGrowingRequestsReallocateLogarithmicallyOften) {
    DeviceAllocation<double> words;
    DeviceAllocation<std::int32_t> records;  // three per atom
    std::uint64_t word_allocations = 0;
    std::uint64_t record_allocations = 0;
    for (std::uint64_t count = 100; count <= 1100; ++count) {
        std::uint64_t before = standin::allocation_count();
        words.ensure(count, kGrowth);
        word_allocations += standin::allocation_count() - before;
        ASSERT_GE(words.capacity(), static_cast<std::int64_t>(count));
        ASSERT_LT(words.capacity(), static_cast<std::int64_t>(count + count / 2));

        before = standin::allocation_count();
        records.ensure(3 * count + 3, kGrowth);
        record_allocations += standin::allocation_count() - before;
        ASSERT_EQ(records.capacity() % 3, 0) << "atoms " << count + 1;
    }
    // 1 + ceil(log(1100 / 100) / log(1.5)) allocations, for whole atoms too
    // (in place of the 1,001 of exact growth).
    EXPECT_LE(word_allocations, 7u);
    EXPECT_LE(record_allocations, 7u);
    EXPECT_EQ(new_bytes(), words.bytes() + records.bytes());
}

TEST_F(DeviceAllocationTest, GrowthFallsBackToTheExactCountWhenTheHeadroomDoesNotFit) {
    DeviceAllocation<double> array;
    array.ensure(1000, kGrowth);
    // The old buffer goes first: 1001 values fit, 1500 do not.
    standin::set_memory_capacity(start_bytes + 1200 * sizeof(double));
    array.ensure(1001, kGrowth);
    EXPECT_EQ(array.capacity(), 1001);
    EXPECT_EQ(new_bytes(), 1001 * sizeof(double));
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // the failed attempt left no status behind

    // A failed attempt at the headroom is retried at the exact count.
    standin::set_memory_capacity(0);
    standin::fail_nth_allocation(1);
    array.ensure(1002, kGrowth);
    EXPECT_EQ(array.capacity(), 1002);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);

    // When the exact count does not fit either, or fails as well, it fails as before.
    standin::set_memory_capacity(start_bytes + 1000 * sizeof(double));
    VQ_EXPECT_ERROR(CudaOutOfMemory, array.ensure(1003, kGrowth),
                    "could not allocate CUDA test storage: out of memory");
    EXPECT_TRUE(array.empty());
    EXPECT_EQ(new_bytes(), 0u);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    standin::set_memory_capacity(0);
    array.ensure(1000, kGrowth);
    standin::fail_nth_allocation(1, 2);
    VQ_EXPECT_ERROR(CudaOutOfMemory, array.ensure(1001, kGrowth),
                    "could not allocate CUDA test storage: out of memory");
    EXPECT_TRUE(array.empty());
    array.ensure(1001, kGrowth);  // the injected failures are used up
    EXPECT_EQ(array.capacity(), 1001);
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
    // The same for a buffer that grows: the checks see the request, not its headroom.
    ints.ensure(4, kGrowth);
    VQ_EXPECT_ERROR(CudaOutOfMemory, ints.ensure((std::uint64_t{1} << 62) - 1, named),
                    "could not allocate CUDA test storage: out of memory");
    ints.ensure(4, kGrowth);
    VQ_EXPECT_ERROR(CudaOutOfMemory, ints.ensure(std::uint64_t{1} << 62, named),
                    "requested CUDA test storage is too large");
    EXPECT_TRUE(ints.empty());
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// Only what the runtime refuses may fit once held buffers are freed.
TEST_F(DeviceAllocationTest, OnlyTheRuntimesRefusalCountsAsARefusedAllocation) {
    const auto refused_allocation = [](auto&& grow) {
        try {
            grow();
        } catch (const CudaOutOfMemory& error) {
            return error.is_refused_allocation();
        }
        ADD_FAILURE() << "no CudaOutOfMemory";
        return false;
    };
    DeviceAllocation<std::int32_t> ints;
    EXPECT_FALSE(refused_allocation([&] { ints.ensure(std::uint64_t{1} << 62, kGrowth); }));
    standin::fail_nth_allocation(1);
    EXPECT_TRUE(refused_allocation([&] { ints.ensure(4, kGrowth); }));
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
