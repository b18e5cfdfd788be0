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
// (n = 1: the next one; calls for 0 bytes are not counted), and the
// count - 1 after it as well (a growth retried at its exact size fails
// twice); n or count 0 disarms it.
void fail_nth_allocation(std::uint64_t n, std::uint64_t count = 1);

// Makes the n-th launch from now (of those that pass their checks) fault as
// a kernel does on a GPU: it does not run and returns no status. The host
// learns of it when it next waits for the device: cudaStreamSynchronize and
// cudaFree (which still frees) return `status` from then on, and so does
// cudaSetDevice once one of them has, as a GPU's context stays broken after
// a fault; until n = 0 disarms it or reset_controls runs. cudaMalloc and the
// copies see nothing of it.
void fault_nth_launch(std::uint64_t n, cudaError_t status = cudaErrorIllegalAddress);

// Number of worker threads of the device (made on first use).
int worker_count();

// Test modes that make the device as unforgiving as a GPU where a CPU can
// be. All are off by default; each catches a class of faults that running
// everything at call time, in index order, would hide.

// The byte of poisoned memory: NaN as float32 and float64, -1 as integers.
// Fresh device memory holds it too.
inline constexpr unsigned char kPoisonByte = 0xff;

// The order in which the threads of a block run between two barriers (index
// order by default), so that a missing __syncthreads() changes results.
// Shuffles are drawn from `seed`, the launch and the block.
enum class ThreadOrder { index, reversed, shuffled };
void set_thread_order(ThreadOrder order, std::uint64_t seed = 0);

// Every block starts with the __shared__ variables of its kernel's module
// poisoned, as undefined as on a GPU (otherwise they start zeroed and keep
// the previous block's data).
void set_shared_memory_poison(bool enabled);

// A device-to-host cudaMemcpyAsync poisons its destination and lands only
// when the host has synchronized with its stream: cudaStreamSynchronize,
// cudaStreamDestroy, cudaFree (which waits for the device) and, for the
// legacy and blocking streams, a synchronous copy to host memory. The source
// is read in stream order, at the call.
void set_delayed_device_to_host_copies(bool enabled);

// Work on the legacy default stream (cudaMemcpy to the device, copies, clears
// and launches on stream 0) waits in a queue until something orders it: a
// synchronization with the legacy stream, a synchronous copy to host memory,
// cudaFree, or work issued on a blocking stream. Non-blocking streams are not
// ordered after it, so their kernels see the destination poisoned. Sources
// in host memory are read at the call.
void set_unordered_legacy_stream(bool enabled);

// Every object-pointer argument of a launch must be null or point into (or
// just past) a live device allocation; otherwise the launch does not run and
// fails with cudaErrorIllegalAddress, naming the argument on stderr.
void set_kernel_pointer_checks(bool enabled);

// Counters of the device work, for the benchmarks and the tests of how a
// call is shaped. Off by default (each runtime call then only reads the
// switch); switching them on or off keeps what they have counted, and
// reset_counters sets them to zero; reset_controls does both.
struct DeviceCounters {
    std::uint64_t allocations = 0;  // successful cudaMalloc calls of more than 0 bytes
    std::uint64_t frees = 0;        // successful cudaFree calls of a live allocation
    // Calls that block the host until the device has finished earlier work,
    // as a GPU runs them: every device-to-host cudaMemcpyAsync (a copy into
    // pageable host memory returns only once it has landed), every
    // synchronous cudaMemcpy, every cudaFree, and every cudaStreamSynchronize
    // of a stream with work issued on it since the host last waited for it
    // (launches, clears, copies into device memory; a device algorithm makes
    // every stream busy). A synchronisation right after a device-to-host
    // copy, with nothing issued in between, returns at once and is not one.
    std::uint64_t host_waits = 0;
    // Successful copies of more than 0 bytes by direction, with their bytes;
    // host-to-host copies are not device work and are not counted.
    std::uint64_t host_to_device_copies = 0;
    std::uint64_t host_to_device_bytes = 0;
    std::uint64_t device_to_host_copies = 0;
    std::uint64_t device_to_host_bytes = 0;
    std::uint64_t device_to_device_copies = 0;
    std::uint64_t device_to_device_bytes = 0;
    std::uint64_t memsets = 0;  // successful cudaMemsetAsync calls of more than 0 bytes
    std::uint64_t memset_bytes = 0;
    std::uint64_t launches = 0;        // launches that passed their checks
    std::uint64_t launch_threads = 0;  // grid times block threads, summed over them
    // Wall time of the device's work: the kernels, the clears, and the
    // algorithms that run outside the runtime calls (standin_device_work.h).
    std::uint64_t kernel_nanoseconds = 0;
    std::uint64_t memset_nanoseconds = 0;
    std::uint64_t algorithms = 0;
    std::uint64_t algorithm_nanoseconds = 0;
};
void set_counting(bool enabled);
bool counting();
void reset_counters();
DeviceCounters counters();

// Restores every default (device count, statuses, capacity, injection, test
// modes, after completing the work they held back, counters off and zero), restarts the peak at the
// bytes in use and clears the calling thread's last error.
void reset_controls();

}  // namespace velloquarin::standin
