// The single-owner device buffers of the DPA4 networks and their uploads.
#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cuda/core/context.h"
#include "cuda/dpa4/device_buffer.h"
#include "expect_error.h"
#include "standin_controls.h"
#include "standin_test_support.h"

namespace velloquarin::cuda {
namespace {

namespace standin = velloquarin::standin;

// new_bytes and new_allocations count only what each test has added since it started.
class DeviceBufferTest : public standin::DeviceMemoryTest {
protected:
    CudaContext context{0};
};

// The blocking copy's status is checked with EXPECT, not thrown. A failed read fails the test and
// returns count zero-initialized elements.
template <class Element>
std::vector<Element> download(const DeviceAllocation<Element>& holder, std::size_t count) {
    std::vector<Element> host(count);
    EXPECT_EQ(cudaMemcpy(host.data(), holder.get(), count * sizeof(Element), cudaMemcpyDeviceToHost), cudaSuccess);
    return host;
}

TEST_F(DeviceBufferTest, BothUploadsCopyEveryWidth) {
    const std::vector<float> floats{1.5f, -2.0f, 3.25f};
    const std::vector<std::int32_t> ints{7, -8};
    const std::vector<std::int64_t> words{-1, std::int64_t{1} << 40};
    const DeviceAllocation<float> a = upload_dpa4_buffer(context, floats, "could not upload floats");
    // The DPA4C upload takes both 32- and 64-bit integers.
    const DeviceAllocation<std::int32_t> b = upload_dpa4c_buffer(context, ints, "could not upload ints");
    const DeviceAllocation<std::int64_t> c = upload_dpa4c_buffer(context, words, "could not upload words");
    context.synchronize();
    EXPECT_EQ(a.bytes(), 12u);
    EXPECT_EQ(b.bytes(), 8u);
    EXPECT_EQ(c.bytes(), 16u);
    // 3 floats, 2 ints and 2 words give 12 + 8 + 16 = 36 bytes.
    EXPECT_EQ(new_bytes(), 36u);
    EXPECT_EQ(download<float>(a, 3), floats);
    EXPECT_EQ(download<std::int32_t>(b, 2), ints);
    EXPECT_EQ(download<std::int64_t>(c, 2), words);
}

TEST_F(DeviceBufferTest, EmptyArrayMakesNoCudaCallAndGivesNullPointers) {
    // A device selection would fail now, so any CUDA call would raise.
    standin::set_device_query_status(cudaErrorNoDevice);
    const std::vector<float> empty;
    // Both uploads succeed even though device selection would fail, so an empty array returns null
    // before any device is selected.
    const DeviceAllocation<float> holders[] = {upload_dpa4_buffer(context, empty, "could not upload empty"),
                                               upload_dpa4c_buffer(context, empty, "could not upload empty")};
    for (const DeviceAllocation<float>& holder : holders) {
        EXPECT_EQ(holder.get(), nullptr);
        EXPECT_EQ(holder.bytes(), 0u);
    }
    EXPECT_EQ(new_allocations(), 0u);
}

TEST_F(DeviceBufferTest, FailedAllocationRaisesOutOfMemoryAndLeavesNothing) {
    const std::vector<std::int64_t> words{1, 2, 3};
    DeviceAllocation<std::int64_t> slot = upload_dpa4c_buffer(context, words, "could not upload first");
    const std::uint64_t held = standin::bytes_in_use();
    standin::fail_nth_allocation(1);
    // The upload throws before the assignment happens, so slot keeps its 24 bytes and held stays
    // unchanged.
    VQ_EXPECT_ERROR(CudaOutOfMemory, slot = upload_dpa4c_buffer(context, words, "could not upload DPA4C coupling"),
                    "could not upload DPA4C coupling: out of memory");
    standin::fail_nth_allocation(1);
    // The DPA4 upload fails the same way with its own message.
    VQ_EXPECT_ERROR(CudaOutOfMemory, slot = upload_dpa4_buffer(context, words, "could not upload DPA4 model weight"),
                    "could not upload DPA4 model weight: out of memory");
    EXPECT_EQ(standin::bytes_in_use(), held);
    // The slot keeps what it held.
    EXPECT_EQ(download<std::int64_t>(slot, 3), words);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(DeviceBufferTest, SizeBeyondSizeTIsRefusedBeforeTheRuntime) {
    try {
        // Assuming 2^62 elements of 8 bytes, the byte total of 2^65 overflows size_t, and the
        // request is refused before the runtime is asked.
        prepare_dpa_upload(context, std::uint64_t{1} << 62, 8, "could not upload DPA4 model weight", "select");
        ADD_FAILURE() << "no CudaOutOfMemory";
    } catch (const CudaOutOfMemory& error) {
        EXPECT_EQ(std::string(error.what()), "could not upload DPA4 model weight: out of memory");
        // Freeing what the backend holds would not make it fit.
        EXPECT_FALSE(error.is_refused_allocation());
    }
    EXPECT_EQ(new_allocations(), 0u);
}

TEST_F(DeviceBufferTest, DeviceSelectionFailureNamesTheNetwork) {
    const std::vector<float> values{1.0f};
    // A non-empty upload selects the device first, and the failure names which network asked for
    // it.
    standin::set_device_query_status(cudaErrorNoDevice);
    VQ_EXPECT_ERROR(CudaUnavailable, upload_dpa4_buffer(context, values, "could not upload"),
                    "could not select the DPA4 CUDA device: no CUDA-capable device is detected");
    VQ_EXPECT_ERROR(CudaUnavailable, upload_dpa4c_buffer(context, values, "could not upload"),
                    "could not select the CUDA device for DPA4C: no CUDA-capable device is detected");
    EXPECT_EQ(new_allocations(), 0u);
}

TEST_F(DeviceBufferTest, ReplacingAndResettingFreeEachBufferOnce) {
    const std::vector<float> small{1.0f, 2.0f};
    const std::vector<float> large(64, 3.0f);
    DeviceAllocation<float> slot = upload_dpa4_buffer(context, small, "could not upload small");
    const std::uint64_t live = standin::live_allocations();
    // Assigning the new buffer frees the small one, so the live count is unchanged and only 256
    // bytes remain new.
    slot = upload_dpa4_buffer(context, large, "could not upload large");
    EXPECT_EQ(standin::live_allocations(), live);
    EXPECT_EQ(new_bytes(), 64u * 4u);
    slot.release();
    EXPECT_EQ(new_bytes(), 0u);
    EXPECT_EQ(standin::live_allocations(), live - 1);
    // Releasing an already empty slot leaves the live count unchanged.
    slot.release();  // an empty slot: nothing happens
    EXPECT_EQ(standin::live_allocations(), live - 1);
}

TEST_F(DeviceBufferTest, StreamCopyReadsTheHostArrayBeforeReturning) {
    DeviceAllocation<std::int32_t> holder;
    {
        std::vector<std::int32_t> transient{4, 5, 6};
        holder = upload_dpa4c_buffer(context, transient, "could not upload transient");
        // The host copy is overwritten and then destroyed before the stream is synchronized. The
        // device still reads 4, 5, 6, so the upload had already read the source before returning.
        transient.assign(3, -1);
    }
    context.synchronize();
    EXPECT_EQ(download<std::int32_t>(holder, 3), (std::vector<std::int32_t>{4, 5, 6}));
}

}  // namespace
}  // namespace velloquarin::cuda
