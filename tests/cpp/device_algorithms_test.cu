// The Thrust/CUB wrapper on device memory and a context, against host
// references; its temporary storage and its waits, by the stand-in's counters.
#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "cuda/core/device_algorithms.h"
#include "expect_error.h"
#include "standin_device_arrays.h"
#include "standin_test_support.h"

namespace velloquarin::cuda {
namespace {

constexpr std::int32_t kLargeCount = 1 << 30;

std::vector<std::int32_t> random_counts(std::size_t count, std::int32_t low, std::int32_t high, unsigned int seed) {
    std::mt19937 generator(seed);
    std::uniform_int_distribution<std::int32_t> distribution(low, high);
    std::vector<std::int32_t> values(count);
    for (auto& value : values) {
        value = distribution(generator);
    }
    return values;
}

// Offsets widened before they are added, as the reference for every scan.
std::vector<std::int64_t> inclusive_sums(const std::vector<std::int32_t>& counts) {
    std::vector<std::int64_t> sums(counts.size());
    std::int64_t running = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        running += counts[i];
        sums[i] = running;
    }
    return sums;
}

std::vector<std::int64_t> exclusive_sums(const std::vector<std::int32_t>& counts) {
    std::vector<std::int64_t> sums(counts.size());
    std::int64_t running = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        sums[i] = running;
        running += counts[i];
    }
    return sums;
}

class DeviceAlgorithmsTest : public standin::StandinTest {
protected:
    CudaContext context{0};
    cudaStream_t stream = context.stream;
};

// The largest value, read after the synchronisation that makes it valid.
std::int32_t synchronized_maximum(const std::int32_t* input, std::int64_t count, std::int32_t initial,
                                  CudaContext& context) {
    std::int32_t result = 0;
    maximum(input, count, initial, &result, context);
    context.synchronize();
    return result;
}

TEST_F(DeviceAlgorithmsTest, ScansOfInt32CountsAccumulatePastInt32) {
    // Four counts of 2^30 reach 2^32: an int32 accumulator would wrap twice.
    std::vector<std::int32_t> counts{kLargeCount, 5, kLargeCount, kLargeCount, 0, kLargeCount, 7};
    auto input = upload(counts, stream);
    auto output = unfilled_array<std::int64_t>(counts.size());

    inclusive_scan(input.get(), output.get(), counts.size(), context);
    const std::vector<std::int64_t> inclusive = download<std::int64_t>(output, counts.size(), stream);
    EXPECT_EQ(inclusive, inclusive_sums(counts));
    EXPECT_EQ(inclusive.back(), 4ll * kLargeCount + 12);

    exclusive_scan(input.get(), output.get(), counts.size(), context);
    const std::vector<std::int64_t> exclusive = download<std::int64_t>(output, counts.size(), stream);
    EXPECT_EQ(exclusive, exclusive_sums(counts));
    EXPECT_EQ(exclusive.front(), 0);
    EXPECT_EQ(exclusive.back(), 4ll * kLargeCount + 5);
}

TEST_F(DeviceAlgorithmsTest, ScansOfManyCounts) {
    const std::vector<std::int32_t> counts = random_counts(300001, 0, 20000, 3);
    auto input = upload(counts, stream);
    auto output = unfilled_array<std::int64_t>(counts.size());
    inclusive_scan(input.get(), output.get(), counts.size(), context);
    EXPECT_EQ(download<std::int64_t>(output, counts.size(), stream), inclusive_sums(counts));
    exclusive_scan(input.get(), output.get(), counts.size(), context);
    EXPECT_EQ(download<std::int64_t>(output, counts.size(), stream), exclusive_sums(counts));

    // int32 offsets, for totals the caller has bounded: the first 100000 counts stay below 2^31.
    constexpr std::int64_t kBounded = 100000;
    const std::vector<std::int32_t> bounded(counts.begin(), counts.begin() + kBounded);
    auto narrow = unfilled_array<std::int32_t>(kBounded);
    exclusive_scan(input.get(), narrow.get(), kBounded, context);
    const std::vector<std::int32_t> offsets = download<std::int32_t>(narrow, kBounded, stream);
    const std::vector<std::int64_t> expected = exclusive_sums(bounded);
    ASSERT_LT(expected.back() + bounded.back(), std::int64_t{std::numeric_limits<std::int32_t>::max()});
    EXPECT_TRUE(std::equal(offsets.begin(), offsets.end(), expected.begin()));
}

