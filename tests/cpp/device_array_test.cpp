// The scoped device holder and the one-shot uploads of the descriptor handlers.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cuda/core/context.h"
#include "cuda/core/device_array.h"
#include "expect_error.h"
#include "host_batch.h"
#include "standin_controls.h"
#include "standin_test_support.h"

namespace velloquarin::cuda {
namespace {

namespace standin = velloquarin::standin;

class DeviceArrayTest : public standin::StandinTest {
protected:
    CudaContext context{0};
};

// Allocations made outside this test are left out by taking byte and allocation baselines at its
// start and checking only the change.
TEST_F(DeviceArrayTest, UploadsAndFreesOnScopeExit) {
    const std::uint64_t before = standin::bytes_in_use();
    const std::vector<double> doubles{1.5, -2.0, 3.25};
    const std::vector<std::int64_t> words{-1, std::int64_t{1} << 40};
    const std::vector<std::int32_t> ints{7, -8, 9, 10};
    {
        DeviceArray a, b, c;
        // Eight-byte integers go through the double upload as well. The 64-bit words are copied
        // bit for bit and read back through get<std::int64_t>.
        upload_double_array(a, doubles.data(), doubles.size(), context.stream, "could not upload doubles");
        upload_double_array(b, words.data(), words.size(), context.stream, "could not upload words");
        upload_int_array(c, ints.data(), ints.size(), context.stream, "could not upload ints");
        // The uploads are queued on context.stream, so synchronizing first lets the counts and the
        // blocking downloads see finished copies.
        context.synchronize();
        // 3 doubles, 2 words and 4 ints give 24 + 16 + 16 = 56 bytes.
        EXPECT_EQ(standin::bytes_in_use() - before, 3 * 8 + 2 * 8 + 4 * 4);
        EXPECT_EQ(download(a.get<double>(), 3), doubles);
        EXPECT_EQ(download(b.get<std::int64_t>(), 2), words);
        EXPECT_EQ(download(c.get<std::int32_t>(), 4), ints);
    }
    // Leaving the scope destroys a, b and c, which returns every byte they held.
    EXPECT_EQ(standin::bytes_in_use(), before);
}

TEST_F(DeviceArrayTest, EmptyUploadAllocatesNothing) {
    const std::uint64_t allocations = standin::allocation_count();
    DeviceArray array;
    // A null source with a zero count is accepted, and no allocation is made for it.
    upload_double_array(array, static_cast<const double*>(nullptr), 0, context.stream, "could not upload empty");
    upload_int_array(array, nullptr, 0, context.stream, "could not upload empty");
    EXPECT_TRUE(array.empty());
    EXPECT_EQ(array.get<double>(), nullptr);
    EXPECT_EQ(standin::allocation_count(), allocations);
}

TEST_F(DeviceArrayTest, FailedAllocationLeavesTheHolderEmpty) {
    const std::vector<double> values{1.0, 2.0};
    DeviceArray array;
    upload_double_array(array, values.data(), values.size(), context.stream, "could not upload old");
    // The baseline still includes the 16 bytes of the two doubles just uploaded.
    const std::uint64_t before = standin::bytes_in_use();
    standin::fail_nth_allocation(1);
    // The message is the caller's prefix followed by the runtime's text for
    // cudaErrorMemoryAllocation.
    VQ_EXPECT_ERROR(
        CudaOutOfMemory,
        upload_double_array(array, values.data(), values.size(), context.stream, "could not upload SOAPTurbo species"),
        std::string("could not upload SOAPTurbo species: ") + cudaGetErrorString(cudaErrorMemoryAllocation));
    EXPECT_TRUE(array.empty());
    // The old 16-byte table is freed before the new allocation is tried, so a failure leaves
    // neither table behind.
    EXPECT_EQ(standin::bytes_in_use(), before - 16);  // the old table went first
}

TEST_F(DeviceArrayTest, OversizedUploadIsOutOfMemoryWithoutAllocating) {
    const std::uint64_t allocations = standin::allocation_count();
    const double value = 1.0;
    DeviceArray array;
    // 2^61 doubles come to 2^64 bytes, which a 64-bit size_t cannot hold. This is reported with
    // the same out-of-memory text, but no allocation is attempted.
    VQ_EXPECT_ERROR(CudaOutOfMemory,
                    upload_double_array(array, &value, std::uint64_t{1} << 61, context.stream, "could not upload big"),
                    std::string("could not upload big: ") + cudaGetErrorString(cudaErrorMemoryAllocation));
    EXPECT_TRUE(array.empty());
    EXPECT_EQ(standin::allocation_count(), allocations);
}

TEST_F(DeviceArrayTest, CheckedFreeReportsAFailureAndEmptiesTheHolder) {
    const std::uint64_t before = standin::bytes_in_use();
    DeviceArray array;
    array.allocate(32, "could not allocate");
    array.free_checked("could not release");
    EXPECT_TRUE(array.empty());
    EXPECT_EQ(standin::bytes_in_use(), before);
    // A second checked free on an empty holder is a no-op.
    EXPECT_NO_THROW(array.free_checked("could not release"));

    array.allocate(32, "could not allocate");
    ASSERT_EQ(cudaFree(array.get()), cudaSuccess);  // behind the holder's back
    // The holder's own cudaFree now fails with invalid argument. The throw still empties the
    // holder and leaves no pending CUDA error, as the next lines check.
    VQ_EXPECT_ERROR(std::runtime_error, array.free_checked("could not release CUDA neighbor output offsets"),
                    "could not release CUDA neighbor output offsets: invalid argument");
    EXPECT_TRUE(array.empty());
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(DeviceArrayTest, MoveHandsOverOwnership) {
    const std::uint64_t before = standin::bytes_in_use();
    DeviceArray target;
    {
        DeviceArray source;
        source.allocate(64, "could not allocate");
        void* pointer = source.get();
        // Move assignment passes the pointer to target and leaves source empty.
        target = std::move(source);
        EXPECT_TRUE(source.empty());
        EXPECT_EQ(target.get(), pointer);
    }
    // The 64 bytes outlive source's scope because target now owns them.
    EXPECT_EQ(standin::bytes_in_use(), before + 64);
    target.release();
    // Releasing an already empty holder changes nothing.
    target.release();
    EXPECT_EQ(standin::bytes_in_use(), before);
}

}  // namespace
}  // namespace velloquarin::cuda
