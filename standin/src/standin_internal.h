// What the parts of the stand-in share with each other and nobody else.
#pragma once

#include "cuda_runtime.h"

namespace velloquarin::standin::detail {

// Records a failed status as the calling thread's last error; returns it.
cudaError_t fail(cudaError_t status);

// Streams: the null stream and every created, not yet destroyed handle.
bool is_live_stream(cudaStream_t stream);

// Returns when every launch that had started before the call has finished
// (cudaFree synchronizes the device, whichever host thread launched).
void wait_for_running_launches();

// Reset parts of reset_controls.
void reset_device_controls();
void reset_memory_controls();

}  // namespace velloquarin::standin::detail
