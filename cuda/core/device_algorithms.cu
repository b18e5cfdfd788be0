#include "cuda/core/device_algorithms.h"

#include <thrust/copy.h>
#include <thrust/functional.h>
#include <thrust/reduce.h>
#include <thrust/scan.h>
#include <thrust/sequence.h>
#include <thrust/sort.h>
#include <thrust/transform_scan.h>

#include "cuda/core/context.h"

#ifdef VELLOQUARIN_STANDIN
#include <thrust/system/cpp/execution_policy.h>
#else
#include <thrust/execution_policy.h>
#include <thrust/system/cuda/execution_policy.h>
#endif

namespace velloquarin::cuda {

namespace {

#ifdef VELLOQUARIN_STANDIN
// Device memory of the stand-in is host memory.
auto on(cudaStream_t) { return thrust::cpp::par; }

// Thrust's sequential radix sort (CCCL 3.0) encodes negative int32 keys as
// larger than every positive one; an ordering of our own takes its stable
// merge sort instead.
struct AscendingKeys {
    bool operator()(std::int32_t a, std::int32_t b) const { return a < b; }
};
#else
auto on(cudaStream_t stream) { return thrust::cuda::par.on(stream); }
#endif

struct WidenToInt64 {
    __host__ __device__ std::int64_t operator()(std::int32_t v) const { return static_cast<std::int64_t>(v); }
};

void finish(cudaStream_t stream) { check_cuda(cudaStreamSynchronize(stream), "CUDA stream synchronization failed"); }

}  // namespace

void inclusive_scan(const std::int32_t* input, std::int64_t* output, std::int64_t count, cudaStream_t stream) {
    if (count <= 0) {
        return;
    }
    // Widened before the additions, so that the sums accumulate in int64.
    thrust::transform_inclusive_scan(on(stream), input, input + count, output, WidenToInt64(),
                                     thrust::plus<std::int64_t>());
    finish(stream);
}

void inclusive_scan(const std::int64_t* input, std::int64_t* output, std::int64_t count, cudaStream_t stream) {
    if (count <= 0) {
        return;
    }
    thrust::inclusive_scan(on(stream), input, input + count, output, thrust::plus<std::int64_t>());
    finish(stream);
}

void exclusive_scan(const std::int32_t* input, std::int64_t* output, std::int64_t count, cudaStream_t stream) {
    if (count <= 0) {
        return;
    }
    thrust::transform_exclusive_scan(on(stream), input, input + count, output, WidenToInt64(), std::int64_t{0},
                                     thrust::plus<std::int64_t>());
    finish(stream);
}

void exclusive_scan(const std::int32_t* input, std::int32_t* output, std::int64_t count, cudaStream_t stream) {
    if (count <= 0) {
        return;
    }
    thrust::exclusive_scan(on(stream), input, input + count, output, std::int32_t{0}, thrust::plus<std::int32_t>());
    finish(stream);
}

std::int32_t maximum(const std::int32_t* input, std::int64_t count, std::int32_t initial, cudaStream_t stream) {
    if (count <= 0) {
        return initial;
    }
    const std::int32_t result =
        thrust::reduce(on(stream), input, input + count, initial, thrust::maximum<std::int32_t>());
    finish(stream);
    return result;
}

void sequence(std::int32_t* output, std::int64_t count, cudaStream_t stream) {
    if (count <= 0) {
        return;
    }
    thrust::sequence(on(stream), output, output + count);
    finish(stream);
}

void copy(const std::int32_t* input, std::int32_t* output, std::int64_t count, cudaStream_t stream) {
    if (count <= 0) {
        return;
    }
    thrust::copy(on(stream), input, input + count, output);
    finish(stream);
}

void stable_sort_by_key(std::int32_t* keys, std::int32_t* values, std::int64_t count, cudaStream_t stream) {
    if (count <= 0) {
        return;
    }
#ifdef VELLOQUARIN_STANDIN
    thrust::stable_sort_by_key(on(stream), keys, keys + count, values, AscendingKeys());
#else
    // Arithmetic keys with the default order take CUB's radix sort on the GPU.
    thrust::stable_sort_by_key(on(stream), keys, keys + count, values);
#endif
    finish(stream);
}

}  // namespace velloquarin::cuda
