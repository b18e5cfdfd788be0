// Shared pieces of the stand-in's tests.
#pragma once

#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include "standin_controls.h"

namespace velloquarin::standin {

// Every test starts and ends with the default controls and no last error.
class StandinTest : public ::testing::Test {
protected:
    void SetUp() override { reset_controls(); }
    void TearDown() override { reset_controls(); }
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
