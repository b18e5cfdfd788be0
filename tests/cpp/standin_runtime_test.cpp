// The stand-in's runtime calls: statuses, the last error, devices, streams and
// the device memory registry with its controls.
#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "standin_controls.h"
#include "standin_device_arrays.h"
#include "standin_status_texts.h"
#include "standin_test_support.h"

namespace velloquarin::standin {
namespace {

// Elements of one byte: every size below is a byte count.
using DeviceBytes = cuda::DeviceAllocation<unsigned char>;

// Each status the runtime is expected to name. The first test requires kStatusTexts to have
// exactly as many entries, so adding a status here without a table entry, or the reverse, fails
// that count check.
constexpr cudaError_t kEveryStatus[] = {
    cudaSuccess,
    cudaErrorInvalidValue,
    cudaErrorMemoryAllocation,
    cudaErrorInvalidConfiguration,
    cudaErrorInsufficientDriver,
    cudaErrorNoDevice,
    cudaErrorInvalidDevice,
    cudaErrorInvalidResourceHandle,
    cudaErrorIllegalAddress,
    cudaErrorSystemDriverMismatch,
    cudaErrorUnknown,
};

// Linear search of kStatusTexts for the entry with this code. It returns nullptr when no entry
// matches, which the caller turns into an ASSERT failure rather than passing null on to
// EXPECT_STREQ.
const char* table_text(int code) {
    for (const auto& entry : kStatusTexts) {
        if (entry.code == code) {
            return entry.text;
        }
    }
    return nullptr;
}

// Arrays come back unfilled, so every byte reads 0xff until something writes it, as the alignment
// test checks. Several tests rely on that value to see whether a refused call wrote anything.
DeviceBytes allocate(std::size_t bytes) { return cuda::unfilled_array<unsigned char>(bytes); }

// A synchronous copy from a raw device pointer, unlike the stream-based download of the arrays
// header. A failed copy is only recorded as a non-fatal failure, and the zero-filled buffer is
// still returned.
std::vector<unsigned char> download(const void* device, std::size_t bytes) {
    std::vector<unsigned char> host(bytes);
    EXPECT_EQ(cudaMemcpy(host.data(), device, bytes, cudaMemcpyDeviceToHost), cudaSuccess);
    return host;
}

// Byte i gets the value i mod 256, so a byte's value tells where it came from: after copying
// offsets 16 to 31 elsewhere, the copy holds 16 to 31. ASSERT_EQ here returns from this helper
// only, not from the calling test.
void upload_pattern(void* device, std::size_t bytes) {
    std::vector<unsigned char> host(bytes);
    for (std::size_t i = 0; i < bytes; ++i) {
        host[i] = static_cast<unsigned char>(i);
    }
    ASSERT_EQ(cudaMemcpy(device, host.data(), bytes, cudaMemcpyHostToDevice), cudaSuccess);
}

using StatusTest = StandinTest;

// The table itself is checked against the real runtime by the cuda build.
TEST_F(StatusTest, EveryStatusHasTheRuntimeText) {
    // Equal sizes, together with finding every listed status below, leave no table entry unchecked
    // as long as neither list repeats a code.
    EXPECT_EQ(std::size(kStatusTexts), std::size(kEveryStatus));
    for (cudaError_t status : kEveryStatus) {
        // Tags any failure in this iteration with the numeric code.
        SCOPED_TRACE(static_cast<int>(status));
        const char* expected = table_text(static_cast<int>(status));
        ASSERT_NE(expected, nullptr);
        EXPECT_STREQ(cudaGetErrorString(status), expected);
    }
    // A literal expected text, so this check does not only compare the runtime with its own table.
    EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidValue), "invalid argument");
}

TEST_F(StatusTest, UnknownCodesAreUnrecognized) {
    // None of these codes is in kEveryStatus, so each one must get the fallback text.
    for (int code : {3, 10, 702, 1000}) {
        EXPECT_STREQ(cudaGetErrorString(static_cast<cudaError_t>(code)), "unrecognized error code") << code;
    }
}

using LastErrorTest = StandinTest;