TEST_F(DeviceAlgorithmsTest, InclusiveScanOfInt64) {
    const std::vector<std::int64_t> values{std::int64_t{1} << 40, -3, std::int64_t{1} << 40, 9,
                                           -(std::int64_t{1} << 41)};
    auto input = upload(values, stream);
    auto output = unfilled_array<std::int64_t>(values.size());
    inclusive_scan(input.get(), output.get(), values.size(), context);
    EXPECT_EQ(download<std::int64_t>(output, values.size(), stream),
              (std::vector<std::int64_t>{std::int64_t{1} << 40, (std::int64_t{1} << 40) - 3,
                                         (std::int64_t{1} << 41) - 3, (std::int64_t{1} << 41) + 6, 6}));
}

TEST_F(DeviceAlgorithmsTest, Maximum) {
    const std::vector<std::int32_t> values{-5, 17, -200, 16, 17, 3};
    auto input = upload(values, stream);
    EXPECT_EQ(synchronized_maximum(input.get(), values.size(), 0, context), 17);
    EXPECT_EQ(synchronized_maximum(input.get(), values.size(), 40, context), 40);
    EXPECT_EQ(synchronized_maximum(input.get(), 1, std::numeric_limits<std::int32_t>::min(), context), -5);
    const std::vector<std::int32_t> many = random_counts(100000, -1000000, 1000000, 5);
    auto large = upload(many, stream);
    EXPECT_EQ(synchronized_maximum(large.get(), many.size(), std::numeric_limits<std::int32_t>::min(), context),
              *std::max_element(many.begin(), many.end()));
}

TEST_F(DeviceAlgorithmsTest, SequenceAndCopy) {
    constexpr std::int64_t kCount = 70000;
    auto sequence_array = unfilled_array<std::int32_t>(kCount);
    sequence(sequence_array.get(), kCount, context);
    std::vector<std::int32_t> expected(kCount);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(download<std::int32_t>(sequence_array, kCount, stream), expected);

    const std::vector<std::int32_t> values = random_counts(kCount, -50, 50, 8);
    auto input = upload(values, stream);
    auto output = unfilled_array<std::int32_t>(kCount);
    copy(input.get(), output.get(), kCount, context);
    EXPECT_EQ(download<std::int32_t>(output, kCount, stream), values);
}

// The keys sorted stably, and their input positions in that order.
void expect_stable_sort(const std::vector<std::int32_t>& keys, std::int64_t key_bound, CudaContext& context) {
    cudaStream_t stream = context.stream;
    std::vector<std::int32_t> values(keys.size());
    std::iota(values.begin(), values.end(), 0);
    auto device_keys = upload(keys, stream);
    auto device_values = upload(values, stream);
    stable_sort_by_key(device_keys.get(), device_values.get(), keys.size(), key_bound, context);

    std::vector<std::int32_t> order(keys.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&keys](std::int32_t a, std::int32_t b) { return keys[a] < keys[b]; });
    std::vector<std::int32_t> sorted_keys(keys.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        sorted_keys[i] = keys[order[i]];
    }
    EXPECT_EQ(download<std::int32_t>(device_keys, keys.size(), stream), sorted_keys);
    EXPECT_EQ(download<std::int32_t>(device_values, keys.size(), stream), order);
}

TEST_F(DeviceAlgorithmsTest, StableSortKeepsTheOrderOfEqualKeys) {
    // Few distinct keys, negatives included (all 32 bits); the values record the input order.
    expect_stable_sort(random_counts(50000, -20, 20, 13), 0, context);
}

