// Test controls of the stand-in device: fault injection and memory in use.
// Reachable from the C++ tests and, through a test-only module, from pytest.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cuda_runtime.h"

namespace velloquarin::standin {

// Device count reported by cudaGetDeviceCount (1 by default; negative counts
// as 0). With 0, cudaSetDevice fails with cudaErrorNoDevice; otherwise it
// still accepts only device 0, whatever the count.
void set_device_count(int count);
// Status returned by cudaGetDeviceCount and cudaSetDevice (cudaSuccess by default);
// the count is left untouched when it is not cudaSuccess.
void set_device_query_status(cudaError_t status);

// Bytes of device memory in live allocations, and their number.
std::uint64_t bytes_in_use();
std::uint64_t live_allocations();
// Total number of successful cudaMalloc calls since the process started
// (calls for 0 bytes allocate nothing and are not counted).
std::uint64_t allocation_count();

// Largest total of live allocations in bytes; 0 means the host's physical
// memory (default). A cudaMalloc beyond it fails with cudaErrorMemoryAllocation.
void set_memory_capacity(std::uint64_t bytes);
// Largest total of live allocations reached since the last reset.
std::uint64_t peak_bytes_in_use();
void reset_peak_bytes_in_use();

// Makes the n-th cudaMalloc from now fail with cudaErrorMemoryAllocation
// (n = 1: the next one; calls for 0 bytes are not counted); 0 disarms it.
void fail_nth_allocation(std::uint64_t n);

// Number of worker threads of the device (made on first use).
int worker_count();

// Restores every default (device count, statuses, capacity, injection),
// restarts the peak at the bytes in use and clears the calling thread's last
// error.
void reset_controls();

}  // namespace velloquarin::standin
