// Size arithmetic on the way to memory and kernel arguments: an overflow is
// refused with the caller's out-of-memory message, never wrapped.
#pragma once

#include <cstdint>
#include <limits>
#include <type_traits>

#include "cuda/core/context.h"

namespace velloquarin::cuda {

template <class T>
T checked_multiply(T a, T b, const char* message) {
    T product{};
    if (__builtin_mul_overflow(a, b, &product)) {
        throw CudaOutOfMemory(message);
    }
    return product;
}

template <class T>
T checked_add(T a, T b, const char* message) {
    T sum{};
    if (__builtin_add_overflow(a, b, &sum)) {
        throw CudaOutOfMemory(message);
    }
    return sum;
}

// A count handed to a kernel as int32.
template <class T>
std::int32_t checked_int32(T value, const char* message) {
    static_assert(std::is_integral_v<T>, "an integer count");
    constexpr std::int64_t kLargest = std::numeric_limits<std::int32_t>::max();
    bool too_large = false;
    if constexpr (std::is_signed_v<T>) {
        too_large = static_cast<std::int64_t>(value) > kLargest;
    } else {
        too_large = static_cast<std::uint64_t>(value) > static_cast<std::uint64_t>(kLargest);
    }
    if (too_large) {
        throw CudaOutOfMemory(message);
    }
    return static_cast<std::int32_t>(value);
}

}  // namespace velloquarin::cuda
