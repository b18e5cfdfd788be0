// The Thrust wrapper on device memory and a stream, against host references.
#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include "cuda/core/device_algorithms.h"
#include "expect_error.h"
#include "standin_device_arrays.h"
#include "standin_test_support.h"

namespace velloquarin::cuda {
namespace {

using standin::ScopedStream;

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
    ScopedStream stream;
};

TEST_F(DeviceAlgorithmsTest, ScansOfInt32CountsAccumulatePastInt32) {
    // Four counts of 2^30 reach 2^32: an int32 accumulator would wrap twice.
    std::vector<std::int32_t> counts{kLargeCount, 5, kLargeCount, kLargeCount, 0, kLargeCount, 7};
    auto input = upload(counts, stream.get());
    auto output = unfilled_array<std::int64_t>(counts.size());

    inclusive_scan(input.get(), output.get(), counts.size(), stream.get());
    const std::vector<std::int64_t> inclusive = download<std::int64_t>(output, counts.size(), stream.get());
    EXPECT_EQ(inclusive, inclusive_sums(counts));
    EXPECT_EQ(inclusive.back(), 4ll * kLargeCount + 12);

    exclusive_scan(input.get(), output.get(), counts.size(), stream.get());
    const std::vector<std::int64_t> exclusive = download<std::int64_t>(output, counts.size(), stream.get());
    EXPECT_EQ(exclusive, exclusive_sums(counts));
    EXPECT_EQ(exclusive.front(), 0);
    EXPECT_EQ(exclusive.back(), 4ll * kLargeCount + 5);
}

TEST_F(DeviceAlgorithmsTest, ScansOfManyCounts) {
    const std::vector<std::int32_t> counts = random_counts(300001, 0, 20000, 3);
    auto input = upload(counts, stream.get());
    auto output = unfilled_array<std::int64_t>(counts.size());
    inclusive_scan(input.get(), output.get(), counts.size(), stream.get());
    EXPECT_EQ(download<std::int64_t>(output, counts.size(), stream.get()), inclusive_sums(counts));
    exclusive_scan(input.get(), output.get(), counts.size(), stream.get());
    EXPECT_EQ(download<std::int64_t>(output, counts.size(), stream.get()), exclusive_sums(counts));

    // int32 offsets, for totals the caller has bounded: the first 100000 counts stay below 2^31.
    constexpr std::int64_t kBounded = 100000;
    const std::vector<std::int32_t> bounded(counts.begin(), counts.begin() + kBounded);
    auto narrow = unfilled_array<std::int32_t>(kBounded);
    exclusive_scan(input.get(), narrow.get(), kBounded, stream.get());
    const std::vector<std::int32_t> offsets = download<std::int32_t>(narrow, kBounded, stream.get());
    const std::vector<std::int64_t> expected = exclusive_sums(bounded);
    ASSERT_LT(expected.back() + bounded.back(), std::int64_t{std::numeric_limits<std::int32_t>::max()});
    EXPECT_TRUE(std::equal(offsets.begin(), offsets.end(), expected.begin()));
}

TEST_F(DeviceAlgorithmsTest, InclusiveScanOfInt64) {
    const std::vector<std::int64_t> values{std::int64_t{1} << 40, -3, std::int64_t{1} << 40, 9,
                                           -(std::int64_t{1} << 41)};
    auto input = upload(values, stream.get());
    auto output = unfilled_array<std::int64_t>(values.size());
    inclusive_scan(input.get(), output.get(), values.size(), stream.get());
    EXPECT_EQ(download<std::int64_t>(output, values.size(), stream.get()),
              (std::vector<std::int64_t>{std::int64_t{1} << 40, (std::int64_t{1} << 40) - 3,
                                         (std::int64_t{1} << 41) - 3, (std::int64_t{1} << 41) + 6, 6}));
}

TEST_F(DeviceAlgorithmsTest, Maximum) {
    const std::vector<std::int32_t> values{-5, 17, -200, 16, 17, 3};
    auto input = upload(values, stream.get());
    EXPECT_EQ(maximum(input.get(), values.size(), 0, stream.get()), 17);
    EXPECT_EQ(maximum(input.get(), values.size(), 40, stream.get()), 40);
    EXPECT_EQ(maximum(input.get(), 1, std::numeric_limits<std::int32_t>::min(), stream.get()), -5);
    const std::vector<std::int32_t> many = random_counts(100000, -1000000, 1000000, 5);
    auto large = upload(many, stream.get());
    EXPECT_EQ(maximum(large.get(), many.size(), std::numeric_limits<std::int32_t>::min(), stream.get()),
              *std::max_element(many.begin(), many.end()));
}

TEST_F(DeviceAlgorithmsTest, SequenceAndCopy) {
    constexpr std::int64_t kCount = 70000;
    auto sequence_array = unfilled_array<std::int32_t>(kCount);
    sequence(sequence_array.get(), kCount, stream.get());
    std::vector<std::int32_t> expected(kCount);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(download<std::int32_t>(sequence_array, kCount, stream.get()), expected);

    const std::vector<std::int32_t> values = random_counts(kCount, -50, 50, 8);
    auto input = upload(values, stream.get());
    auto output = unfilled_array<std::int32_t>(kCount);
    copy(input.get(), output.get(), kCount, stream.get());
    EXPECT_EQ(download<std::int32_t>(output, kCount, stream.get()), values);
}

TEST_F(DeviceAlgorithmsTest, StableSortKeepsTheOrderOfEqualKeys) {
    // Few distinct keys, negatives included; the values record the input order.
    const std::vector<std::int32_t> keys = random_counts(50000, -20, 20, 13);
    std::vector<std::int32_t> values(keys.size());
    std::iota(values.begin(), values.end(), 0);
    auto device_keys = upload(keys, stream.get());
    auto device_values = upload(values, stream.get());
    stable_sort_by_key(device_keys.get(), device_values.get(), keys.size(), stream.get());

    std::vector<std::int32_t> order(keys.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&keys](std::int32_t a, std::int32_t b) { return keys[a] < keys[b]; });
    std::vector<std::int32_t> sorted_keys(keys.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        sorted_keys[i] = keys[order[i]];
    }
    EXPECT_EQ(download<std::int32_t>(device_keys, keys.size(), stream.get()), sorted_keys);
    EXPECT_EQ(download<std::int32_t>(device_values, keys.size(), stream.get()), order);
}

TEST_F(DeviceAlgorithmsTest, EmptyRangesTouchNothing) {
    EXPECT_NO_THROW(inclusive_scan(static_cast<const std::int32_t*>(nullptr), nullptr, 0, stream.get()));
    EXPECT_NO_THROW(exclusive_scan(static_cast<const std::int32_t*>(nullptr), static_cast<std::int64_t*>(nullptr), 0,
                                   stream.get()));
    EXPECT_EQ(maximum(nullptr, 0, -9, stream.get()), -9);
    EXPECT_NO_THROW(sequence(nullptr, -1, stream.get()));
    EXPECT_NO_THROW(copy(nullptr, nullptr, 0, stream.get()));
    EXPECT_NO_THROW(stable_sort_by_key(nullptr, nullptr, 0, stream.get()));
}

TEST_F(DeviceAlgorithmsTest, FailedStreamSurfacesAsTheSynchronizationError) {
    cudaStream_t destroyed = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&destroyed, cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(destroyed), cudaSuccess);
    auto output = unfilled_array<std::int32_t>(4);
    VQ_EXPECT_ERROR(std::runtime_error, sequence(output.get(), 4, destroyed),
                    "CUDA stream synchronization failed: invalid resource handle");
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

}  // namespace
}  // namespace velloquarin::cuda
