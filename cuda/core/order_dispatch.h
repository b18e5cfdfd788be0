// Run-time order to compile-time order, for kernels whose per-thread arrays
// are sized by an angular or expansion order: each order gets its own kernel
// instance, so a small order does not pay the stack of the largest one (the
// driver reserves stack x resident threads x multiprocessors per kernel).
#pragma once

#include <stdexcept>
#include <type_traits>
#include <utility>

namespace velloquarin::cuda {

template <class Body, int... Orders>
bool call_with_order(int order, Body& body, std::integer_sequence<int, Orders...>) {
    return ((order == Orders ? (body(std::integral_constant<int, Orders>{}), true) : false) || ...);
}

// Calls body(std::integral_constant<int, order>) for an order in [0, MaxOrder].
// The families' settings checks keep orders in range; one that is not would
// launch nothing, so it is refused rather than left as zeros.
template <int MaxOrder, class Body>
void with_order(int order, Body&& body) {
    if (!call_with_order(order, body, std::make_integer_sequence<int, MaxOrder + 1>())) {
        throw std::invalid_argument("unsupported CUDA kernel order");
    }
}

}  // namespace velloquarin::cuda
