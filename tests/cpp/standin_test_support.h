// Shared pieces of the tests that run on the stand-in.
#pragma once

#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <cstdint>

#include "standin_controls.h"

namespace velloquarin::standin {

// Every test starts and ends with the default controls and no last error.
class StandinTest : public ::testing::Test {
protected:
    void SetUp() override { reset_controls(); }
    void TearDown() override { reset_controls(); }
};

// Counts the device memory a test takes from its start.
class DeviceMemoryTest : public StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        start_bytes = bytes_in_use();
        start_allocations = allocation_count();
    }

    std::uint64_t new_allocations() const { return allocation_count() - start_allocations; }
    std::uint64_t new_bytes() const { return bytes_in_use() - start_bytes; }

    std::uint64_t start_bytes = 0;
    std::uint64_t start_allocations = 0;
};

// A stream that is destroyed with the test.
class ScopedStream {
public:
    ScopedStream() { EXPECT_EQ(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking), cudaSuccess); }
    ~ScopedStream() { (void)cudaStreamDestroy(stream_); }
    ScopedStream(const ScopedStream&) = delete;
    ScopedStream& operator=(const ScopedStream&) = delete;
    cudaStream_t get() const { return stream_; }

private:
    cudaStream_t stream_ = nullptr;
};

}  // namespace velloquarin::standin