// The failing free of a host address records InvalidValue. The allocation and the synchronize that
// follow succeed without overwriting it. The first read returns it and the second finds it
// cleared.
TEST_F(LastErrorTest, FailedCallSetsItAndReadingClearsIt) {
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    int host = 0;
    EXPECT_EQ(cudaFree(&host), cudaErrorInvalidValue);
    // Successful calls leave it alone.
    DeviceBytes array = allocate(16);
    EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// Two failures in a row: the later status replaces the earlier one instead of the first being
// kept.
TEST_F(LastErrorTest, TheLatestFailureIsReported) {
    EXPECT_EQ(cudaSetDevice(1), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaStreamDestroy(nullptr), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// The main thread's failure must not show in the other thread, which reads success. The other
// thread's own failure must not leak back either: after the join the main thread still reads
// InvalidDevice.
TEST_F(LastErrorTest, EachHostThreadHasItsOwn) {
    EXPECT_EQ(cudaSetDevice(7), cudaErrorInvalidDevice);
    // Starts at a status the other thread cannot legitimately read, so a thread body that never
    // ran still fails the check.
    cudaError_t seen_by_other = cudaErrorUnknown;
    cudaError_t other_failure = cudaSuccess;
    std::thread other([&] {
        seen_by_other = cudaGetLastError();
        int host = 0;
        (void)cudaFree(&host);
        other_failure = cudaGetLastError();
    });
    // The join orders the thread's writes to the captured locals before the reads below.
    other.join();
    EXPECT_EQ(seen_by_other, cudaSuccess);
    EXPECT_EQ(other_failure, cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
}

TEST_F(LastErrorTest, ResetControlsClearsIt) {
    EXPECT_EQ(cudaSetDevice(1), cudaErrorInvalidDevice);
    // Besides restoring the controls, this drops the status left by the failed call just before
    // it.
    reset_controls();
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

using DeviceTest = StandinTest;

// With the default controls one device is reported and device 0 can be selected. A null count
// pointer is refused, and that refusal is recorded as the last error.
TEST_F(DeviceTest, OneDeviceByDefault) {
    int count = -1;
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
    EXPECT_EQ(cudaGetDeviceCount(nullptr), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

TEST_F(DeviceTest, OnlyDeviceZeroCanBeSelected) {
    // Negative, just-past-the-end and very large indices are all refused, and each refusal is
    // recorded.
    for (int device : {1, -1, 2, 1 << 30}) {
        EXPECT_EQ(cudaSetDevice(device), cudaErrorInvalidDevice) << device;
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
    }
    // Whatever count the controls report.
    set_device_count(3);
    int count = 0;
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    EXPECT_EQ(count, 3);
    // The reported count follows the control, but device 2 is still refused: selection accepts
    // only index 0.
    EXPECT_EQ(cudaSetDevice(2), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
}

TEST_F(DeviceTest, NoDevice) {
    set_device_count(0);
    int count = -1;
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    EXPECT_EQ(count, 0);
    // The count query itself succeeds and reports zero, while selecting a device fails with
    // NoDevice instead of InvalidDevice.
    EXPECT_EQ(cudaSetDevice(0), cudaErrorNoDevice);
    EXPECT_EQ(cudaGetLastError(), cudaErrorNoDevice);
    // Restores the default of one device.
    reset_controls();
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    EXPECT_EQ(count, 1);
}

TEST_F(DeviceTest, InjectedQueryFailureLeavesTheCountUntouched) {
    for (cudaError_t status :
         {cudaErrorInsufficientDriver, cudaErrorNoDevice, cudaErrorSystemDriverMismatch, cudaErrorUnknown}) {
        SCOPED_TRACE(static_cast<int>(status));
        set_device_query_status(status);
        // A value the call must leave alone: on an injected failure the output is not written.
        int count = 42;
        EXPECT_EQ(cudaGetDeviceCount(&count), status);
        EXPECT_EQ(count, 42);
        EXPECT_EQ(cudaGetLastError(), status);
        // Selecting device 0 fails with the same injected status, so the query failure also blocks
        // selection.
        EXPECT_EQ(cudaSetDevice(0), status);
        EXPECT_EQ(cudaGetLastError(), status);
    }
    // Clearing the injected status makes selection work again within the same test.
    set_device_query_status(cudaSuccess);
    EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
}

using StreamTest = StandinTest;

TEST_F(StreamTest, CreateSynchronizeDestroy) {
    cudaStream_t stream = nullptr;
    // Both flag values are accepted, each yields a non-null handle, and no error is recorded along
    // the way.
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
    EXPECT_NE(stream, nullptr);
    EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);

    cudaStream_t blocking = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&blocking, cudaStreamDefault), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(blocking), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(StreamTest, BadCreateArguments) {
    // A null output pointer and an unknown flag value are refused. The handle variable keeps its
    // nullptr, so nothing is written on failure.
    EXPECT_EQ(cudaStreamCreateWithFlags(nullptr, cudaStreamNonBlocking), cudaErrorInvalidValue);
    cudaStream_t stream = nullptr;
    EXPECT_EQ(cudaStreamCreateWithFlags(&stream, 0x10), cudaErrorInvalidValue);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

TEST_F(StreamTest, DestroyedAndMadeUpHandlesAreRefused) {
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
    // A new stream never takes the old handle, so the old one stays invalid.
    ScopedStream next;
    EXPECT_NE(next.get(), stream);

    int host_word = 0;
    // A destroyed handle, a host address, an arbitrary integer and an all-bits-set value. Each of
    // the four stream calls below must refuse every one of them.
    const cudaStream_t made_up[] = {stream, reinterpret_cast<cudaStream_t>(&host_word),
                                    reinterpret_cast<cudaStream_t>(std::uintptr_t{0x1234}),
                                    reinterpret_cast<cudaStream_t>(~std::uintptr_t{0})};
    // Left unfilled so that its 0xff bytes show any write made through a refused memset or copy.
    DeviceBytes array = allocate(8);
    for (cudaStream_t handle : made_up) {
        EXPECT_EQ(cudaStreamSynchronize(handle), cudaErrorInvalidResourceHandle);
        EXPECT_EQ(cudaStreamDestroy(handle), cudaErrorInvalidResourceHandle);
        EXPECT_EQ(cudaMemsetAsync(array.get(), 0, 8, handle), cudaErrorInvalidResourceHandle);
        EXPECT_EQ(cudaMemcpyAsync(array.get(), &host_word, 4, cudaMemcpyHostToDevice, handle),
                  cudaErrorInvalidResourceHandle);
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
    }
    // Nothing was written through the refused calls.
    EXPECT_EQ(download(array.get(), 8), std::vector<unsigned char>(8, 0xff));
}

TEST_F(StreamTest, TheNullStreamIsValidButCannotBeDestroyed) {
    DeviceBytes array = allocate(4);
    // The null stream is accepted for work and synchronization. After synchronizing, the four
    // bytes hold the cleared value 7.
    EXPECT_EQ(cudaMemsetAsync(array.get(), 7, 4, nullptr), cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
    EXPECT_EQ(download(array.get(), 4), std::vector<unsigned char>(4, 7));
    EXPECT_EQ(cudaStreamDestroy(nullptr), cudaErrorInvalidResourceHandle);
}

TEST_F(StreamTest, AsyncUploadReadsItsSourceWhenCalled) {
    ScopedStream stream;
    std::vector<std::int32_t> host{1, 2, 3, 4};
    DeviceBytes array = allocate(host.size() * sizeof(std::int32_t));
    // Sixteen bytes are the four int32 values.
    ASSERT_EQ(cudaMemcpyAsync(array.get(), host.data(), 16, cudaMemcpyHostToDevice, stream.get()), cudaSuccess);
    // The caller may reuse its buffer before the stream is synchronized.
    host.assign(4, -1);
    ASSERT_EQ(cudaStreamSynchronize(stream.get()), cudaSuccess);
    std::vector<std::int32_t> back(4, 0);
    ASSERT_EQ(cudaMemcpy(back.data(), array.get(), 16, cudaMemcpyDeviceToHost), cudaSuccess);
    // The original values, not the -1s written after the call, which shows the source was read
    // when the copy was enqueued rather than at synchronization.
    EXPECT_EQ(back, (std::vector<std::int32_t>{1, 2, 3, 4}));
}

using MemoryTest = StandinTest;

TEST_F(MemoryTest, ZeroBytesAndNullPointers) {
    // A non-null start value, so the test can see that a zero-byte request writes nullptr.
    void* pointer = reinterpret_cast<void*>(std::uintptr_t{0x10});
    const std::uint64_t allocations = allocation_count();
    EXPECT_EQ(cudaMalloc(&pointer, 0), cudaSuccess);
    EXPECT_EQ(pointer, nullptr);
    // A zero-byte request allocates nothing, so the allocation counter does not move.
    EXPECT_EQ(allocation_count(), allocations);
    EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
    EXPECT_EQ(cudaMalloc(static_cast<void**>(nullptr), 16), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

TEST_F(MemoryTest, AllocationsAreAlignedLikeTheDevicesAndStartAsGarbage) {
    std::vector<DeviceBytes> arrays;
    // Sizes below, at and above 256, plus larger ones. Every base address, even for one byte, must
    // be a multiple of 256.
    for (std::size_t bytes : {1, 3, 17, 255, 256, 257, 4096, 100000}) {
        arrays.push_back(allocate(bytes));
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(arrays.back().get()) % 256, 0u) << bytes;
        // All-ones bytes, not zeros: a kernel that reads what nobody wrote shows it.
        EXPECT_EQ(download(arrays.back().get(), bytes), std::vector<unsigned char>(bytes, 0xff));
    }
}

// Trace: a and b give 300 live bytes and a peak of 300. Freeing b and taking c leaves 150 live
// while the peak stays 300, until the reset brings the peak down to the current 150. Leaving the
// scope frees a and c, while allocation_count still grows by 3 because it counts allocations made,
// not live ones.
TEST_F(MemoryTest, CountersFollowAllocationsAndFrees) {
    const std::uint64_t start_bytes = bytes_in_use();
    const std::uint64_t start_live = live_allocations();
    const std::uint64_t start_count = allocation_count();
    {
        DeviceBytes a = allocate(100);
        DeviceBytes b = allocate(200);
        EXPECT_EQ(bytes_in_use() - start_bytes, 300u);
        EXPECT_EQ(live_allocations() - start_live, 2u);
        EXPECT_EQ(peak_bytes_in_use() - start_bytes, 300u);
        b.release();
        DeviceBytes c = allocate(50);
        EXPECT_EQ(bytes_in_use() - start_bytes, 150u);
        EXPECT_EQ(peak_bytes_in_use() - start_bytes, 300u);
        reset_peak_bytes_in_use();
        EXPECT_EQ(peak_bytes_in_use() - start_bytes, 150u);
    }
    EXPECT_EQ(bytes_in_use(), start_bytes);
    EXPECT_EQ(live_allocations(), start_live);
    EXPECT_EQ(allocation_count() - start_count, 3u);
}

TEST_F(MemoryTest, OnlyLiveBasePointersCanBeFreed) {
    void* pointer = nullptr;
    ASSERT_EQ(cudaMalloc(&pointer, 64), cudaSuccess);
    int host = 0;
    // An interior pointer and a host address are both refused without freeing anything, so the
    // allocation stays live.
    EXPECT_EQ(cudaFree(static_cast<char*>(pointer) + 8), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFree(&host), cudaErrorInvalidValue);
    EXPECT_EQ(live_allocations(), 1u);
    EXPECT_EQ(cudaFree(pointer), cudaSuccess);
    // A second free of the same base is refused as InvalidValue.
    EXPECT_EQ(cudaFree(pointer), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(live_allocations(), 0u);
}

// One copy between the 64-byte allocation and a host buffer. device_offset is where the device
// side starts within the allocation, and bytes is the length.
struct CopyCase {
    const char* name;
    bool upload;  // host to device; device to host otherwise
    std::size_t device_offset;
    std::size_t bytes;
    cudaMemcpyKind kind;
    cudaError_t expected;
};

// Copies between a 64-byte allocation (at the given offset) and a host buffer.
TEST_F(MemoryTest, CopiesStayInsideOneAllocation) {
    // Trace of the bounds: 16+48 ends exactly at 64 and passes, while 16+49 ends one byte past it.
    // Offset 64 with one byte starts at the end, but with zero bytes it is accepted. SIZE_MAX from
    // offset 16 makes an unchecked end sum wrap below 64, so the range must still be refused. Kind
    // 7 is none of the five enumerators. Default cases must get the direction from the pointers.
    const CopyCase cases[] = {
        {"whole upload", true, 0, 64, cudaMemcpyHostToDevice, cudaSuccess},
        {"interior upload", true, 16, 48, cudaMemcpyHostToDevice, cudaSuccess},
        {"upload overrun", true, 16, 49, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {"upload past the end", true, 64, 1, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {"upload wrapping around", true, 16, SIZE_MAX, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {"interior download", false, 8, 8, cudaMemcpyDeviceToHost, cudaSuccess},
        {"download overrun", false, 1, 64, cudaMemcpyDeviceToHost, cudaErrorInvalidValue},
        {"default upload", true, 4, 60, cudaMemcpyDefault, cudaSuccess},
        {"default upload overrun", true, 4, 61, cudaMemcpyDefault, cudaErrorInvalidValue},
        {"default download", false, 8, 56, cudaMemcpyDefault, cudaSuccess},
        {"default download overrun", false, 32, 33, cudaMemcpyDefault, cudaErrorInvalidValue},
        {"empty upload at the end", true, 64, 0, cudaMemcpyHostToDevice, cudaSuccess},
        {"unknown kind", true, 0, 8, static_cast<cudaMemcpyKind>(7), cudaErrorInvalidValue},
    };
    std::vector<unsigned char> pattern(64);
    for (std::size_t i = 0; i < 64; ++i) {
        pattern[i] = static_cast<unsigned char>(i);
    }
    ScopedStream stream;
    DeviceBytes array = allocate(64);
    auto* device = array.get();
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs both as a plain copy and on the stream. The allocation is re-patterned
        // before every run, so one run's writes cannot pass for the next one's.
        for (bool async : {false, true}) {
            upload_pattern(device, 64);
            // 128 bytes of 0xaa exceed every device range tried except the wrapping one, so the
            // host side is never the part that overruns. 0xaa also differs from every pattern
            // byte.
            std::vector<unsigned char> host(128, 0xaa);
            void* dst = c.upload ? static_cast<void*>(device + c.device_offset) : host.data();
            const void* src = c.upload ? static_cast<const void*>(host.data()) : device + c.device_offset;
            const cudaError_t status = async ? cudaMemcpyAsync(dst, src, c.bytes, c.kind, stream.get())
                                             : cudaMemcpy(dst, src, c.bytes, c.kind);
            EXPECT_EQ(status, c.expected);
            // Reading the last error here also clears it, so each run starts with none recorded.
            EXPECT_EQ(cudaGetLastError(), c.expected);
            if (c.expected != cudaSuccess) {
                // Nothing was written on either side.
                EXPECT_EQ(download(device, 64), pattern);
                EXPECT_EQ(host, std::vector<unsigned char>(128, 0xaa));
            } else if (!c.upload) {
                // A successful download puts pattern bytes offset through offset+bytes-1 at the
                // start of the host buffer.
                EXPECT_TRUE(std::equal(host.begin(), host.begin() + c.bytes, pattern.begin() + c.device_offset));
            } else {
                // A successful upload turns the written range into 0xaa and leaves the rest of the
                // pattern as it was.
                std::vector<unsigned char> expected = pattern;
                std::fill(expected.begin() + c.device_offset, expected.begin() + c.device_offset + c.bytes, 0xaa);
                EXPECT_EQ(download(device, 64), expected);
            }
        }
    }
}

TEST_F(MemoryTest, DeviceToDeviceChecksBothSides) {
    DeviceBytes a = allocate(32);
    DeviceBytes b = allocate(16);
    upload_pattern(a.get(), 32);
    // Copies the upper half of a, so b holds 16 to 31.
    EXPECT_EQ(cudaMemcpy(b.get(), a.get() + 16, 16, cudaMemcpyDeviceToDevice), cudaSuccess);
    const std::vector<unsigned char> copied = download(b.get(), 16);
    for (std::size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(copied[i], 16 + i);
    }
    // Seventeen bytes overrun the 16-byte b, first as the destination and then as the source, and
    // both are refused.
    EXPECT_EQ(cudaMemcpy(b.get(), a.get(), 17, cudaMemcpyDeviceToDevice), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpy(a.get(), b.get(), 17, cudaMemcpyDeviceToDevice), cudaErrorInvalidValue);
    std::vector<unsigned char> host(16);
    // The DeviceToDevice kind with a host source is refused; the kind is checked against the
    // pointers.
    EXPECT_EQ(cudaMemcpy(b.get(), host.data(), 16, cudaMemcpyDeviceToDevice), cudaErrorInvalidValue);
    // Overlapping ranges within one allocation move like memmove.
    EXPECT_EQ(cudaMemcpy(a.get() + 1, a.get(), 31, cudaMemcpyDeviceToDevice), cudaSuccess);
    // Shifting right by one: each byte i must hold i-1 and byte 0 keeps 0. A plain forward byte
    // copy would instead spread the 0 through every byte.
    const std::vector<unsigned char> moved = download(a.get(), 32);
    EXPECT_EQ(moved[0], 0);
    for (std::size_t i = 1; i < 32; ++i) {
        EXPECT_EQ(moved[i], i - 1);
    }
}

TEST_F(MemoryTest, CopiesRefuseUnknownFreedAndNullPointers) {
    std::vector<unsigned char> host(16, 1);
    std::vector<unsigned char> other(16, 2);
    void* freed = nullptr;
    ASSERT_EQ(cudaMalloc(&freed, 16), cudaSuccess);
    ASSERT_EQ(cudaFree(freed), cudaSuccess);
    DeviceBytes live = allocate(16);
    // Both pointers are host buffers, so neither direction finds an allocation.
    EXPECT_EQ(cudaMemcpy(other.data(), host.data(), 16, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpy(host.data(), other.data(), 16, cudaMemcpyDeviceToHost), cudaErrorInvalidValue);
    // A freed base is treated like any unknown pointer, in both directions.
    EXPECT_EQ(cudaMemcpy(freed, host.data(), 16, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpy(host.data(), freed, 16, cudaMemcpyDeviceToHost), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpy(live.get(), nullptr, 16, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpy(nullptr, live.get(), 16, cudaMemcpyDeviceToHost), cudaErrorInvalidValue);
    // Null is refused even for HostToHost, where no device memory takes part.
    EXPECT_EQ(cudaMemcpy(nullptr, host.data(), 16, cudaMemcpyHostToHost), cudaErrorInvalidValue);
    // All refused calls left both host buffers untouched.
    EXPECT_EQ(host, std::vector<unsigned char>(16, 1));
    EXPECT_EQ(other, std::vector<unsigned char>(16, 2));
    // Host to host is a plain copy.
    EXPECT_EQ(cudaMemcpy(other.data(), host.data(), 16, cudaMemcpyHostToHost), cudaSuccess);
    EXPECT_EQ(other, host);
}

TEST_F(MemoryTest, ClearsStayInsideOneAllocation) {
    ScopedStream stream;
    DeviceBytes array = allocate(64);
    // Clears 8+56, which ends exactly at 64, and leaves the first 8 bytes at 0xff.
    EXPECT_EQ(cudaMemsetAsync(array.get() + 8, 0x12, 56, stream.get()), cudaSuccess);
    std::vector<unsigned char> expected(64, 0xff);
    std::fill(expected.begin() + 8, expected.end(), 0x12);
    EXPECT_EQ(download(array.get(), 64), expected);

    // Trace: 8+57 ends one byte past the allocation, and offset 64 starts at its end; both are
    // refused.
    EXPECT_EQ(cudaMemsetAsync(array.get() + 8, 0, 57, stream.get()), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemsetAsync(array.get() + 64, 0, 1, stream.get()), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemsetAsync(nullptr, 0, 1, stream.get()), cudaErrorInvalidValue);
    int host = 5;
    EXPECT_EQ(cudaMemsetAsync(&host, 0, sizeof(host), stream.get()), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    // The host int keeps its 5, and the allocation keeps its earlier contents.
    EXPECT_EQ(host, 5);
    EXPECT_EQ(download(array.get(), 64), expected);
    // A zero-byte clear at null is accepted.
    EXPECT_EQ(cudaMemsetAsync(nullptr, 0, 0, stream.get()), cudaSuccess);
}

TEST_F(MemoryTest, CapacityLimitsTheLiveTotal) {
    const std::uint64_t start = bytes_in_use();
    // The capacity is counted from the bytes already live, so only this test's allocations count
    // against the 1000.
    set_memory_capacity(start + 1000);
    DeviceBytes a = allocate(600);
    void* pointer = nullptr;
    // 600 live plus 401 would be 1001, one over the limit; the refusal leaves the pointer null and
    // is recorded.
    EXPECT_EQ(cudaMalloc(&pointer, 401), cudaErrorMemoryAllocation);
    EXPECT_EQ(pointer, nullptr);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    DeviceBytes b = allocate(400);  // exactly at the capacity
    a.release();
    // Freeing a made room, so 600 fits again beside b's 400.
    DeviceBytes c = allocate(600);
    EXPECT_EQ(bytes_in_use() - start, 1000u);
    reset_controls();
    // With the capacity control reset, 4096 fits even though 1000 bytes are still live.
    DeviceBytes d = allocate(4096);
}

TEST_F(MemoryTest, RequestsBeyondTheHostsMemoryFail) {
    // Sizes far beyond any host memory must fail with MemoryAllocation rather than abort the
    // process, and each leaves the pointer null.
    for (std::size_t bytes : {SIZE_MAX, SIZE_MAX / 2, std::size_t{1} << 60}) {
        void* pointer = nullptr;
        EXPECT_EQ(cudaMalloc(&pointer, bytes), cudaErrorMemoryAllocation) << bytes;
        EXPECT_EQ(pointer, nullptr);
    }
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
}

TEST_F(MemoryTest, FailTheNthAllocation) {
    const std::uint64_t start_count = allocation_count();
    const std::uint64_t start_bytes = bytes_in_use();
    // Trace: first is the 1st allocation, empty is not counted, second is the 2nd, and third is
    // the 3rd, so it fails. fourth succeeds because only one allocation is failed. The counter
    // grows by 3 and bytes by 3 × 8 = 24, because the failed one takes nothing.
    fail_nth_allocation(3);
    void* first = nullptr;
    void* second = nullptr;
    void* third = nullptr;
    void* empty = nullptr;
    void* fourth = nullptr;
    ASSERT_EQ(cudaMalloc(&first, 8), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&empty, 0), cudaSuccess);  // allocates nothing, so it is not counted
    ASSERT_EQ(cudaMalloc(&second, 8), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&third, 8), cudaErrorMemoryAllocation);
    EXPECT_EQ(third, nullptr);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaMalloc(&fourth, 8), cudaSuccess);
    EXPECT_EQ(allocation_count() - start_count, 3u);
    EXPECT_EQ(bytes_in_use() - start_bytes, 24u);
    for (void* pointer : {first, second, fourth}) {
        EXPECT_EQ(cudaFree(pointer), cudaSuccess);
    }

    fail_nth_allocation(1);
    // Arming with 0 replaces the earlier 1, so kept, which would otherwise be that first
    // allocation, succeeds.
    fail_nth_allocation(0);  // disarmed
    DeviceBytes kept = allocate(8);
    fail_nth_allocation(1);
    // The reset likewise drops the armed failure before also_kept.
    reset_controls();  // disarmed too
    DeviceBytes also_kept = allocate(8);
}

// Four threads each allocate, fill and free 500 times, with sizes (t × 500 + i) mod 97 + 1, from 1
// to 97 bytes. After the joins, live bytes are back at the start, and the count grew by exactly
// 2000. A lost counter update fails one check or the other, and so does a thread that stopped
// early on a failed allocation.
TEST_F(MemoryTest, ConcurrentAllocationsKeepTheCountersExact) {
    const std::uint64_t start_bytes = bytes_in_use();
    const std::uint64_t start_count = allocation_count();
    constexpr int kThreads = 4;
    constexpr int kRounds = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kRounds; ++i) {
                void* pointer = nullptr;
                const std::size_t bytes = 1 + static_cast<std::size_t>((t * kRounds + i) % 97);
                if (cudaMalloc(&pointer, bytes) != cudaSuccess) {
                    return;
                }
                std::vector<unsigned char> host(bytes, static_cast<unsigned char>(t));
                (void)cudaMemcpy(pointer, host.data(), bytes, cudaMemcpyHostToDevice);
                (void)cudaFree(pointer);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(bytes_in_use(), start_bytes);
    EXPECT_EQ(allocation_count() - start_count, static_cast<std::uint64_t>(kThreads * kRounds));
}

}  // namespace
}  // namespace velloquarin::standin
