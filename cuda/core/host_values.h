// Host memory of a result that one device copy fills whole.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace velloquarin::cuda {

// Large buffers start on 2 MiB boundaries and ask for transparent huge
// pages, as NumPy does for its own arrays: first touching a 392 MB result in
// 4 KiB pages cost some 300 ms of page faults, about ten times its copy.
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Leaves elements made without a value uninitialised: resizing a result
// buffer that a download then overwrites touches its pages once, in the copy,
// not first in a zero-fill.
template <class T>
class UninitializedAllocator : public std::allocator<T> {
public:
    using value_type = T;

    template <class U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };

    UninitializedAllocator() = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > std::size_t(-1) / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        const std::size_t bytes = count * sizeof(T);
        if (bytes < kHugePageBytes) {
            return std::allocator<T>::allocate(count);
        }
        const std::size_t rounded = (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
        void* memory = std::aligned_alloc(kHugePageBytes, rounded);
        if (memory == nullptr) {
            throw std::bad_alloc();
        }
#ifdef MADV_HUGEPAGE
        (void)madvise(memory, rounded, MADV_HUGEPAGE);  // advice only: without it the pages are small
#endif
        return static_cast<T*>(memory);
    }

    void deallocate(T* memory, std::size_t count) noexcept {
        if (count * sizeof(T) < kHugePageBytes) {
            std::allocator<T>::deallocate(memory, count);
        } else {
            std::free(memory);
        }
    }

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
