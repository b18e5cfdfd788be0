// Device-wide scans, reductions, fills, copies and sorts on a stream: Thrust
// and CUB on the GPU, Thrust's host system in the host build. Each call
// returns when its work on the stream has finished.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace velloquarin::cuda {

// Scans of int32 counts accumulate in int64.
void inclusive_scan(const std::int32_t* input, std::int64_t* output, std::int64_t count, cudaStream_t stream);
void inclusive_scan(const std::int64_t* input, std::int64_t* output, std::int64_t count, cudaStream_t stream);
void exclusive_scan(const std::int32_t* input, std::int64_t* output, std::int64_t count, cudaStream_t stream);
// int32 offsets of int32 counts whose total the caller has bounded to int32.
void exclusive_scan(const std::int32_t* input, std::int32_t* output, std::int64_t count, cudaStream_t stream);
std::int32_t maximum(const std::int32_t* input, std::int64_t count, std::int32_t initial, cudaStream_t stream);
void sequence(std::int32_t* output, std::int64_t count, cudaStream_t stream);
void copy(const std::int32_t* input, std::int32_t* output, std::int64_t count, cudaStream_t stream);
// Stable sort of the values by their keys.
void stable_sort_by_key(std::int32_t* keys, std::int32_t* values, std::int64_t count, cudaStream_t stream);

}  // namespace velloquarin::cuda
