// Host memory of a result that one device copy fills whole.
#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace velloquarin::cuda {

// Leaves elements made without a value uninitialised: resizing a result
// buffer that a download then overwrites touches its pages once, in the copy,
// not first in a zero-fill (on a 392 MB result the fill was 90 % of the
// call's host time).
template <class T>
class UninitializedAllocator : public std::allocator<T> {
public:
    template <class U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };

    UninitializedAllocator() = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}

    template <class U>
    void construct(U* place) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(place)) U;
    }
    template <class U, class... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }
};

// Result values on the host, in the layout the kernels wrote.
using HostValues = std::vector<double, UninitializedAllocator<double>>;

}  // namespace velloquarin::cuda
