#include "cuda/core/device_algorithms.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include <thrust/copy.h>
#include <thrust/functional.h>
#include <thrust/iterator/transform_iterator.h>
#include <thrust/sequence.h>

#ifdef VELLOQUARIN_STANDIN
#include <thrust/reduce.h>
#include <thrust/scan.h>
#include <thrust/sort.h>
#include <thrust/system/cpp/execution_policy.h>
#include <thrust/transform_scan.h>

#include "standin_device_work.h"
#else
#include <cub/device/device_radix_sort.cuh>
#include <cub/device/device_reduce.cuh>
#include <cub/device/device_scan.cuh>
#include <cuda/functional>
#include <thrust/system/cuda/execution_policy.h>
#endif

namespace velloquarin::cuda {

namespace {

// The algorithm storage starts with the slot of a reduction's result, which
// the host copies back; 256 bytes keep what follows aligned like cudaMalloc.
constexpr std::uint64_t kResultSlotBytes = 256;

constexpr const char* kResultCopyFailed = "could not copy a CUDA algorithm result to the host";

std::uint64_t aligned(std::uint64_t bytes) {
    return (bytes + kResultSlotBytes - 1) / kResultSlotBytes * kResultSlotBytes;
}

struct WidenToInt64 {
    __host__ __device__ std::int64_t operator()(std::int32_t v) const { return static_cast<std::int64_t>(v); }
};

// Widened before the additions, so that the sums accumulate in int64.
auto widened(const std::int32_t* input) { return thrust::make_transform_iterator(input, WidenToInt64()); }

std::int32_t* result_slot(CudaContext& context) { return static_cast<std::int32_t*>(context.algorithm_storage); }

// Queues the copy of the result slot into the caller's host variable.
void queue_result_copy(std::int32_t* result, CudaContext& context) {
    check_cuda(cudaMemcpyAsync(result, result_slot(context), sizeof(*result), cudaMemcpyDeviceToHost, context.stream),
               kResultCopyFailed);
}

#ifdef VELLOQUARIN_STANDIN
// Temporary storage of one Thrust call from the context's algorithm storage,
// behind the result slot. Thrust's host merge sort takes four arrays for
// every merge and returns them in reverse order (about 65,000 blocks to sort
// 17,576 atoms with their periodic images), so blocks are stacked and a
// returned top block is reused at once. A block that does not fit while
// others are in use gets an allocation of its own; the storage grows, when
// nothing is in use and at the end of the call, to the deepest stack seen,
// so that the same call fits next time.
class StorageArena {
public:
    using value_type = char;

    explicit StorageArena(CudaContext& context) : context_(context) {}

    char* allocate(std::ptrdiff_t count) {
        const std::uint64_t bytes = aligned(static_cast<std::uint64_t>(count));
        if (blocks_.empty() && top_ + bytes > context_.algorithm_storage.bytes()) {
            grow_to(std::max(deepest_, top_ + bytes));
        }
        Block block{top_, bytes, {}, false};
        const bool spill = (!blocks_.empty() && blocks_.back().spill.get() != nullptr) ||
                           top_ + bytes > context_.algorithm_storage.bytes();
        if (spill) {
            block.spill.ensure(bytes, kAlgorithmStorageGrowth);
        }
        top_ += bytes;
        deepest_ = std::max(deepest_, top_);
        blocks_.push_back(std::move(block));
        return address(blocks_.back());
    }

    void deallocate(char* pointer, std::size_t) noexcept {
        for (auto block = blocks_.rbegin(); block != blocks_.rend(); ++block) {
            if (address(*block) == pointer) {
                block->returned = true;
                break;
            }
        }
        while (!blocks_.empty() && blocks_.back().returned) {
            top_ = blocks_.back().offset;
            blocks_.pop_back();
        }
    }

    void finish() { grow_to(deepest_); }

private:
    struct Block {
        std::uint64_t offset;
        std::uint64_t bytes;
        DeviceAllocation<std::byte> spill;  // empty when the block lies in the storage
        bool returned;
    };

    char* address(const Block& block) const {
        return block.spill.get() != nullptr ? static_cast<char*>(block.spill)
                                            : static_cast<char*>(context_.algorithm_storage) + block.offset;
    }

    void grow_to(std::uint64_t bytes) {
        if (bytes > context_.algorithm_storage.bytes()) {
            context_.ensure_algorithm_storage(bytes);
        }
    }