TEST_F(DeviceAlgorithmsTest, StableSortOfTheBitsOfAKeyRange) {
    // Cell indices below the bound, the top one included: 2^17 needs 17
    // bits, one more cell 18; a single cell sorts on one bit.
    for (const std::int64_t bound : {std::int64_t{1}, std::int64_t{1} << 17, (std::int64_t{1} << 17) + 1}) {
        SCOPED_TRACE(bound);
        std::vector<std::int32_t> keys = random_counts(20000, 0, static_cast<std::int32_t>(bound - 1), 5);
        keys[17] = keys[4000] = keys[19999] = static_cast<std::int32_t>(bound - 1);
        expect_stable_sort(keys, bound, context);
    }
}

// The GPU sorts only the bits below the bound, so a key outside [0, bound)
// would be mis-sorted there: here it is refused before anything moves.
TEST_F(DeviceAlgorithmsTest, StableSortRefusesKeysOutsideTheirBound) {
    struct Case {
        std::int64_t bound;
        std::int32_t key;
    };
    const std::int32_t int32_max = std::numeric_limits<std::int32_t>::max();
    for (const Case& c : {Case{1, 1}, Case{1, -1}, Case{17576, 17576}, Case{17576, 32768}, Case{17576, -5},
                          Case{std::int64_t{1} << 31, -1}}) {
        SCOPED_TRACE(testing::Message() << c.bound << " " << c.key);
        std::vector<std::int32_t> keys(300, 0);
        keys[211] = c.key;
        const std::vector<std::int32_t> values = random_counts(300, 0, 99, 3);
        auto device_keys = upload(keys, stream);
        auto device_values = upload(values, stream);
        VQ_EXPECT_ERROR(std::logic_error,
                        stable_sort_by_key(device_keys.get(), device_values.get(), keys.size(), c.bound, context),
                        "CUDA sort key outside its key bound");
        EXPECT_EQ(download<std::int32_t>(device_keys, keys.size(), stream), keys);
        EXPECT_EQ(download<std::int32_t>(device_values, keys.size(), stream), values);
    }
    // The top of a range, and bounds that sort all 32 bits, take any key in it.
    expect_stable_sort({int32_max - 1, 0, int32_max - 1}, std::int64_t{1} << 31, context);
    expect_stable_sort({int32_max, -7, 0}, 0, context);
    expect_stable_sort({int32_max, -7, 0}, (std::int64_t{1} << 31) + 1, context);
}

TEST_F(DeviceAlgorithmsTest, RadixPassesCoverTheKeyRangeWithOffsetsThatFit) {
    const std::vector<std::pair<std::int64_t, int>> bits{
        {1, 1},
        {2, 1},
        {3, 2},
        {4, 2},
        {5, 3},
        {17576, 15},
        {1 << 17, 17},
        {(1 << 17) + 1, 18},
        {std::int64_t{1} << 31, 31},
        {(std::int64_t{1} << 31) + 1, 32},
        {0, 32},
        {-4, 32},
        {std::numeric_limits<std::int64_t>::max(), 32},
    };
    for (const auto& [bound, expected] : bits) {
        EXPECT_EQ(radix_key_bits(bound), expected) << bound;
    }
    const std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();
    EXPECT_TRUE(radix_sort_fits_int32_offsets(1));
    EXPECT_TRUE(radix_sort_fits_int32_offsets(int32_max));
    EXPECT_FALSE(radix_sort_fits_int32_offsets(int32_max + 1));
    EXPECT_FALSE(radix_sort_fits_int32_offsets(std::int64_t{1} << 40));
}

