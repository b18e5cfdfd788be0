// What the parts of the stand-in share with each other and nobody else.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "cuda_runtime.h"
#include "standin_controls.h"

namespace velloquarin::standin::detail {

// Records a failed status as the calling thread's last error; returns it.
cudaError_t fail(cudaError_t status);

// The test modes of standin_controls.h, read at every launch and copy.
struct Modes {
    std::atomic<ThreadOrder> thread_order{ThreadOrder::index};
    std::atomic<std::uint64_t> shuffle_seed{0};
    std::atomic<bool> shared_memory_poison{false};
    std::atomic<bool> delayed_copies{false};
    std::atomic<bool> unordered_legacy_stream{false};
    std::atomic<bool> kernel_pointer_checks{false};
};
Modes& modes();

// Streams: the null stream and every created, not yet destroyed handle.
bool is_live_stream(cudaStream_t stream);

// Work that a test mode holds back in a stream's queue until the host
// synchronizes with the stream (or the runtime orders it otherwise).
class QueuedWork {
public:
    virtual ~QueuedWork() = default;
    virtual void complete() = 0;
};

enum class Issue { now, queued };
// Called before work is issued on a live `stream`: first completes what the
// runtime runs before it (a blocking stream waits for the legacy stream),
// then says whether the work runs now or waits in the stream's queue (work on
// the legacy stream while it is unordered).
Issue issue_on(cudaStream_t stream);
// Appends to the queue of a live stream.
void enqueue(cudaStream_t stream, std::unique_ptr<QueuedWork> work);
// Completes the queue of a live stream, as when the host synchronizes with it;
// for the legacy stream, also the queues of the blocking streams.
void complete_stream(cudaStream_t stream);
// Completes every queue (cudaFree waits for the device).
void complete_all_streams();

// Whether `address` points into, or just past, a live device allocation.
bool is_device_address(const void* address);

// Returns when every launch that had started before the call has finished
// (cudaFree synchronizes the device, whichever host thread launched).
void wait_for_running_launches();
// Runs a checked launch on the pool now (a queued launch when it completes).
void run_launch(dim3 grid, dim3 block, KernelBody& body);

// The counters of standin_controls.h; every count does nothing while
// counting is off.
enum class CopyDirection { host_to_host, host_to_device, device_to_host, device_to_device };
void count_allocation();
void count_free();
void count_host_wait();
// Work issued on `stream` (a launch, a clear, a copy into device memory):
// the host's next synchronisation with it waits.
void count_stream_work(cudaStream_t stream);
// A device-to-host cudaMemcpyAsync on `stream`: it returns once it has
// landed, so the host has waited and the stream is idle.
void count_device_to_host_wait(cudaStream_t stream);
// cudaStreamSynchronize: a wait unless the stream is idle since the last one.
void count_stream_wait(cudaStream_t stream);
void count_copy(CopyDirection direction, std::uint64_t bytes);
void count_memset(std::uint64_t bytes);
void count_launch(std::uint64_t threads);

// Adds the wall time from its construction to its destruction to one of the
// time counters, if counting was on when it was made.
enum class TimedWork { kernel, memset, algorithm };
class WorkTimer {
public:
    explicit WorkTimer(TimedWork work);
    ~WorkTimer();
    WorkTimer(const WorkTimer&) = delete;
    WorkTimer& operator=(const WorkTimer&) = delete;

private:
    TimedWork work_;
    bool counted_;
    std::chrono::steady_clock::time_point start_;
};

// The armed fault_nth_launch: true for the launch that faults (it then does
// not run). The fault's status for a call that waits for the device (which
// makes it seen), and for the other calls once it has been seen; else
// cudaSuccess.
bool take_launch_fault();
cudaError_t device_fault_at_wait();
cudaError_t device_fault_seen();

// Reset parts of reset_controls.
void reset_device_controls();
void reset_fault_controls();
void reset_memory_controls();
void reset_modes();

}  // namespace velloquarin::standin::detail
