#include "cuda/core/interpreter_lock.h"

#include <cxxabi.h>

#include <chrono>
#include <thread>

namespace velloquarin::cuda {

namespace {

[[noreturn]] void park_thread_until_exit() noexcept {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

}  // namespace

// The unwind carries no C++ object: the ABI binds the handler's reference to
// null. It is never read, and the sanitizer's null check is off here.
__attribute__((no_sanitize("null"))) void run_parked_if_thread_ends(void (*call)(void*), void* context) {
    try {
        call(context);
    } catch (abi::__forced_unwind&) {
        park_thread_until_exit();
    }
}

}  // namespace velloquarin::cuda