    CudaContext& context_;
    std::uint64_t top_ = kResultSlotBytes;
    std::uint64_t deepest_ = kResultSlotBytes;
    std::vector<Block> blocks_;
};

// Runs `algorithm` with Thrust's host system over the context's storage,
// grown first to the `expected` bytes the call will take; the stand-in counts
// it as device work.
template <class Algorithm>
void run_algorithm(CudaContext& context, Algorithm algorithm, std::uint64_t expected = 0) {
    context.ensure_algorithm_storage(kResultSlotBytes + expected);
    const standin::DeviceAlgorithmScope scope;
    StorageArena arena(context);
    algorithm(thrust::cpp::par(arena));
    arena.finish();
}

template <class Algorithm>
void run_fill(CudaContext& context, Algorithm algorithm) {
    run_algorithm(context, algorithm);
}

// Sums accumulate in the output's type.
template <class Input, class Output>
void inclusive_sum(Input input, Output* output, std::int64_t count, CudaContext& context) {
    run_algorithm(context, [&](auto policy) {
        thrust::inclusive_scan(policy, input, input + count, output, thrust::plus<Output>());
    });
}

template <class Input, class Output>
void exclusive_sum(Input input, Output* output, std::int64_t count, CudaContext& context) {
    run_algorithm(context, [&](auto policy) {
        thrust::exclusive_scan(policy, input, input + count, output, Output{0}, thrust::plus<Output>());
    });
}

// Thrust's host sort compares whole keys, where the GPU's radix passes sort
// only the bits of radix_key_bits(key_bound): a key outside [0, key_bound)
// would be mis-sorted there and sorted right here, so here it is refused.
constexpr const char* kSortKeyOutsideBound = "CUDA sort key outside its key bound";

void require_keys_within_bound(const std::int32_t* keys, std::int64_t count, std::int64_t key_bound) {
    if (radix_key_bits(key_bound) == 8 * static_cast<int>(sizeof(std::int32_t))) {
        return;  // every int32 key sorts on all of its bits
    }
    for (std::int64_t i = 0; i < count; ++i) {
        if (keys[i] < 0 || keys[i] >= key_bound) {
            throw std::logic_error(kSortKeyOutsideBound);
        }
    }
}

// Thrust's sequential radix sort (CCCL 3.0) encodes negative int32 keys as
// larger than every positive one; an ordering of our own takes its stable
// merge sort instead.
struct AscendingKeys {
    bool operator()(std::int32_t a, std::int32_t b) const { return a < b; }
};
#else
constexpr const char* kAlgorithmFailed = "CUDA device algorithm failed";

// CUB's two phases: the size of the temporary storage, then the run in
// storage of that size. It follows the result slot and `reserved` bytes of
// the caller's own, which start right after the slot.
template <class Algorithm>
void run_algorithm(CudaContext& context, Algorithm algorithm, std::uint64_t reserved = 0) {
    std::size_t bytes = 0;
    check_cuda(algorithm(nullptr, bytes), kAlgorithmFailed);
    auto* storage = static_cast<std::byte*>(context.ensure_algorithm_storage(kResultSlotBytes + reserved + bytes));
    check_cuda(algorithm(storage + kResultSlotBytes + reserved, bytes), kAlgorithmFailed);
}

// Thrust's fills need no temporary storage; the no-sync policy leaves the
// host free once they are queued.
template <class Algorithm>
void run_fill(CudaContext& context, Algorithm algorithm) {
    context.ensure_algorithm_storage(0);
    algorithm(thrust::cuda::par_nosync.on(context.stream));
}

// Sums accumulate in the input's value type.
template <class Input, class Output>
void inclusive_sum(Input input, Output* output, std::int64_t count, CudaContext& context) {
    run_algorithm(context, [&](void* storage, std::size_t& bytes) {
        return cub::DeviceScan::InclusiveSum(storage, bytes, input, output, count, context.stream);
    });
}

template <class Input, class Output>
void exclusive_sum(Input input, Output* output, std::int64_t count, CudaContext& context) {
    run_algorithm(context, [&](void* storage, std::size_t& bytes) {
        return cub::DeviceScan::ExclusiveSum(storage, bytes, input, output, count, context.stream);
    });
}
#endif

}  // namespace

void inclusive_scan(const std::int32_t* input, std::int64_t* output, std::int64_t count, CudaContext& context) {
    if (count > 0) {
        inclusive_sum(widened(input), output, count, context);
    }
}

void inclusive_scan(const std::int64_t* input, std::int64_t* output, std::int64_t count, CudaContext& context) {
    if (count > 0) {
        inclusive_sum(input, output, count, context);
    }
}

void exclusive_scan(const std::int32_t* input, std::int64_t* output, std::int64_t count, CudaContext& context) {
    if (count > 0) {
        exclusive_sum(widened(input), output, count, context);
    }
}

void exclusive_scan(const std::int32_t* input, std::int32_t* output, std::int64_t count, CudaContext& context) {
    if (count > 0) {
        exclusive_sum(input, output, count, context);
    }
}

int radix_key_bits(std::int64_t key_bound) {
    constexpr int kKeyBits = 8 * sizeof(std::int32_t);
    if (key_bound <= 0 || key_bound > (std::int64_t{1} << (kKeyBits - 1))) {
        return kKeyBits;
    }
    int bits = 1;
    while (bits < kKeyBits && (std::int64_t{1} << bits) < key_bound) {
        ++bits;
    }
    return bits;
}

bool radix_sort_fits_int32_offsets(std::int64_t count) { return count <= std::numeric_limits<std::int32_t>::max(); }

void maximum(const std::int32_t* input, std::int64_t count, std::int32_t initial, std::int32_t* result,
             CudaContext& context) {
    if (count <= 0) {
        *result = initial;
        return;
    }
    maximum_on_device(input, count, initial, nullptr, context);
    queue_result_copy(result, context);
}

#ifdef VELLOQUARIN_STANDIN
// A null `device_result` is the result slot, valid once the storage has grown.
void maximum_on_device(const std::int32_t* input, std::int64_t count, std::int32_t initial, std::int32_t* device_result,
                       CudaContext& context) {
    std::int32_t largest = initial;
    run_algorithm(context, [&](auto policy) {
        largest = thrust::reduce(policy, input, input + std::max<std::int64_t>(count, 0), initial,
                                 thrust::maximum<std::int32_t>());
    });
    // Where the GPU's reduction leaves it.
    *(device_result != nullptr ? device_result : result_slot(context)) = largest;
}

void stable_sort_by_key(std::int32_t* keys, std::int32_t* values, std::int64_t count, std::int64_t key_bound,
                        CudaContext& context) {
    if (count > 0) {
        // The deepest stack of the merge sort is its last merge: both halves
        // of the keys and of the values.
        const std::uint64_t half = aligned((static_cast<std::uint64_t>(count) + 1) / 2 * sizeof(std::int32_t));
        run_algorithm(
            context,
            [&](auto policy) {
                require_keys_within_bound(keys, count, key_bound);
                thrust::stable_sort_by_key(policy, keys, keys + count, values, AscendingKeys());
            },
            4 * half);
    }
}
#else
// A null `device_result` is the result slot, valid once the storage has grown.
void maximum_on_device(const std::int32_t* input, std::int64_t count, std::int32_t initial, std::int32_t* device_result,
                       CudaContext& context) {
    // CUB writes `initial` for no values.
    const std::int64_t items = std::max<std::int64_t>(count, 0);
    run_algorithm(context, [&](void* storage, std::size_t& bytes) {
        std::int32_t* output = device_result;
        if (output == nullptr) {
            output = storage == nullptr ? nullptr : result_slot(context);
        }
        return cub::DeviceReduce::Reduce(storage, bytes, input, output, items, ::cuda::maximum<std::int32_t>(), initial,
                                         context.stream);
    });
}

void stable_sort_by_key(std::int32_t* keys, std::int32_t* values, std::int64_t count, std::int64_t key_bound,
                        CudaContext& context) {
    if (count <= 0) {
        return;
    }
    // Radix sort is stable. It ping-pongs between the arrays and alternates
    // that follow the result slot; the sorted pairs are copied back when the
    // passes end in the alternates. Only the bits of the key range are
    // sorted (about 17 for the cells of 17,576 atoms, three passes where 32
    // bits take four), with 32-bit offsets where the count fits them.
    const std::uint64_t alternate_bytes = aligned(static_cast<std::uint64_t>(count) * sizeof(std::int32_t));
    const int end_bit = radix_key_bits(key_bound);
    const bool int32_offsets = radix_sort_fits_int32_offsets(count);
    cub::DoubleBuffer<std::int32_t> sorted_keys(keys, nullptr);
    cub::DoubleBuffer<std::int32_t> sorted_values(values, nullptr);
    run_algorithm(
        context,
        [&](void* storage, std::size_t& bytes) {
            if (storage != nullptr) {
                auto* alternates = static_cast<std::byte*>(context.algorithm_storage) + kResultSlotBytes;
                sorted_keys = cub::DoubleBuffer<std::int32_t>(keys, reinterpret_cast<std::int32_t*>(alternates));
                sorted_values = cub::DoubleBuffer<std::int32_t>(
                    values, reinterpret_cast<std::int32_t*>(alternates + alternate_bytes));
            }
            if (int32_offsets) {
                return cub::DeviceRadixSort::SortPairs(storage, bytes, sorted_keys, sorted_values,
                                                       static_cast<std::int32_t>(count), 0, end_bit, context.stream);
            }
            return cub::DeviceRadixSort::SortPairs(storage, bytes, sorted_keys, sorted_values, count, 0, end_bit,
                                                   context.stream);
        },
        2 * alternate_bytes);
    const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(std::int32_t);
    if (sorted_keys.Current() != keys) {
        check_cuda(cudaMemcpyAsync(keys, sorted_keys.Current(), bytes, cudaMemcpyDeviceToDevice, context.stream),
                   kAlgorithmFailed);
    }
    if (sorted_values.Current() != values) {
        check_cuda(cudaMemcpyAsync(values, sorted_values.Current(), bytes, cudaMemcpyDeviceToDevice, context.stream),
                   kAlgorithmFailed);
    }
}
#endif

void sequence(std::int32_t* output, std::int64_t count, CudaContext& context) {
    if (count > 0) {
        run_fill(context, [&](auto policy) { thrust::sequence(policy, output, output + count); });
    }
}

void copy(const std::int32_t* input, std::int32_t* output, std::int64_t count, CudaContext& context) {
    if (count > 0) {
        run_fill(context, [&](auto policy) { thrust::copy(policy, input, input + count, output); });
    }
}

}  // namespace velloquarin::cuda
