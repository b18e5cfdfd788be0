// Grow-only device arrays kept as a raw pointer and an element capacity, as
// the batch and graph records hold them; no Python, so kernel drivers can use them.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>
#include <limits>

#include "cuda/core/context.h"
#include "cuda/core/device_allocation.h"

namespace velloquarin::cuda {

// Makes `array` hold at least `count` elements; old contents are not kept.
// A larger request frees the old array before anything else, so after any
// failure the array is null with capacity 0.
template <class Element, class Capacity>
void grow_device_array(Element*& array, Capacity& capacity, Capacity count, const GrowthMessages& messages) {
    if (count <= capacity) {
        return;
    }
    Element* old = array;
    array = nullptr;
    capacity = 0;
    if (old != nullptr) {
        check_cuda(cudaFree(old), messages.release);
    }
    // Nothing to hold; also keeps a negative signed count away from the allocator.
    if (!(count > Capacity{0})) {
        return;
    }
    array = allocate_device_elements<Element>(static_cast<std::uint64_t>(count), messages);
    capacity = count;
}

// Grows `array` to `count` elements and queues their copy from `host` on the
// stream (nothing for 0); the host data must stay alive until the stream has
// passed the copy.
template <class Element, class Capacity>
void upload_device_array(Element*& array, Capacity& capacity, const Element* host, Capacity count, cudaStream_t stream,
                         const GrowthMessages& messages, const char* copy_message) {
    grow_device_array(array, capacity, count, messages);
    if (!(count > Capacity{0})) {
        return;
    }
    check_cuda(
        cudaMemcpyAsync(array, host, static_cast<std::size_t>(count) * sizeof(Element), cudaMemcpyHostToDevice, stream),
        copy_message);
}

// Frees the arrays of a record for its release() and destructor: never
// throws. A failed free is ignored, and its status is cleared at the end of
// the scope so that it does not resurface at the next launch check.
class QuietRelease {
public:
    QuietRelease() = default;
    ~QuietRelease() {
        if (failed_) {
            (void)cudaGetLastError();
        }
    }
    QuietRelease(const QuietRelease&) = delete;
    QuietRelease& operator=(const QuietRelease&) = delete;

    template <class Element, class Capacity>
    void free_array(Element*& array, Capacity& capacity) noexcept {
        if (array != nullptr && cudaFree(array) != cudaSuccess) {
            failed_ = true;
        }
        array = nullptr;
        capacity = 0;
    }

private:
    bool failed_ = false;
};

}  // namespace velloquarin::cuda