TEST_F(DeviceAlgorithmsTest, EmptyRangesTouchNothing) {
    EXPECT_NO_THROW(inclusive_scan(static_cast<const std::int32_t*>(nullptr), nullptr, 0, context));
    EXPECT_NO_THROW(
        exclusive_scan(static_cast<const std::int32_t*>(nullptr), static_cast<std::int64_t*>(nullptr), 0, context));
    std::int32_t largest = 0;
    maximum(nullptr, 0, -9, &largest, context);
    EXPECT_EQ(largest, -9);
    EXPECT_NO_THROW(sequence(nullptr, -1, context));
    EXPECT_NO_THROW(copy(nullptr, nullptr, 0, context));
    EXPECT_NO_THROW(stable_sort_by_key(nullptr, nullptr, 0, 1, context));
}

// The sorted pairs of `keys` with their input positions as values, sorted on
// the device, and the stand-in's counters of the sort.
struct CountedSort {
    std::vector<std::int32_t> keys;
    std::vector<std::int32_t> values;
    standin::DeviceCounters counted;
};

CountedSort counted_sort(const std::vector<std::int32_t>& keys, CudaContext& context) {
    std::vector<std::int32_t> order(keys.size());
    std::iota(order.begin(), order.end(), 0);
    auto device_keys = upload(keys, context.stream);
    auto device_values = upload(order, context.stream);
    standin::reset_counters();
    standin::set_counting(true);
    stable_sort_by_key(device_keys.get(), device_values.get(), keys.size(), 0, context);
    standin::set_counting(false);
    CountedSort sorted{{}, {}, standin::counters()};
    sorted.keys = download<std::int32_t>(device_keys, keys.size(), context.stream);
    sorted.values = download<std::int32_t>(device_values, keys.size(), context.stream);
    return sorted;
}

TEST_F(DeviceAlgorithmsTest, StorageGrowsOnTheFirstCallOnlyAndNothingWaits) {
    const std::vector<std::int32_t> keys = random_counts(40000, -300, 300, 21);
    const CountedSort first = counted_sort(keys, context);
    EXPECT_GT(first.counted.allocations, 0u);
    const std::uint64_t held = context.algorithm_storage.bytes();
    EXPECT_GE(held, 2 * keys.size() * sizeof(std::int32_t));  // the merge sort's keys and values

    const CountedSort second = counted_sort(keys, context);
    EXPECT_EQ(second.counted.allocations + second.counted.frees + second.counted.host_waits, 0u);
    EXPECT_EQ(second.counted.algorithms, 1u);
    EXPECT_EQ(context.algorithm_storage.bytes(), held);
    EXPECT_EQ(second.keys, first.keys);
    EXPECT_EQ(second.values, first.values);

    // A smaller sort fits too; scans and the maximum take no storage of their own.
    const std::vector<std::int32_t> fewer(keys.begin(), keys.begin() + 1000);
    EXPECT_EQ(counted_sort(fewer, context).counted.allocations, 0u);
    auto input = upload(keys, stream);
    auto offsets = unfilled_array<std::int64_t>(keys.size());
    standin::set_counting(true);
    inclusive_scan(input.get(), offsets.get(), keys.size(), context);
    exclusive_scan(input.get(), offsets.get(), keys.size(), context);
    std::int32_t largest = 0;
    maximum(input.get(), keys.size(), 0, &largest, context);
    standin::set_counting(false);
    const standin::DeviceCounters counted = standin::counters();
    EXPECT_EQ(counted.allocations, 0u);
    // The maximum's copy into `largest`, the one wait on a GPU.
    EXPECT_EQ(counted.device_to_host_copies, 1u);
    EXPECT_EQ(counted.device_to_host_bytes, sizeof(std::int32_t));
    EXPECT_EQ(counted.host_waits, 1u);
    context.synchronize();
    EXPECT_EQ(largest, *std::max_element(keys.begin(), keys.end()));
}

