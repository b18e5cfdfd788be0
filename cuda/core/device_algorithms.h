// Device-wide scans, reductions, fills, copies and sorts, queued on the
// context's stream: CUB (and Thrust's fills) on the GPU, Thrust's host system
// in the host build. Temporary storage comes from the context's grow-only
// algorithm storage, so a repeated call of the same size allocates nothing.
// No call waits for the stream: a result is ready for the host after its
// next synchronisation with the stream.
#pragma once

#include <cstdint>

#include "cuda/core/context.h"

namespace velloquarin::cuda {

// Scans of int32 counts accumulate in int64; input and output may be the same array.
void inclusive_scan(const std::int32_t* input, std::int64_t* output, std::int64_t count, CudaContext& context);
void inclusive_scan(const std::int64_t* input, std::int64_t* output, std::int64_t count, CudaContext& context);
void exclusive_scan(const std::int32_t* input, std::int64_t* output, std::int64_t count, CudaContext& context);
// int32 offsets of int32 counts whose total the caller has bounded to int32.
void exclusive_scan(const std::int32_t* input, std::int32_t* output, std::int64_t count, CudaContext& context);
// The largest of `initial` and the values, copied into the host variable
// `result`, which holds it once the host has synchronised with the stream
// (at once when there are no values). The copy is a wait on a GPU.
void maximum(const std::int32_t* input, std::int64_t count, std::int32_t initial, std::int32_t* result,
             CudaContext& context);
// As maximum, into device memory at `device_result`, for a caller that
// downloads it with other values in one copy.
void maximum_on_device(const std::int32_t* input, std::int64_t count, std::int32_t initial, std::int32_t* device_result,
                       CudaContext& context);
void sequence(std::int32_t* output, std::int64_t count, CudaContext& context);
void copy(const std::int32_t* input, std::int32_t* output, std::int64_t count, CudaContext& context);
// Stable sort of the values by their keys, which the caller knows to lie in
// [0, key_bound); a key outside it is the caller's error (the radix passes
// sort only the bits of radix_key_bits(key_bound)). A key_bound of 0 or
// less sorts all 32 bits.
void stable_sort_by_key(std::int32_t* keys, std::int32_t* values, std::int64_t count, std::int64_t key_bound,
                        CudaContext& context);

// The radix bits of keys in [0, key_bound): those of key_bound - 1, at least
// one; 32 for a bound of 0 or less or above 2^31 (every int32 key).
int radix_key_bits(std::int64_t key_bound);
// Whether a sort of `count` items runs CUB's kernels with 32-bit offsets.
bool radix_sort_fits_int32_offsets(std::int64_t count);

}  // namespace velloquarin::cuda
