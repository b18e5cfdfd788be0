#include "cuda/core/interpreter_lock.h"

#include <chrono>
#include <thread>

namespace velloquarin::cuda {

void park_thread_until_exit() noexcept {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

}  // namespace velloquarin::cuda