TEST_F(DeviceAlgorithmsTest, MaximumOnTheDeviceCopiesNothingBack) {
    const std::vector<std::int32_t> values{4, 90, -7, 12};
    auto input = upload(values, stream);
    auto results = upload(std::vector<std::int32_t>{0, 0}, stream);
    maximum_on_device(input.get(), values.size(), 0, results.get(), context);  // grows the storage
    standin::set_counting(true);
    maximum_on_device(input.get(), values.size(), 0, results.get(), context);
    maximum_on_device(nullptr, 0, -9, results.get() + 1, context);  // no values: the initial one
    standin::set_counting(false);
    const standin::DeviceCounters counted = standin::counters();
    EXPECT_EQ(counted.device_to_host_copies + counted.host_waits + counted.allocations, 0u);
    EXPECT_EQ(download<std::int32_t>(results, 2, stream), (std::vector<std::int32_t>{90, -9}));
}

TEST_F(DeviceAlgorithmsTest, MaximumReachesTheHostAtTheSynchronization) {
    const std::vector<std::int32_t> values{4, 90, -7, 12};
    auto input = upload(values, stream);
    standin::set_delayed_device_to_host_copies(true);
    std::int32_t largest = 0;
    maximum(input.get(), values.size(), 0, &largest, context);
    EXPECT_EQ(largest, -1);  // poisoned until the copy lands
    context.synchronize();
    EXPECT_EQ(largest, 90);
}

TEST_F(DeviceAlgorithmsTest, FailedGrowthIsOutOfMemoryAndTheNextCallGrowsAgain) {
    const std::vector<std::int32_t> keys = random_counts(5000, -50, 50, 4);
    const std::vector<std::int32_t> order = [&keys] {
        std::vector<std::int32_t> expected(keys.size());
        std::iota(expected.begin(), expected.end(), 0);
        std::stable_sort(expected.begin(), expected.end(),
                         [&keys](std::int32_t a, std::int32_t b) { return keys[a] < keys[b]; });
        return expected;
    }();
    auto device_keys = upload(keys, stream);
    auto device_values = unfilled_array<std::int32_t>(keys.size());
    const std::uint64_t before = standin::bytes_in_use();
    // A fresh context, and one whose storage a smaller sort has grown: the
    // growth frees the old storage first and leaves none.
    for (const std::int64_t smaller : {0, 100}) {
        SCOPED_TRACE(smaller);
        CudaContext fresh(0);
        sequence(device_values.get(), smaller, fresh);
        stable_sort_by_key(device_keys.get(), device_values.get(), smaller, 0, fresh);
        standin::fail_nth_allocation(1);
        VQ_EXPECT_ERROR(CudaOutOfMemory,
                        stable_sort_by_key(device_keys.get(), device_values.get(), keys.size(), 0, fresh),
                        "could not allocate the CUDA algorithm storage: out of memory");
        standin::fail_nth_allocation(0);
        EXPECT_EQ(fresh.algorithm_storage.get(), nullptr);
        EXPECT_EQ(standin::bytes_in_use(), before);
        device_keys = upload(keys, stream);
        sequence(device_values.get(), keys.size(), fresh);
        stable_sort_by_key(device_keys.get(), device_values.get(), keys.size(), 0, fresh);
        EXPECT_EQ(download<std::int32_t>(device_values, keys.size(), fresh.stream), order);
    }
    EXPECT_EQ(standin::bytes_in_use(), before);
}

TEST_F(DeviceAlgorithmsTest, ClosedContextRefusesEveryAlgorithm) {
    auto values = upload(std::vector<std::int32_t>{3, 1, 2}, stream);
    auto offsets = unfilled_array<std::int64_t>(3);
    context.close();
    std::int32_t largest = 0;
    const char* closed = "CUDA execution context is closed";
    VQ_EXPECT_ERROR(std::runtime_error, inclusive_scan(values.get(), offsets.get(), 3, context), closed);
    VQ_EXPECT_ERROR(std::runtime_error, maximum(values.get(), 3, 0, &largest, context), closed);
    VQ_EXPECT_ERROR(std::runtime_error, sequence(values.get(), 3, context), closed);
    VQ_EXPECT_ERROR(std::runtime_error, stable_sort_by_key(values.get(), values.get(), 3, 4, context), closed);
}

}  // namespace
}  // namespace velloquarin::cuda
